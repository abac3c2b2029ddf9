#pragma once
// One tray instance per user. The first tray launch holds an advisory lock on a file for as
// long as it lives and listens on a local socket beside it; a later launch finds the lock
// taken, hands its arguments and working directory over the socket and ends. The kernel drops
// the lock with the process however it ends, so a crashed instance never blocks the next one.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QLocalServer>
#include <QObject>

#include "common/json_record.hpp"
#include "common/result.hpp"

namespace mirelo::shell {

struct HandOver {
    std::vector<std::string> arguments;
    std::string working_directory;

    static constexpr auto json_record = json::record("HandOver", json::field("arguments", &HandOver::arguments),
                                                     json::field("cwd", &HandOver::working_directory));
};

// The folder of the lock and the socket: $XDG_RUNTIME_DIR when set, otherwise a folder of the
// user's own (0700, checked) in the temporary folder, so that no other user can take the name
// first or receive the hand-over.
Result<std::string> single_instance_folder();

class SingleInstance : public QObject {
    Q_OBJECT
public:
    using Callback = std::function<void(HandOver)>;

    enum class Role { First, Second };

    // Decides the role for `name` in `folder`. As the first instance it starts listening and
    // calls `on_hand_over` on the Qt thread for every later launch. As the second it has
    // delivered `mine` to the first when this returns, or the error says why not.
    static Result<std::unique_ptr<SingleInstance>> claim(const std::string& folder, const std::string& name,
                                                         const HandOver& mine, Callback on_hand_over,
                                                         Role& role);

    ~SingleInstance() override;

private:
    SingleInstance(int lock_fd, Callback on_hand_over);
    Result<> listen(const std::string& path);
    void on_connection();

    int lock_fd_;
    std::unique_ptr<QLocalServer> server_;
    Callback on_hand_over_;
};

// Sends a hand-over to the first instance listening at `socket_path` and waits for its
// acknowledgement.
Result<> send_hand_over(const std::string& socket_path, const HandOver& mine);

}  // namespace mirelo::shell
