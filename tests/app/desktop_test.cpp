// The real program in tray mode on a desktop of the test's own (Xvfb with trayer as the tray
// host), used the way a person would: the tray icon, its menu, the window, a second launch;
// and the window's own process, killed, broken or closed, while the tray and its receiver go on.

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/files.hpp"
#include "support/phone.hpp"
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

// What only the web view brings: the web engine, Qt Quick and Qml, the web channel.
const std::vector<std::string> web_view_libraries = {"libQt6WebEngine", "libQt6Quick", "libQt6Qml",
                                                     "libQt6WebChannel"};

// The windows' processes the tray program started and that have not been reaped.
std::vector<testing::ProcessEntry> window_processes(pid_t tray) {
    std::vector<testing::ProcessEntry> found;
    for (const auto& process : testing::descendants(tray)) {
        if (process.parent == tray && process.name == "mirelo-window") {
            found.push_back(process);
        }
    }
    return found;
}

// The web engine's helper processes started under `root`.
std::vector<pid_t> web_engine_helpers_under(pid_t root) {
    std::vector<pid_t> found;
    for (const auto& process : testing::descendants(root)) {
        if (process.name.starts_with("QtWebEngine")) {
            found.push_back(process.pid);
        }
    }
    return found;
}

// Those of the processes that still run (a zombie runs nothing more).
std::vector<pid_t> still_running(const std::vector<pid_t>& pids) {
    std::vector<pid_t> running;
    for (const auto& process : testing::all_processes()) {
        if (process.state != 'Z' && std::ranges::find(pids, process.pid) != pids.end()) {
            running.push_back(process.pid);
        }
    }
    return running;
}

std::size_t resident_kib(pid_t pid) {
    for (const auto& line : testing::read_lines(fmt::format("/proc/{}/status", pid))) {
        if (line.starts_with("VmRSS:")) {
            return std::stoul(line.substr(6));
        }
    }
    return 0;
}

// A loopback port free at the moment, for the web view's DevTools.
std::uint16_t free_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0;
    ::close(fd);
    return bound ? ntohs(address.sin_port) : 0;
}

