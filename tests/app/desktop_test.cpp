// The real program in tray mode on a desktop of the test's own (Xvfb with trayer as the tray
// host), used the way a person would: the tray icon, its menu, the window, a second launch.

#include <algorithm>
#include <csignal>
#include <cstdlib>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/x_session.hpp"

namespace mirelo::app {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::EnvChanges;
using testing::TempDir;
using testing::XSession;

class Desktop : public ::testing::Test {
protected:
    Desktop() {
        std::filesystem::create_directories(dir_ / "run");
        ::chmod((dir_ / "run").c_str(), 0700);
        std::filesystem::create_directories(dir_ / "home");
    }

    std::unique_ptr<ChildProcess> launch(std::vector<std::string> arguments = {}) {
        arguments.insert(arguments.begin(), testing::program_path().string());
        return std::make_unique<ChildProcess>(
            arguments,
            EnvChanges{{"DISPLAY", x_.display()},
                       {"WAYLAND_DISPLAY", std::nullopt},
                       {"QT_QPA_PLATFORM", std::nullopt},
                       // The web view's sandbox cannot run as root; the program never turns
                       // it off by itself.
                       {"QTWEBENGINE_DISABLE_SANDBOX", "1"},
                       {"XDG_DATA_HOME", (dir_ / "data").string()},
                       {"XDG_CONFIG_HOME", (dir_ / "config").string()},
                       {"XDG_RUNTIME_DIR", (dir_ / "run").string()},
                       {"HOME", (dir_ / "home").string()}},
            dir_ / "output.txt");
    }

    std::vector<std::string> messages() const {
        std::vector<std::string> result;
        for (const auto& line : testing::read_lines(dir_ / "data" / "dev.pelmor.mirelo" / "logs" / "mirelo.log")) {
            result.push_back(line.substr(24));
        }
        return result;
    }

    // The log and the program's own output, for a failure message.
    std::string diagnostics() const {
        std::string text = "\n--- log:\n";
        for (const auto& line : messages()) {
            text += line + "\n";
        }
        return text + "--- output:\n" + testing::read_text(dir_ / "output.txt");
    }

    bool logged(const std::string& message) const {
        const auto lines = messages();
        return std::ranges::find(lines, message) != lines.end();
    }

    unsigned long the_window() const {
        unsigned long found = 0;
        testing::eventually(
            [&] {
                const auto windows = x_.windows_titled("岚栖");
                found = windows.empty() ? 0 : windows.front();
                return found != 0;
            },
            30s);
        return found;
    }

    unsigned long the_tray_icon() const {
        unsigned long found = 0;
        testing::eventually([&] {
            const auto icons = x_.tray_icons();
            found = icons.size() == 1 ? icons.front() : 0;
            return found != 0;
        });
        return found;
    }

    void click(unsigned long window, int button) const {
        x_.xdotool({"mousemove", "--window", std::to_string(window), "8", "8", "click", std::to_string(button)});
    }

    TempDir dir_;
    XSession x_;
};

TEST_F(Desktop, TrayIconWindowSecondLaunchAndQuit) {
    auto program = launch();
    const unsigned long icon = the_tray_icon();
    ASSERT_NE(icon, 0u) << "no icon in the tray";
    EXPECT_TRUE(x_.windows_titled("岚栖").empty()) << "no window opens at start";

    // A left click opens the window.
    click(icon, 1);
    unsigned long window = the_window();
    ASSERT_NE(window, 0u);
    std::this_thread::sleep_for(2s);  // let the page paint before the picture
    x_.screenshot(testing::test_output() / "main-window.png");

    // Closing it leaves the program in the tray.
    x_.close_window(window);
    ASSERT_TRUE(testing::eventually([&] { return x_.windows_titled("岚栖").empty(); }));
    ASSERT_TRUE(testing::eventually([&] { return logged("收到退出请求 code=None"); }));
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(program->running()) << diagnostics();

    // A second launch hands over and the first builds a new window.
    auto second = launch({"--autostart"});
    EXPECT_EQ(second->wait_for(30s), 0) << diagnostics();
    window = the_window();
    EXPECT_NE(window, 0u);
    x_.close_window(window);
    ASSERT_TRUE(testing::eventually([&] { return x_.windows_titled("岚栖").empty(); }));

    // The right click opens the menu; its last entry quits.
    click(icon, 3);
    std::this_thread::sleep_for(1s);
    x_.screenshot(testing::test_output() / "tray-menu.png");
    x_.xdotool({"key", "Down", "Down", "Down", "Down", "Return"});
    EXPECT_EQ(program->wait_for(30s), 0);
    const auto lines = messages();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "收到退出请求 code=Some(0)");
    EXPECT_EQ(lines.back(), "退出");
}

TEST_F(Desktop, MenuTogglesStartAtLoginAndOpensTheWindow) {
    auto program = launch();
    const unsigned long icon = the_tray_icon();
    ASSERT_NE(icon, 0u);
    const auto entry = dir_ / "config" / "autostart" / "dev.pelmor.mirelo.desktop";

    // "登录时打开岚栖" is the third entry.
    for (const bool expected : {true, false}) {
        click(icon, 3);
        std::this_thread::sleep_for(500ms);
        x_.xdotool({"key", "Down", "Down", "Down", "Return"});
        ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(entry) == expected; }));
    }
    ASSERT_TRUE(testing::eventually([&] { return logged("登录时打开岚栖：关"); }));
    EXPECT_TRUE(logged("登录时打开岚栖：开"));

    // "打开岚栖" is the first.
    click(icon, 3);
    std::this_thread::sleep_for(500ms);
    x_.xdotool({"key", "Down", "Return"});
    EXPECT_NE(the_window(), 0u);
    program->stop(SIGTERM);
}

}  // namespace
}  // namespace mirelo::app
