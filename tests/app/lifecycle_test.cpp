/*
 * Exercises the app's lifecycle on a headless app rooted in a temporary directory: run events,
 * serve-mode set-up and the delayed self-test that writes a pairing link. Each test checks the log
 * in order through logged_messages, which strips each line's timestamp. Set-up and the self-test
 * run in the background, so checks poll with testing::eventually before reading the log or the
 * offer file.
 */
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "app/lifecycle.hpp"
#include "support/headless_app.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace mirelo::app {
namespace {

using shell::RunEvent;
using testing::HeadlessApp;
using testing::TempDir;

// Gives the log's messages in file order; a line of 24 bytes or fewer is kept whole, since it has
// no timestamp to strip.
std::vector<std::string> logged_messages(const HeadlessApp& app) {
    std::vector<std::string> messages;
    for (const auto& line : testing::read_lines(*app.app_log_dir() / "mirelo.log")) {
        // "YYYY-MM-DD HH:MM:SS.mmm " is 24 bytes.
        messages.push_back(line.size() > 24 ? line.substr(24) : line);
    }
    return messages;
}

TEST(RunEvents, AnExitRequestWithoutCodeIsRefusedAndOneWithCodeGranted) {
    TempDir dir;
    HeadlessApp app(dir.path());

    // With no code, the request is refused; codes 3 and 0 below are granted, and the log writes
    // the code as None or Some(n).
    RunEvent closed{RunEvent::Kind::ExitRequested, std::nullopt};
    on_run_event(app, closed);
    EXPECT_TRUE(closed.refused);

    RunEvent failing{RunEvent::Kind::ExitRequested, 3};
    on_run_event(app, failing);
    EXPECT_FALSE(failing.refused);

    RunEvent quit{RunEvent::Kind::ExitRequested, 0};
    on_run_event(app, quit);
    EXPECT_FALSE(quit.refused);

    // An Exit event logs only "退出"; it has no refused flag to check.
    RunEvent exit{RunEvent::Kind::Exit, 0};
    on_run_event(app, exit);

    EXPECT_EQ(logged_messages(app),
              (std::vector<std::string>{"收到退出请求 code=None", "收到退出请求 code=Some(3)",
                                        "收到退出请求 code=Some(0)", "退出"}));
}

TEST(SetupApp, ServeModeWritesTheStartLineThenStartsTheReceiver) {
    TempDir dir;
    HeadlessApp app(dir.path());
    const std::vector<std::string> arguments = {"--serve"};
    StartOptions options;
    options.serve = true;
    ASSERT_TRUE(setup_app(options, arguments, app, {}));
    // Three lines are expected: the start line, the failed LAN broadcast and the receiver's port.
    ASSERT_TRUE(testing::eventually([&] { return logged_messages(app).size() == 3; }));
    const auto messages = logged_messages(app);
    EXPECT_EQ(messages[0], R"(启动 版本 0.3.0 参数 ["--serve"])");
    EXPECT_TRUE(messages[1].starts_with("局域网广播起不来：")) << messages[1];
    EXPECT_TRUE(messages[2].starts_with("接收口开在端口 382")) << messages[2];
}

TEST(LifecycleSelfTest, ServeModeWritesATestPairingLinkThreeSecondsAfterTheStart) {
    TempDir dir;
    HeadlessApp app(dir.path());
    StartOptions options;
    options.serve = true;
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(setup_app(options, std::vector<std::string>{"--serve"}, app, {}));
    const auto file = *app.app_data_dir() / "edge" / "offer-for-test.txt";
    // regex_match needs the whole file to be a single link, with a 12-hex-digit id and a
    // 22-character URL-safe secret.
    const std::regex one_link("mirelo://pair\\?v=1&id=[0-9a-f]{12}&[^\\s]*&s=[A-Za-z0-9_-]{22}");
    ASSERT_TRUE(testing::eventually([&] { return std::regex_match(testing::read_text(file), one_link); }))
        << testing::read_text(file);
    // The link must not appear before self_test_delay has passed since set-up began.
    EXPECT_GE(std::chrono::steady_clock::now() - started, self_test_delay);
    for (const auto& message : logged_messages(app)) {
        EXPECT_FALSE(message.starts_with("写自测配对码失败")) << message;
    }
}

TEST(LifecycleSelfTest, AReceiverStillStartingIsLoggedOnceAndNotRetried) {
    TempDir dir;
    HeadlessApp app(dir.path());
    // No receiver start at all: the slot stays "starting" for as long as the test looks.
    app.runtime().spawn(self_test_offer_task(app));
    std::this_thread::sleep_for(self_test_delay - std::chrono::milliseconds(500));
    EXPECT_TRUE(logged_messages(app).empty()) << "the self-test ran before its delay";
    ASSERT_TRUE(testing::eventually([&] { return !logged_messages(app).empty(); }));
    // Waiting half a delay more shows there is no retry: a retry would log a second line.
    std::this_thread::sleep_for(self_test_delay / 2);
    EXPECT_EQ(logged_messages(app), std::vector<std::string>{"写自测配对码失败：接收口还在启动，稍等再试"});
    EXPECT_FALSE(std::filesystem::exists(*app.app_data_dir() / "edge" / "offer-for-test.txt"));
}

}  // namespace
}  // namespace mirelo::app
