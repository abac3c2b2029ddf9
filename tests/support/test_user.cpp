#include "support/test_user.hpp"

#include <algorithm>
#include <regex>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/files.hpp"

namespace mirelo::testing {

TestUser::TestUser() {
    std::filesystem::create_directories(dir_ / "run");
    ::chmod((dir_ / "run").c_str(), 0700);
    std::filesystem::create_directories(dir_ / "home");
}

EnvChanges TestUser::env(const std::string& display) const {
    EnvChanges changes = {
        {"XDG_DATA_HOME", (dir_ / "data").string()},
        {"XDG_CONFIG_HOME", (dir_ / "config").string()},
        {"XDG_RUNTIME_DIR", (dir_ / "run").string()},
        {"HOME", (dir_ / "home").string()},
        {"DISPLAY", std::nullopt},
        {"WAYLAND_DISPLAY", std::nullopt},
        {"QT_QPA_PLATFORM", std::nullopt},
        // No system bus, so the program's receiver never announces itself through the
        // machine's own mDNS responder, however the test is started.
        {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/mirelo-test-bus"},
        // No session bus either: without one libdbus would launch a bus for the display
        // through a child it forks, holding pipes of its own in the program meanwhile; a
        // sanitized program can hang in that child before it runs anything.
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/mirelo-test-session-bus"},
        // The updater honours the user's proxy: one on a closed loopback port makes every
        // update check fail at once without a single packet or name lookup leaving the
        // machine (tray mode checks as soon as it starts).
        {"https_proxy", std::string(unreachable_proxy)},
        {"HTTPS_PROXY", std::nullopt},
        {"all_proxy", std::nullopt},
        {"ALL_PROXY", std::nullopt},
        {"no_proxy", std::nullopt},
        {"NO_PROXY", std::nullopt},
    };
    if (display == "offscreen") {
        changes["QT_QPA_PLATFORM"] = "offscreen";
    } else if (!display.empty()) {
        changes["DISPLAY"] = display;
    }
    if (!display.empty()) {
        // The window's web view refuses to run as root with its sandbox, and the program
        // never turns the sandbox off by itself.
        changes["QTWEBENGINE_DISABLE_SANDBOX"] = "1";
    }
    return changes;
}

std::unique_ptr<ChildProcess> TestUser::launch(std::vector<std::string> arguments, const std::string& display) const {
    arguments.insert(arguments.begin(), program_path().string());
    return std::make_unique<ChildProcess>(arguments, env(display), output_file());
}

std::filesystem::path TestUser::log_file() const {
    return dir_ / "data" / "dev.pelmor.mirelo" / "logs" / "mirelo.log";
}

std::vector<std::string> TestUser::messages() const {
    static const std::regex stamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} )");
    std::vector<std::string> result;
    for (const auto& line : read_lines(log_file())) {
        std::smatch match;
        EXPECT_TRUE(std::regex_search(line, match, stamp)) << line;
        result.push_back(match.suffix());
    }
    return result;
}

bool TestUser::logged(const std::string& message) const {
    const auto lines = messages();
    return std::ranges::find(lines, message) != lines.end();
}

std::string TestUser::diagnostics() const {
    std::string text = "\n--- log:\n";
    for (const auto& line : messages()) {
        text += line + "\n";
    }
    return text + "--- output:\n" + read_text(output_file());
}

}  // namespace mirelo::testing
