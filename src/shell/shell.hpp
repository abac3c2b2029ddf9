#pragma once
// The Qt desktop shell: the program's implementation of the shell handle. In tray mode it
// runs a QApplication; the headless modes run a display-free QCoreApplication.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/app_handle.hpp"
#include "common/result.hpp"
#include "common/runtime.hpp"
#include "common/state_slots.hpp"
#include "config/context.hpp"
#include "shell/run_event.hpp"
#include "shell/single_instance.hpp"
#include "shell/web_view.hpp"
#include "shell/window_process.hpp"

#include <QIcon>
#include <QPointer>

class QCoreApplication;
class QAction;
class QMenu;
class QSystemTrayIcon;

namespace mirelo::shell {

class Shell;

// The tray's items that later code changes: the update item's text and the start-at-login
// item's check mark. They share the items with the menu.
struct TrayItems {
    QPointer<QAction> update;
    QPointer<QAction> autostart;
};

// What the program adds to the shell before it is built.
struct ShellBuilder {
    // A QApplication with windows and a tray; otherwise a display-free event loop.
    bool gui = true;
    // Set only for a tray launch: a later launch hands over to this one and ends.
    std::function<void(Shell&, std::vector<std::string> arguments, std::string working_directory)>
        single_instance;
    // The arguments the start-at-login entry launches the program with.
    std::vector<std::string> autostart_arguments;
    // Runs once on the event-loop thread when the loop starts; an error ends the process
    // with exit code 101.
    std::function<Result<>(Shell&)> setup;
    std::function<void(AppHandle&, RunEvent&)> on_run_event;
    // Receives every call a page makes; false when the name is none of the program's.
    std::function<bool(Shell&, PageCall)> dispatcher;
    // Carries out an update-indicator change on the event-loop thread.
    std::function<void(Shell&, const std::optional<std::string>& version)> update_indicator;
    // The window's program; empty for the one beside the program.
    std::filesystem::path window_program;
};

class Shell final : public AppHandle {
public:
    // Builds the shell. A second tray launch ends inside this call with exit code 0.
    static Result<std::unique_ptr<Shell>> build(ShellBuilder builder, config::Context context, int& argc,
                                                char** argv);
    ~Shell() override;

    // Runs the event loop until a granted exit request; never returns.
    [[noreturn]] void run();

    Result<std::filesystem::path> app_data_dir() const override;
    Result<std::filesystem::path> app_local_data_dir() const override;
    Result<std::filesystem::path> app_log_dir() const override;
    Result<std::filesystem::path> resource_dir() const override;
    const config::Context& context() const override { return context_; }
    StateSlots& slots() override { return slots_; }
    void emit(std::string_view event, const nlohmann::ordered_json& payload) override;
    void run_on_main(std::function<void()> fn) override;
    void request_exit(int code) override;
    void restart() override;
    Autostart& autostart() override;
    Runtime& runtime() override { return *runtime_; }
    void set_update_indicator(const std::optional<std::string>& version) override;

    // Windows, by label; a closed window is gone, and so is one whose process ended.
    WindowProcess* window(std::string_view label) const;
    // Starts the process of a window of one of the program's pages, which shows it; the shell
    // keeps it until it closes. An error when the process cannot be started; `failed` hears
    // the cause when it starts but ends before its window shows.
    Result<WindowProcess*> build_window(const WindowSpec& spec, std::function<void(const std::string& cause)> failed);

    // The tray icons the program built, kept for the rest of the program's life.
    void keep_tray(std::string id, std::unique_ptr<QSystemTrayIcon> icon, std::unique_ptr<QMenu> menu);
    QSystemTrayIcon* tray(std::string_view id) const;
    // Registered by the tray build, in tray mode only.
    std::optional<TrayItems>& tray_items() { return tray_items_; }

    // The application icon built into the program; null when it could not be loaded.
    const QIcon& default_icon() const { return default_icon_; }

private:
    struct Tray {
        std::string id;
        std::unique_ptr<QMenu> menu;
        std::unique_ptr<QSystemTrayIcon> icon;
    };

    Shell(ShellBuilder builder, config::Context context);
    void handle_exit_request(std::optional<int> code);
    // Ends the windows' processes, bounded.
    void end_windows();

    ShellBuilder builder_;
    config::Context context_;
    std::vector<std::string> arguments_;
    std::filesystem::path executable_;
    std::unique_ptr<QCoreApplication> qt_;
    std::unique_ptr<SingleInstance> single_instance_;
    // Before the slots: what they hold (a bound listener, say) must go before the io_context
    // it was made on. The destructor stops the workers before anything goes.
    std::unique_ptr<Runtime> runtime_;
    StateSlots slots_;
    std::unique_ptr<Autostart> autostart_;
    // In tray mode only.
    std::unique_ptr<WindowProgram> window_program_;
    std::vector<std::unique_ptr<WindowProcess>> windows_;
    std::vector<Tray> trays_;
    std::optional<TrayItems> tray_items_;
    QIcon default_icon_;
    bool exiting_ = false;
    bool restarting_ = false;
};

}  // namespace mirelo::shell
