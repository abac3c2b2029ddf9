#pragma once
// One tray instance per user. The first tray launch holds a lock file and listens on a local
// socket; a later launch finds the lock taken, hands its arguments and working directory over
// the socket and ends. The lock, not the socket, decides who is first, so a socket file left
// behind by a crashed instance never turns a new first launch into a second one.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QLocalServer>
#include <QLockFile>
#include <QObject>

#include "common/result.hpp"

namespace mirelo::shell {

struct HandOver {
    std::vector<std::string> arguments;
    std::string working_directory;
};

// Where the socket and lock of a name live: $XDG_RUNTIME_DIR when set (private to the user),
// otherwise the temporary folder with the user id appended to the name.
std::string single_instance_path(const std::string& name);

class SingleInstance : public QObject {
    Q_OBJECT
public:
    using Callback = std::function<void(HandOver)>;

    enum class Role { First, Second };

    // Decides the role. As the first instance it starts listening and calls `on_hand_over` on
    // the Qt thread for every later launch. As the second it has already delivered `mine` to
    // the first when this returns (or failed to, which the error says).
    static Result<std::unique_ptr<SingleInstance>> claim(const std::string& name, const HandOver& mine,
                                                         Callback on_hand_over, Role& role);

    ~SingleInstance() override;

    // Gives up the name now (before a restart replaces this process).
    void release();

private:
    SingleInstance(std::unique_ptr<QLockFile> lock, Callback on_hand_over);
    Result<> listen(const std::string& path);
    void on_connection();

    std::unique_ptr<QLockFile> lock_;
    std::unique_ptr<QLocalServer> server_;
    Callback on_hand_over_;
};

// Sends a hand-over to the first instance listening at `path`; waits for its acknowledgement.
Result<> send_hand_over(const std::string& path, const HandOver& mine, int timeout_ms);

}  // namespace mirelo::shell
