#pragma once
// A window of the program as the tray program holds it: the window's own process
// (`mirelo-window`, see web_view.hpp) and the channel to it. The page's calls arrive here and
// go to the program's dispatcher; events go out to the page. The process gets the channel and,
// besides the standard streams, nothing else of the tray's: no other descriptor, no memory (it
// is a program of its own, not a fork that runs on), so no key, token or registry reaches it.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <QObject>
#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "platform/child.hpp"
#include "shell/web_view.hpp"
#include "shell/window_channel.hpp"

class QSocketNotifier;

namespace mirelo::shell {

// The window's program as this process found it when it started: held open from then on, so
// that the program started for every window is the one that came with this version, whatever
// an update later puts at its path.
class WindowProgram {
public:
    explicit WindowProgram(std::filesystem::path path);
    ~WindowProgram();
    WindowProgram(const WindowProgram&) = delete;
    WindowProgram& operator=(const WindowProgram&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // The descriptor to start it through, or why there is none.
    Result<int> descriptor() const;

private:
    std::filesystem::path path_;
    int fd_ = -1;
    std::string open_error_;
};

class WindowProcess final : public QObject {
public:
    struct Handlers {
        // Every page call, on the event-loop thread.
        PageDispatcher dispatch;
        // The process ended before its window showed, with the cause.
        std::function<void(const std::string& cause)> failed;
        // The window was closed.
        std::function<void()> closed;
        // The process ended otherwise after its window showed, with the cause.
        std::function<void(const std::string& cause)> died;
    };

    // Starts the window's process and asks it for the window; an error when the process could
    // not be started. The process may still fail to show its window later (Handlers::failed).
    static Result<std::unique_ptr<WindowProcess>> start(const WindowProgram& program, const WindowSpec& spec,
                                                        Handlers handlers);

    // Ends the process (see end()).
    ~WindowProcess() override;

    const std::string& label() const { return label_; }
    pid_t pid() const { return pid_; }
    // Until the window closed, the process ended (one of the handlers ran then), or end() was
    // called.
    bool running() const { return !ended_; }

    void bring_forward();
    void send_event(std::string_view name, const nlohmann::ordered_json& payload);

    // Closes the channel, which ends the window and its process, waits for the process up to
    // `grace` and kills it after; reaps it. No handler runs.
    void end(std::chrono::milliseconds grace);

private:
    WindowProcess(std::string label, pid_t pid, int pidfd, int channel_fd, Handlers handlers);
    // Queues a frame; a process that stopped reading its channel is ended.
    void send(std::initializer_list<std::string_view> texts);
    void on_frame(Frame frame);
    void on_channel_closed(const std::string& fault);
    void on_process_exit();
    void kill_for(std::string fault);
    void finish();

    std::string label_;
    pid_t pid_;
    int pidfd_;
    Handlers handlers_;
    std::unique_ptr<WindowChannel> channel_;
    std::unique_ptr<QSocketNotifier> exit_notifier_;
    bool shown_ = false;
    bool channel_closed_ = false;
    std::optional<platform::ExitStatus> exit_status_;
    bool reaped_ = false;
    // Why the process is not to be believed about its own end: the text it sent when its
    // window could not be built, or a fault of the channel.
    std::optional<std::string> fault_;
    bool ended_ = false;
};

}  // namespace mirelo::shell
