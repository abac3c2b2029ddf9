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

    RunEvent closed{RunEvent::Kind::ExitRequested, std::nullopt};
    on_run_event(app, closed);
    EXPECT_TRUE(closed.refused);

    RunEvent failing{RunEvent::Kind::ExitRequested, 3};
    on_run_event(app, failing);
    EXPECT_FALSE(failing.refused);

    RunEvent quit{RunEvent::Kind::ExitRequested, 0};
    on_run_event(app, quit);
    EXPECT_FALSE(quit.refused);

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
    ASSERT_TRUE(testing::eventually([&] { return logged_messages(app).size() == 3; }));
    const auto messages = logged_messages(app);
    EXPECT_EQ(messages[0], R"(启动 版本 0.3.0 参数 ["--serve"])");
    EXPECT_TRUE(messages[1].starts_with("局域网广播起不来：")) << messages[1];
    EXPECT_TRUE(messages[2].starts_with("接收口开在端口 382")) << messages[2];
}

}  // namespace
}  // namespace mirelo::app
