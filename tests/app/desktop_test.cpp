// The real program in tray mode on a desktop of the test's own (Xvfb with trayer as the tray
// host), used the way a person would: the tray icon, its menu, the window, a second launch.

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>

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
using testing::XSession;
namespace fs = std::filesystem;

// The files the process has mapped whose path holds any of the names.
std::vector<std::string> mapped(pid_t pid, const std::vector<std::string>& names) {
    std::vector<std::string> found;
    for (const auto& line : testing::read_lines(fmt::format("/proc/{}/maps", pid))) {
        const auto path = line.find('/');
        if (path == std::string::npos) {
            continue;
        }
        const std::string file = line.substr(path);
        if (std::ranges::any_of(names, [&](const std::string& name) { return file.find(name) != std::string::npos; }) &&
            std::ranges::find(found, file) == found.end()) {
            found.push_back(file);
        }
    }
    return found;
}

// What only the web view brings: the web engine, Qt Quick and Qml, the web channel, and the
// module that links them.
const std::vector<std::string> web_view_libraries = {"libQt6WebEngine", "libQt6Quick", "libQt6Qml",
                                                     "libQt6WebChannel", "mirelo-webview.so"};

class Desktop : public ::testing::Test {
protected:
    std::unique_ptr<ChildProcess> launch(std::vector<std::string> arguments = {}) {
        return user_.launch(std::move(arguments), x_.display());
    }
    bool logged(const std::string& message) const { return user_.logged(message); }
    std::vector<std::string> messages() const { return user_.messages(); }
    std::string diagnostics() const { return user_.diagnostics(); }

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
        // As long as for the window: a loaded machine starts a sanitized program slowly.
        testing::eventually(
            [&] {
                const auto icons = x_.tray_icons();
                found = icons.size() == 1 ? icons.front() : 0;
                return found != 0;
            },
            30s);
        return found;
    }

    void click(unsigned long window, int button) const {
        x_.xdotool({"mousemove", "--window", std::to_string(window), "8", "8", "click", std::to_string(button)});
    }

    // Opens the tray menu with a right click and waits until it shows, so that the keys typed
    // next reach it. Right after a menu closed, Qt lets a click on the icon pass without a
    // menu, as a person clicking again would see; the click is then made again.
    void open_menu(unsigned long icon) const {
        ASSERT_TRUE(testing::eventually([&] { return x_.popups().empty(); })) << "an earlier menu is still open";
        for (int attempt = 0; attempt < 5; ++attempt) {
            click(icon, 3);
            if (testing::eventually([&] { return !x_.popups().empty(); }, 1s)) {
                return;
            }
        }
        FAIL() << "the menu did not open" << diagnostics();
    }

    testing::TestUser user_;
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

    // The right click opens the menu, and only the menu; its last entry quits.
    open_menu(icon);
    EXPECT_TRUE(x_.windows_titled("岚栖").empty());
    x_.screenshot(testing::test_output() / "tray-menu.png");
    x_.xdotool({"key", "Down", "Down", "Down", "Down", "Return"});
    EXPECT_EQ(program->wait_for(30s), 0);
    const auto lines = messages();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "收到退出请求 code=Some(0)");
    EXPECT_EQ(lines.back(), "退出");
    // The timed update check ran once, at the start, against an update host it cannot reach
    // (see the test user's proxy); the next one would be six hours later.
    const auto failed_checks = std::ranges::count_if(
        lines, [](const std::string& line) { return line.starts_with("定时检查失败："); });
    EXPECT_EQ(failed_checks, 1) << diagnostics();
    EXPECT_FALSE(logged("托盘还没出现，图标等它出现后再显示")) << "the tray host was there from the start";
}

// The web view's module with the web engine and its libraries, and the web view's GL context
// with the software renderer's threads, come with the first window; a program that stays in
// the tray never loads or starts them. The context the web view then shares is a working one:
// the engine does not fall back to drawing without it.
TEST_F(Desktop, TheRendererStartsWithTheFirstWindowNotWithTheTray) {
    const auto renderer_threads = [](pid_t pid) {
        return std::ranges::count_if(testing::thread_names(pid),
                                     [](const std::string& name) { return name.starts_with("llvmpipe"); });
    };
    auto program = launch();
    ASSERT_NE(the_tray_icon(), 0u) << diagnostics();
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(renderer_threads(program->pid()), 0) << "in the tray only";
    EXPECT_EQ(mapped(program->pid(), web_view_libraries), std::vector<std::string>{}) << "in the tray only";

    auto second = launch({"--autostart"});
    EXPECT_EQ(second->wait_for(30s), 0) << diagnostics();
    ASSERT_NE(the_window(), 0u) << diagnostics();
    EXPECT_TRUE(testing::eventually([&] { return renderer_threads(program->pid()) > 0; }, 30s))
        << "the window's web view draws through GL";
    EXPECT_EQ(mapped(program->pid(), {"libQt6WebEngineCore.so"}).size(), 1u);
    EXPECT_EQ(mapped(program->pid(), {"mirelo-webview.so"}),
              std::vector<std::string>{(testing::program_path().parent_path() / "mirelo-webview.so").string()});
    const std::string output = testing::read_text(user_.output_file());
    EXPECT_EQ(output.find("OpenGL context creation failed"), std::string::npos) << output;
    EXPECT_NE(output.find("GL Type: desktop"), std::string::npos) << output;
}