class Desktop : public ::testing::Test {
protected:
    std::unique_ptr<ChildProcess> launch(std::vector<std::string> arguments = {}) {
        return user_.launch(std::move(arguments), x_.display());
    }
    // The program with its window's DevTools on a loopback port of its own.
    std::unique_ptr<ChildProcess> launch_with_devtools(std::uint16_t port) {
        auto env = user_.env(x_.display());
        env["QTWEBENGINE_REMOTE_DEBUGGING"] = fmt::format("127.0.0.1:{}", port);
        return std::make_unique<ChildProcess>(std::vector<std::string>{testing::program_path().string()}, env,
                                              user_.output_file());
    }
    bool logged_starting_with(std::string_view start) const {
        return std::ranges::any_of(messages(), [&](const std::string& line) { return line.starts_with(start); });
    }
    // The one window process, once there is exactly one.
    pid_t the_window_process(pid_t tray) const {
        pid_t found = 0;
        testing::eventually(
            [&] {
                const auto windows = window_processes(tray);
                found = windows.size() == 1 ? windows.front().pid : 0;
                return found != 0;
            },
            30s);
        return found;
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

// The window runs in a process of its own: the tray program maps no web engine, whether the
// window was never opened, is open or closed again; the window's process holds it, draws
// without GL, sees nothing of the program's data, and ends when the window closes, its web
// engine's helpers with it, while the tray's memory stays where it was.
TEST_F(Desktop, TheWindowRunsInAProcessOfItsOwnThatEndsWithIt) {
    const auto renderer_threads = [](pid_t pid) {
        return std::ranges::count_if(testing::thread_names(pid),
                                     [](const std::string& name) { return name.starts_with("llvmpipe"); });
    };
    auto program = launch();
    const pid_t tray = program->pid();
    const unsigned long icon = the_tray_icon();
    ASSERT_NE(icon, 0u) << diagnostics();
    ASSERT_TRUE(testing::eventually([&] { return testing::listening_ports(tray).size() == 1; }, 60s))
        << "the receiver" << diagnostics();
    std::this_thread::sleep_for(2s);
    const std::size_t at_rest = resident_kib(tray);
    EXPECT_EQ(window_processes(tray).size(), 0u) << "no window at start";

    auto second = launch({"--autostart"});
    EXPECT_EQ(second->wait_for(30s), 0) << diagnostics();
    const unsigned long window = the_window();
    ASSERT_NE(window, 0u) << diagnostics();
    const pid_t shown_by = the_window_process(tray);
    ASSERT_NE(shown_by, 0) << diagnostics();
    EXPECT_EQ(fs::read_symlink(fmt::format("/proc/{}/exe", shown_by)),
              testing::program_path().parent_path() / "mirelo-window");
    EXPECT_EQ(mapped(shown_by, {"libQt6WebEngineCore.so"}).size(), 1u);
    // Neither process makes a GL context: the window draws in software, and no renderer's
    // compiler or threads come with it (the picture shows the page it drew).
    std::this_thread::sleep_for(2s);
    x_.screenshot(testing::test_output() / "window-process.png");
    for (const pid_t pid : {tray, shown_by}) {
        EXPECT_EQ(renderer_threads(pid), 0) << pid;
        EXPECT_EQ(mapped(pid, {"libLLVM", "_dri.so", "libGLX_mesa"}), std::vector<std::string>{}) << pid;
    }
    EXPECT_EQ(mapped(tray, web_view_libraries), std::vector<std::string>{});
    // Nothing of the program's data, and not its receiver: only the channel and what the web
    // engine opens for itself.
    for (const auto& target : testing::descriptor_targets(shown_by)) {
        EXPECT_EQ(target.find("dev.pelmor.mirelo"), std::string::npos) << target;
    }
    EXPECT_EQ(std::ranges::count(testing::listening_ports(shown_by), testing::listening_ports(tray).front()), 0);

    // A click on the icon brings that window forward; it starts no other.
    click(icon, 1);
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(x_.windows_titled("岚栖"), std::vector<unsigned long>{window});
    EXPECT_EQ(window_processes(tray).size(), 1u);
    EXPECT_EQ(the_window_process(tray), shown_by);

    // Closed, the window's process ends and is reaped, and its helpers are gone with it.
    const std::vector<pid_t> helpers = web_engine_helpers_under(shown_by);
    ASSERT_FALSE(helpers.empty());
    x_.close_window(window);
    ASSERT_TRUE(testing::eventually([&] { return logged("收到退出请求 code=None"); }, 30s)) << diagnostics();
    EXPECT_TRUE(testing::eventually([&] { return !fs::exists(fmt::format("/proc/{}", shown_by)); }, 30s))
        << "the window's process ended and was reaped";
    EXPECT_TRUE(testing::eventually([&] { return still_running(helpers).empty(); }, 30s))
        << "the web engine's helpers ended with the window";
    std::this_thread::sleep_for(2s);
    EXPECT_TRUE(program->running()) << diagnostics();
    EXPECT_EQ(mapped(tray, web_view_libraries), std::vector<std::string>{});
    EXPECT_LE(resident_kib(tray), at_rest * 12 / 10) << "at rest " << at_rest << " KiB";
    EXPECT_FALSE(logged_starting_with("窗口进程意外结束")) << diagnostics();
}

// A window whose process is killed leaves the tray and the receiver as they were: a paired
// phone is answered before, right after and while a new window opens; the death is logged once,
// and the next "打开岚栖" starts a new window process.
TEST_F(Desktop, AKilledWindowLeavesTheTrayAndTheReceiverAndTheNextOpeningStartsAnother) {
    const std::uint16_t devtools = free_loopback_port();
    ASSERT_NE(devtools, 0);
    auto program = launch_with_devtools(devtools);
    const pid_t tray = program->pid();
    const unsigned long icon = the_tray_icon();
    ASSERT_NE(icon, 0u) << diagnostics();

    // A phone pairs with the link the page asks for, as the pairing card does.
    click(icon, 1);
    ASSERT_NE(the_window(), 0u) << diagnostics();
    const pid_t killed = the_window_process(tray);
    ASSERT_NE(killed, 0);
    const auto page = user_ / "offer.txt";
    ChildProcess offer({"/usr/bin/python3", (testing::source_dir() / "tests" / "app" / "devtools_invoke.py").string(),
                        std::to_string(devtools), "edge_new_offer"},
                       {}, page);
    ASSERT_EQ(offer.wait_for(90s), 0) << testing::read_text(page) << diagnostics();
    const auto answer = nlohmann::json::parse(testing::read_text(page), nullptr, false);
    ASSERT_TRUE(answer.is_object() && answer.value("ok", false)) << testing::read_text(page) << diagnostics();
    const std::string link = answer["value"].value("url", "");
    const testing::PhoneRun paired = testing::run_phone(user_, {"pair", link});
    ASSERT_EQ(paired.code, 0) << paired.output << diagnostics();
    const std::string token = nlohmann::json::parse(paired.output).value("token", "");
    const auto answered = [&] {
        const testing::PhoneRun run = testing::run_phone(user_, {"get", link, token, "/v1/models"});
        const auto reply = nlohmann::json::parse(run.output, nullptr, false);
        // No engine is installed: the receiver itself answers that.
        return run.code == 0 && reply.is_object() && reply.value("status", 0) == 503;
    };
    ASSERT_TRUE(answered()) << diagnostics();

    ASSERT_EQ(::kill(killed, SIGKILL), 0);
    EXPECT_TRUE(answered()) << "right after the kill" << diagnostics();
    ASSERT_TRUE(testing::eventually([&] { return logged("窗口进程意外结束：signal: 9 (SIGKILL)"); }, 30s))
        << diagnostics();
    EXPECT_TRUE(testing::eventually([&] { return window_processes(tray).empty(); })) << "reaped";
    EXPECT_TRUE(testing::eventually([&] { return x_.windows_titled("岚栖").empty(); }));
    EXPECT_TRUE(answered()) << diagnostics();

    click(icon, 1);
    ASSERT_NE(the_window(), 0u) << diagnostics();
    const pid_t next = the_window_process(tray);
    EXPECT_NE(next, 0);
    EXPECT_NE(next, killed);
    EXPECT_TRUE(answered()) << diagnostics();
    EXPECT_TRUE(program->running()) << diagnostics();
    const auto lines = messages();
    EXPECT_EQ(std::ranges::count_if(lines, [](const std::string& line) { return line.starts_with("窗口进程意外结束"); }),
              1);
    EXPECT_FALSE(std::ranges::any_of(lines, [](const std::string& line) {
        return line.starts_with("打开窗口失败") || line == "收到退出请求 code=None";
    })) << diagnostics();
    program->stop(SIGTERM);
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

// The program in a folder of the test's own, beside whatever window program the test puts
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

    // Clicks the icon and waits for the next "打开窗口失败：" line; answers it.
    std::string failure_after_click(unsigned long icon) {
        const auto failures = [&] {
            std::vector<std::string> found;
            std::ranges::copy_if(messages(), std::back_inserter(found),
                                 [](const std::string& line) { return line.starts_with("打开窗口失败："); });
            return found;
        };
        const std::size_t before = failures().size();
        // Apart by more than a double click's interval: that would be a double click.
        std::this_thread::sleep_for(1s);
        click(icon, 1);
        std::string line;
        testing::eventually(
            [&] {
                const auto now = failures();
                line = now.size() > before ? now.back() : "";
                return !line.empty();
            },
            60s);
        return line;
    }

    const fs::path folder_ = user_ / "program";
    const fs::path window_program_ = folder_ / "mirelo-window";
};

// The bytes up to the end of the last segment the kernel and the loader map from the file: a
// program cut anywhere before it cannot run whole.
std::size_t loaded_extent(const std::string& elf) {
    const auto number = [&](std::size_t at, std::size_t size) {
        std::size_t value = 0;
        for (std::size_t i = 0; i < size; ++i) {
            value |= static_cast<std::size_t>(static_cast<unsigned char>(elf.at(at + i))) << (8 * i);
        }
        return value;
    };
    const std::size_t table = number(32, 8);
    const std::size_t entry_size = number(54, 2);
    std::size_t end = 0;
    for (std::size_t i = 0; i < number(56, 2); ++i) {
        const std::size_t entry = table + i * entry_size;
        if (number(entry, 4) == 1) {  // PT_LOAD
            end = std::max(end, number(entry + 8, 8) + number(entry + 32, 8));
        }
    }
    return end;
}

// Rewrites the file in place: the same file, as `cp` over it would.
void rewrite_in_place(const fs::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A window program that is missing or no program leaves the window unopened, says why in the
// log, and leaves the program in the tray with its receiver, where a later click tries again.
TEST_F(DesktopCopy, AWindowProgramThatCannotStartIsLoggedAndTheTrayStays) {
    struct Case {
        const char* label;
        std::function<void()> prepare;
        std::string failure;
    };
    const std::vector<Case> cases = {
        {"missing", [] {},
         fmt::format("打开窗口失败：找不到窗口程序 {}：No such file or directory", window_program_.string())},
        {"not a program",
         [&] {
             testing::write_text(window_program_, std::string(256, 'x'));
             fs::permissions(window_program_, fs::perms::owner_all);
         },
         fmt::format("打开窗口失败：启动窗口程序 {} 失败：Exec format error", window_program_.string())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        c.prepare();
        fs::remove(user_.log_file());
        auto program = launch_copy();
        const unsigned long icon = the_tray_icon();
        ASSERT_NE(icon, 0u) << diagnostics();
        ASSERT_TRUE(testing::eventually([&] { return testing::listening_ports(program->pid()).size() == 1; }, 60s))
            << "the receiver" << diagnostics();
        for (int attempt = 1; attempt <= 2; ++attempt) {
            EXPECT_EQ(failure_after_click(icon), c.failure) << diagnostics();
        }
        std::this_thread::sleep_for(1s);
        EXPECT_TRUE(program->running()) << diagnostics();
        EXPECT_EQ(testing::listening_ports(program->pid()).size(), 1u) << "the receiver stays";
        EXPECT_TRUE(x_.windows_titled("岚栖").empty());
        EXPECT_EQ(mapped(program->pid(), web_view_libraries), std::vector<std::string>{});
        program->stop(SIGTERM);
        ASSERT_TRUE(testing::eventually([&] { return x_.tray_icons().empty(); })) << "the icon went with it";
    }
}

// The window's program cut short in place while the tray runs, at several lengths: each
// opening fails with its line (the program cannot start, or its process ends before the
// window shows), the tray and its receiver stay, and once the file is whole again the next
// opening shows the window.
TEST_F(DesktopCopy, AWindowProgramCutShortWhileTheTrayRunsFailsEachOpeningAndTheTrayStays) {
    const std::string whole = testing::read_text(testing::program_path().parent_path() / "mirelo-window");
    const std::size_t extent = loaded_extent(whole);
    ASSERT_GT(extent, 4096u);
    fs::copy_file(testing::program_path().parent_path() / "mirelo-window", window_program_);
    auto program = launch_copy();
    const pid_t tray = program->pid();
    const unsigned long icon = the_tray_icon();
    ASSERT_NE(icon, 0u) << diagnostics();
    ASSERT_TRUE(testing::eventually([&] { return testing::listening_ports(tray).size() == 1; }, 60s))
        << "the receiver" << diagnostics();
    const auto receiver = testing::listening_ports(tray);

    for (const std::size_t length : {std::size_t{0}, std::size_t{1000}, extent / 4, extent / 2, extent * 3 / 4}) {
        SCOPED_TRACE(fmt::format("cut at {} of {} bytes", length, whole.size()));
        rewrite_in_place(window_program_, whole.substr(0, length));
        const std::string failure = failure_after_click(icon);
        EXPECT_TRUE(failure.starts_with(fmt::format("打开窗口失败：启动窗口程序 {} 失败：", window_program_.string())) ||
                    failure.starts_with("打开窗口失败：窗口进程在窗口出现前结束了："))
            << failure << diagnostics();
        EXPECT_TRUE(program->running()) << diagnostics();
        EXPECT_EQ(testing::listening_ports(tray), receiver) << "the receiver stays";
        EXPECT_TRUE(testing::eventually([&] { return window_processes(tray).empty(); })) << "reaped";
    }
    EXPECT_TRUE(x_.windows_titled("岚栖").empty());
    EXPECT_FALSE(logged_starting_with("窗口进程意外结束")) << diagnostics();

    rewrite_in_place(window_program_, whole);
    std::this_thread::sleep_for(1s);
    click(icon, 1);
    EXPECT_NE(the_window(), 0u) << diagnostics();
    EXPECT_TRUE(program->running()) << diagnostics();
    program->stop(SIGTERM);
}

// The window's program is the one that was beside the program when it started: an update
// that replaces the installed files before the restart cannot hand the running program the
// next version's.
TEST_F(DesktopCopy, TheWindowProgramIsTheOneBesideTheProgramAtStart) {
    fs::copy_file(testing::program_path().parent_path() / "mirelo-window", window_program_);
    auto program = launch_copy();
    const unsigned long icon = the_tray_icon();
    ASSERT_NE(icon, 0u) << diagnostics();
    testing::write_text(folder_ / "replacement", std::string(256, 'x'));
    fs::permissions(folder_ / "replacement", fs::perms::owner_all);
    fs::rename(folder_ / "replacement", window_program_);

    click(icon, 1);
    ASSERT_NE(the_window(), 0u) << diagnostics();
    const pid_t window = the_window_process(program->pid());
    ASSERT_NE(window, 0) << diagnostics();
    EXPECT_EQ(fs::read_symlink(fmt::format("/proc/{}/exe", window)).string(), window_program_.string() + " (deleted)");
    EXPECT_FALSE(logged_starting_with("打开窗口失败")) << diagnostics();
}

}  // namespace
}  // namespace mirelo::app
