/*
 * Pins the fixed values of the Windows and Linux profiles: archive and executable paths,
 * requirement files, update feed paths and keys, single-instance and login names, environment
 * variable names, and which file names count as the ffmpeg binary. Name patterns are expanded
 * through with_identifier with a fixed identifier before comparison, so the tests pin the full
 * names rather than the raw patterns. The Linux test also pins which profile the build selects as
 * current.
 */
#include "platform/profile.hpp"

#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace mirelo::platform {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view id = "dev.pelmor.mirelo";

// Copies the span into a vector so EXPECT_EQ can compare it with a vector literal and print both
// sides on failure.
std::vector<std::string_view> list(std::span<const std::string_view> names) {
    return {names.begin(), names.end()};
}

// Expands each pattern in order, so the Windows profile's three instance patterns come out as
// three full names in their declared order.
std::vector<std::string> expanded(std::span<const std::string_view> patterns) {
    std::vector<std::string> out;
    for (const auto pattern : patterns) {
        out.push_back(with_identifier(pattern, id));
    }
    return out;
}

TEST(PlatformProfile, WindowsValues) {
    const auto& w = profile::windows_x64;
    EXPECT_EQ(w.uv_archive, "uv-x86_64-pc-windows-msvc.zip");
    EXPECT_EQ(w.uv_archive_entry, "uv.exe");
    EXPECT_EQ(w.venv_python, "venv\\Scripts\\python.exe");
    EXPECT_EQ(w.requirements_file, "requirements-windows-cpu.txt");
    EXPECT_EQ(w.feed_path, "/windows/latest.json");
    EXPECT_EQ(list(w.feed_platform_keys),
              (std::vector{"windows-x86_64-nsis"sv, "windows-x86_64"sv}));
    EXPECT_EQ(expanded(w.single_instance_names),
              (std::vector<std::string>{"dev.pelmor.mirelo-sim", "dev.pelmor.mirelo-siw",
                                        "dev.pelmor.mirelo-sic"}));
    EXPECT_EQ(list(w.login_entries),
              (std::vector{"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run"sv,
                           "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run"sv}));
    EXPECT_STREQ(w.local_data_variable, "LOCALAPPDATA");
    EXPECT_STREQ(w.computer_name_variable, "COMPUTERNAME");
}

TEST(PlatformProfile, LinuxValues) {
    const auto& l = profile::linux_x64;
    EXPECT_EQ(l.uv_archive, "uv-x86_64-unknown-linux-gnu.tar.gz");
    EXPECT_EQ(l.uv_archive_entry, "uv-x86_64-unknown-linux-gnu/uv");
    EXPECT_EQ(l.uv_executable, "uv/uv");
    EXPECT_EQ(l.venv_python, "venv/bin/python");
    EXPECT_EQ(l.ffmpeg_folder, "venv/lib/python3.12/site-packages/imageio_ffmpeg/binaries");
    EXPECT_EQ(l.requirements_file, "requirements-linux-cpu.txt");
    EXPECT_EQ(l.feed_path, "/linux/latest.json");
    EXPECT_EQ(list(l.feed_platform_keys), (std::vector{"linux-x86_64"sv}));
    EXPECT_EQ(expanded(l.single_instance_names),
              (std::vector<std::string>{"dev.pelmor.mirelo-sim"}));
    // Only the first login entry is checked, after expansion with the identifier into a desktop
    // file under autostart.
    EXPECT_EQ(with_identifier(l.login_entries.front(), "dev.pelmor.mirelo"), "autostart/dev.pelmor.mirelo.desktop");
    EXPECT_EQ(l.login_argument, "--autostart");
    EXPECT_STREQ(l.local_data_variable, "XDG_DATA_HOME");
    EXPECT_STREQ(l.home_variable, "HOME");
    // Compares addresses, not contents: current must be the very linux_x64 object, which only
    // holds when the tests are built for Linux.
    EXPECT_EQ(&profile::current, &profile::linux_x64);
}

TEST(PlatformProfile, FfmpegNames) {
    struct Case {
        const PlatformProfile* profile;
        std::string_view name;
        bool is_ffmpeg;
    };
    // On Windows these cases require a lowercase ".exe" suffix after a non-empty stem, so ".exe"
    // alone and "ffmpeg.EXE" fail; on Linux both a plain and a versioned ffmpeg name match, while
    // ffprobe does not.
    const Case cases[] = {
        {&profile::windows_x64, "ffmpeg-win64-v4.2.2.exe", true},
        {&profile::windows_x64, "anything.exe", true},
        {&profile::windows_x64, ".exe", false},
        {&profile::windows_x64, "ffmpeg.EXE", false},
        {&profile::windows_x64, "ffmpeg", false},
        {&profile::linux_x64, "ffmpeg-linux64-v4.2.2", true},
        {&profile::linux_x64, "ffmpeg", true},
        {&profile::linux_x64, "ffprobe-linux64", false},
        {&profile::linux_x64, "README.md", false},
    };
    for (const Case& c : cases) {
        // The streamed profile name and file name label which case failed.
        EXPECT_EQ(c.profile->is_ffmpeg_name(c.name), c.is_ffmpeg)
            << c.profile->name << " " << c.name;
    }
}

}  // namespace
}  // namespace mirelo::platform
