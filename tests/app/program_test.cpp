// The real program, started as a user would: its modes, its start line, its exit codes and
// the hand-over from a second tray launch.

#include <algorithm>
#include <csignal>
#include <iterator>
#include <regex>

#include <unistd.h>

#include <gtest/gtest.h>

#include "support/process.hpp"
#include "common/encoding.hpp"
#include "support/files.hpp"
#include "support/test_user.hpp"

namespace mirelo::app {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;

class Program : public ::testing::Test {
protected:
    std::unique_ptr<ChildProcess> start(std::vector<std::string> arguments, bool offscreen_display = false) {
        return user_.launch(std::move(arguments), offscreen_display ? "offscreen" : "");
    }
    std::vector<std::string> messages() const { return user_.messages(); }
    // The start lines alone: each launch that got as far as its set-up wrote one.
    std::vector<std::string> start_lines() const {
        std::vector<std::string> lines;
        std::ranges::copy_if(messages(), std::back_inserter(lines),
                             [](const std::string& line) { return line.starts_with("启动 "); });
        return lines;
    }
    std::filesystem::path log_file() const { return user_.log_file(); }

    testing::TestUser user_;
};

TEST_F(Program, ServeModeStartsTheReceiverAndKeepsRunning) {
    auto program = start({"--serve"});
    ASSERT_TRUE(testing::eventually([&] { return messages().size() >= 3; })) << user_.diagnostics();
    const auto lines = messages();
    EXPECT_EQ(lines[0], R"(启动 版本 0.3.0 参数 ["--serve"])");

    // The receiver's files in "edge", made on this first start.
    const auto edge = user_ / "data" / "dev.pelmor.mirelo" / "edge";
    const std::string phones = testing::read_text(edge / "phones.json");
    EXPECT_TRUE(std::regex_match(phones, std::regex("\\{\n  \"pc_id\": \"[0-9a-f]{12}\",\n  \"phones\": \\[\\]\n\\}")))
        << phones;
    EXPECT_FALSE(std::filesystem::exists(edge / "phones.json.tmp"));
    const std::string fingerprint = hex_lower(sha256(testing::file_bytes(edge / "cert.der")));
    // The tests give the program no system bus, so no mDNS responder answers; the receiver
    // logs that and goes on.
    EXPECT_TRUE(lines[1].starts_with("局域网广播起不来：")) << lines[1];
    EXPECT_TRUE(std::regex_match(lines[2], std::regex("接收口开在端口 382[12][0-9]，证书指纹 " +
                                                      fingerprint.substr(0, 16) + "…")))
        << lines[2];
    EXPECT_FALSE(program->wait_for(1500ms)) << "serve mode ended by itself";

    // The self-test's pairing link, 3 s after the start: one link for this PC, nothing else.
    std::smatch id_match;
    ASSERT_TRUE(std::regex_search(phones, id_match, std::regex("\"pc_id\": \"([0-9a-f]{12})\"")));
    const std::string pc_id = id_match[1];
    const std::regex one_link("mirelo://pair\\?v=1&id=" + pc_id + "&n=[^&]*&h=mirelo-" + pc_id +
                              "\\.local&ip=[0-9.%C]*&p=382[12][0-9]&pf=" + fingerprint + "&s=[A-Za-z0-9_-]{22}");
    ASSERT_TRUE(testing::eventually(
        [&] { return std::regex_match(testing::read_text(edge / "offer-for-test.txt"), one_link); }))
        << testing::read_text(edge / "offer-for-test.txt") << "\n" << user_.diagnostics();
    for (const auto& line : messages()) {
        EXPECT_FALSE(line.starts_with("写自测配对码失败")) << line;
    }
    program->stop(SIGTERM);
}

TEST_F(Program, HeadlessModesEndWithTheirFailureCodes) {
    // The tier after "--install-engine" is taken whatever it is, and "--update-now" wins over
    // both other options.
    struct Case {
        std::vector<std::string> arguments;
        int code;
        std::vector<std::string> tail;
    };
    const std::vector<Case> cases = {
        {{"--install-engine", "--serve"},
         1,
         {"无界面装引擎没成：这一版还不会装转写引擎（--serve）", "无界面装引擎结束，退出码 1"}},
        {{"--install-engine", "firered", "--update-now"},
         2,
         {"无界面检查失败：这一版还没有更新功能", "无界面模式结束，退出码 2"}},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(log_file());
        auto program = start(c.arguments);
        EXPECT_EQ(program->wait_for(20s), c.code);
        auto lines = messages();
        ASSERT_EQ(lines.size(), 1 + c.tail.size());
        EXPECT_TRUE(lines[0].starts_with("启动 版本 0.3.0 参数 ["));
        EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), c.tail);
    }
}

TEST_F(Program, TrayModeWithoutADisplayFailsToBuildTheShell) {
    auto program = start({});
    EXPECT_EQ(program->wait_for(20s), 1);
    const auto lines = messages();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("启动失败：")) << lines[0];
}

TEST_F(Program, SecondTrayLaunchHandsOverAndEndsWithoutALogLine) {
    auto first = start({}, true);
    ASSERT_TRUE(testing::eventually([&] { return start_lines().size() == 1; }));

    auto second = start({"--autostart"}, true);
    EXPECT_EQ(second->wait_for(20s), 0);
    EXPECT_TRUE(first->running());

    // A launch with an option takes no part in the single-instance facility.
    auto serve = start({"--serve"}, true);
    ASSERT_TRUE(testing::eventually([&] { return start_lines().size() == 2; }));
    EXPECT_FALSE(serve->wait_for(500ms));

    EXPECT_EQ(start_lines(),
              (std::vector<std::string>{R"(启动 版本 0.3.0 参数 [])", R"(启动 版本 0.3.0 参数 ["--serve"])"}));
    serve->stop(SIGTERM);
    first->stop(SIGTERM);
}

// As root, the web view cannot run with its sandbox, and Chromium would end the whole tray
// process; opening the window fails instead, is logged, and the tray goes on.
TEST_F(Program, AWindowThatCannotRunAsRootFailsWithoutEndingTheTray) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root meets the web view's refusal";
    }
    auto env = user_.env("offscreen");
    env["QTWEBENGINE_DISABLE_SANDBOX"] = std::nullopt;
    auto first = std::make_unique<ChildProcess>(std::vector<std::string>{testing::program_path().string()}, env,
                                                user_.output_file());
    ASSERT_TRUE(testing::eventually([&] { return start_lines().size() == 1; }));
    ChildProcess second({testing::program_path().string()}, env, user_.output_file());
    EXPECT_EQ(second.wait_for(20s), 0);
    ASSERT_TRUE(testing::eventually([&] {
        return std::ranges::any_of(messages(), [](const std::string& line) {
            return line.starts_with("打开窗口失败：网页视图不能以 root 身份带着沙盒运行");
        });
    })) << user_.diagnostics();
    EXPECT_FALSE(first->wait_for(1s)) << user_.diagnostics();
    first->stop(SIGTERM);
}

TEST_F(Program, ACrashedTrayInstanceDoesNotBlockTheNextOne) {
    auto crashed = start({}, true);
    ASSERT_TRUE(testing::eventually([&] { return start_lines().size() == 1; }));
    crashed->stop(SIGKILL);

    auto next = start({}, true);
    ASSERT_TRUE(testing::eventually([&] { return start_lines().size() == 2; }));
    EXPECT_FALSE(next->wait_for(500ms));
    next->stop(SIGTERM);
}

}  // namespace
}  // namespace mirelo::app
