// The real program holds nothing that would outlive an exec of it: every descriptor above
// the standard three is close-on-exec, looked at in /proc once the program has opened what it
// keeps open: the receiver's listener and a phone's connection, after the mDNS attempt and, in
// tray mode, the update check, with the single-instance lock and socket and the tray on a
// desktop of the test's own. (The HTTP client's own descriptors are looked at in its tests.)
//
// The window's web view is the one part left out here: the web engine inside the program
// hands its descriptors to its helper processes by number and keeps them without the flag on
// purpose. The restart ends the web view and marks everything before it execs; the update's
// end-to-end test shows that nothing of the old program reaches the new one.

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/process.hpp"
#include "support/process_table.hpp"
#include "support/test_user.hpp"
#include "support/x_session.hpp"

namespace mirelo::app {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;

// The receiver's port, once it logged that it listens.
std::optional<std::string> receiver_port(const testing::TestUser& user) {
    static const std::regex line("接收口开在端口 ([0-9]+)，.*");
    for (const auto& message : user.messages()) {
        std::smatch match;
        if (std::regex_match(message, match, line)) {
            return match[1];
        }
    }
    return std::nullopt;
}

bool logged_starting_with(const testing::TestUser& user, std::string_view start) {
    return std::ranges::any_of(user.messages(), [&](const std::string& line) { return line.starts_with(start); });
}

// A phone's TLS connection to the receiver, held open until the test ends; "ready" once the
// handshake is done, that is once the program has accepted the connection.
std::unique_ptr<ChildProcess> hold_phone_connection(const testing::TestUser& user, const std::string& port) {
    const auto output = user / "phone.txt";
    auto phone = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/python3", "-c",
                                 "import socket, ssl, sys, time\n"
                                 "context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)\n"
                                 "context.check_hostname = False\n"
                                 "context.verify_mode = ssl.CERT_NONE\n"
                                 "connection = context.wrap_socket(socket.create_connection(('127.0.0.1', int(sys.argv[1]))))\n"
                                 "print('ready', flush=True)\n"
                                 "time.sleep(600)\n",
                                 port},
        testing::EnvChanges{}, output);
    EXPECT_TRUE(testing::eventually([&] { return testing::read_text(output) == "ready\n"; }, 30s))
        << testing::read_text(output);
    return phone;
}

TEST(CloseOnExec, ServeModeHoldsNoInheritableDescriptor) {
    testing::TestUser user;
    auto program = user.launch({"--serve"});
    ASSERT_TRUE(testing::eventually([&] { return receiver_port(user).has_value(); }, 60s)) << user.diagnostics();
    // The mDNS attempt (no bus here, so it fails) comes before the receiver's line; the
    // self-test's link is written 3 s after the start.
    EXPECT_TRUE(logged_starting_with(user, "局域网广播起不来："));
    const auto offer = user / "data" / "dev.pelmor.mirelo" / "edge" / "offer-for-test.txt";
    ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(offer); }, 30s)) << user.diagnostics();
    const auto phone = hold_phone_connection(user, *receiver_port(user));

    const auto sockets = std::ranges::count_if(testing::descriptor_targets(program->pid()), [](const std::string& target) {
        return target.starts_with("socket:");
    });
    EXPECT_GE(sockets, 2) << "the listener and the phone's connection are looked at";
    EXPECT_EQ(testing::descriptors_without_close_on_exec(program->pid()), std::vector<std::string>{})
        << user.diagnostics();
    program->stop(SIGTERM);
}

TEST(CloseOnExec, TrayModeHoldsNoInheritableDescriptor) {
    testing::XSession x;
    testing::TestUser user;
    auto program = user.launch({}, x.display());
    ASSERT_TRUE(testing::eventually([&] { return x.tray_icons().size() == 1; }, 60s)) << user.diagnostics();
    // The update check at start fails on the test's dead proxy after curl opened its sockets.
    ASSERT_TRUE(testing::eventually(
        [&] { return receiver_port(user).has_value() && logged_starting_with(user, "定时检查失败："); }, 60s))
        << user.diagnostics();
    EXPECT_TRUE(logged_starting_with(user, "局域网广播起不来："));
    const auto phone = hold_phone_connection(user, *receiver_port(user));

    EXPECT_TRUE(std::filesystem::exists(user / "run" / "dev.pelmor.mirelo-sim")) << "the single-instance socket";
    EXPECT_EQ(testing::descriptors_without_close_on_exec(program->pid()), std::vector<std::string>{})
        << user.diagnostics();
    program->stop(SIGTERM);
}

}  // namespace
}  // namespace mirelo::app