// Without a tray host the program waits for one; the log says so, and says so again when a
// host appears and the icon shows in it.
TEST(DesktopWithoutTrayHost, LogsTheWaitAndTheIconsArrival) {
    const std::string waiting = "托盘还没出现，图标等它出现后再显示";
    const std::string shown = "托盘出现了，图标已显示";
    XSession x(false);
    testing::TestUser user;
    auto program = user.launch({}, x.display());
    ASSERT_TRUE(testing::eventually([&] { return user.logged(waiting); }, 30s)) << user.diagnostics();
    std::this_thread::sleep_for(2s);
    EXPECT_FALSE(user.logged(shown)) << "no host has appeared yet";
    EXPECT_TRUE(program->running()) << user.diagnostics();

    x.start_tray_host();
    ASSERT_TRUE(testing::eventually([&] { return user.logged(shown); }, 30s)) << user.diagnostics();
    EXPECT_TRUE(testing::eventually([&] { return x.tray_icons().size() == 1; })) << "the icon is in the tray";
    const auto lines = user.messages();
    EXPECT_EQ(std::ranges::count(lines, waiting), 1);
    EXPECT_EQ(std::ranges::count(lines, shown), 1);
}

TEST_F(Desktop, MenuTogglesStartAtLoginAndOpensTheWindow) {
    auto program = launch();
    const unsigned long icon = the_tray_icon();
    ASSERT_NE(icon, 0u) << diagnostics();
    const auto entry = user_ / "config" / "autostart" / "dev.pelmor.mirelo.desktop";

    // "登录时打开岚栖" is the third entry.
    for (const bool expected : {true, false}) {
        open_menu(icon);
        x_.xdotool({"key", "Down", "Down", "Down", "Return"});
        ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(entry) == expected; }));
    }
    ASSERT_TRUE(testing::eventually([&] { return logged("登录时打开岚栖：关"); }));
    EXPECT_TRUE(logged("登录时打开岚栖：开"));

    // "打开岚栖" is the first.
    open_menu(icon);
    x_.xdotool({"key", "Down", "Return"});
    EXPECT_NE(the_window(), 0u);
    program->stop(SIGTERM);
}

// The program in a folder of the test's own, beside whatever web view module the test puts
// there (none at first).
class DesktopCopy : public Desktop {
protected:
    void SetUp() override {
        fs::create_directories(folder_);
        fs::copy_file(testing::program_path(), folder_ / "mirelo");
    }

    std::unique_ptr<ChildProcess> launch_copy() const {
        return std::make_unique<ChildProcess>(std::vector<std::string>{(folder_ / "mirelo").string()},
                                              user_.env(x_.display()), user_.output_file());
    }

    const fs::path folder_ = user_ / "program";
    const fs::path module_ = folder_ / "mirelo-webview.so";
};

// A module that is missing or cannot be loaded leaves the window unopened, says why in the
// log, and leaves the program in the tray, where a later click tries again.
TEST_F(DesktopCopy, AModuleThatCannotLoadIsLoggedAndTheProgramStaysInTheTray) {
    struct Case {
        const char* label;
        std::function<void()> prepare;
        std::string cause;
    };
    const std::vector<Case> cases = {
        {"missing", [] {}, "No such file or directory"},
        {"not a library",
         [&] { testing::write_text(module_, std::string(256, 'x')); },
         "invalid ELF header"},
        {"no entry point",
         [&] {
             fs::remove(module_);
             fs::copy_file("/usr/lib/x86_64-linux-gnu/libz.so.1", module_);
         },
         "没有入口 mirelo_open_web_view"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        c.prepare();
        fs::remove(user_.log_file());
        auto program = launch_copy();
        const unsigned long icon = the_tray_icon();
        ASSERT_NE(icon, 0u) << diagnostics();
        const std::string failed = fmt::format("打开窗口失败：载入网页视图模块 {} 失败：", module_.string());
        for (int attempt = 1; attempt <= 2; ++attempt) {
            // Apart by more than a double click's interval: that would be a double click.
            std::this_thread::sleep_for(1s);
            click(icon, 1);
            ASSERT_TRUE(testing::eventually(
                [&] {
                    return std::ranges::count_if(messages(), [&](const std::string& line) {
                               return line.starts_with(failed) && line.find(c.cause) != std::string::npos;
                           }) == attempt;
                },
                30s))
                << diagnostics();
        }
        std::this_thread::sleep_for(1s);
        EXPECT_TRUE(program->running()) << diagnostics();
        EXPECT_TRUE(x_.windows_titled("岚栖").empty());
        EXPECT_EQ(mapped(program->pid(), {"libQt6WebEngine", "libQt6Quick"}), std::vector<std::string>{});
        program->stop(SIGTERM);
        ASSERT_TRUE(testing::eventually([&] { return x_.tray_icons().empty(); })) << "the icon went with it";
    }
}

// The module is the one that was beside the program when it started: an update that replaces
// the installed files before the restart cannot hand the running program the next version's.
TEST_F(DesktopCopy, TheModuleLoadedIsTheOneBesideTheProgramAtStart) {
    fs::copy_file(testing::program_path().parent_path() / "mirelo-webview.so", module_);
    auto program = launch_copy();
    const unsigned long icon = the_tray_icon();
    ASSERT_NE(icon, 0u) << diagnostics();
    testing::write_text(folder_ / "replacement", std::string(256, 'x'));
    fs::rename(folder_ / "replacement", module_);

    click(icon, 1);
    ASSERT_NE(the_window(), 0u) << diagnostics();
    EXPECT_EQ(mapped(program->pid(), {"mirelo-webview.so"}), std::vector<std::string>{module_.string() + " (deleted)"});
    EXPECT_EQ(mapped(program->pid(), {"libQt6WebEngineCore.so"}).size(), 1u);
    EXPECT_FALSE(std::ranges::any_of(messages(), [](const std::string& line) {
        return line.starts_with("打开窗口失败");
    })) << diagnostics();
}

}  // namespace
}  // namespace mirelo::app
