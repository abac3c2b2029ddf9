#pragma once
// The names the program uses for the operating system's facilities. The program was first
// made for Windows; its Windows names are kept here beside the Linux ones as plain data, so
// that both stay visible and tested in one place and only `current` is used at run time.

#include <array>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace mirelo::platform {

struct PlatformProfile {
    std::string_view name;

    // The uv tool: the archive the uv project publishes for this platform, the entry in it
    // that is the executable, and where the engine root keeps the executable.
    std::string_view uv_archive;
    std::string_view uv_archive_entry;
    std::string_view uv_executable;

    // In the engine root: the virtual environment's interpreter, and the folder whose first
    // matching regular file (see is_ffmpeg_name) is the ffmpeg handed to the engine.
    std::string_view venv_python;
    std::string_view ffmpeg_folder;
    std::string_view ffmpeg_name_prefix;
    std::string_view ffmpeg_name_suffix;

    // The engine's pip requirements in the engine source folder.
    std::string_view requirements_file;

    // The release feed: the path on the update host, and the keys of the feed's "platforms"
    // object that this platform accepts, in order of preference.
    std::string_view feed_path;
    std::span<const std::string_view> feed_platform_keys;

    // Names of the single-instance facility; "{id}" stands for the application identifier
    // (see with_identifier).
    std::span<const std::string_view> single_instance_names;

    // Start at login: where the login entry lives (registry keys under the current user, or a
    // path under the XDG config home), and the argument the entry starts the program with.
    std::span<const std::string_view> login_entries;
    std::string_view login_argument;

    // Environment variables, as handed to getenv: the local data folder, the home folder it
    // falls back to (none on Windows), and the computer's name.
    const char* local_data_variable;
    const char* home_variable;
    const char* computer_name_variable;

    constexpr bool is_ffmpeg_name(std::string_view file_name) const {
        // A bare ".exe" has no stem and is not a program name on Windows.
        return file_name.size() > ffmpeg_name_suffix.size() &&
               file_name.starts_with(ffmpeg_name_prefix) && file_name.ends_with(ffmpeg_name_suffix);
    }
};

// A name pattern of the profile with "{id}" replaced by the identifier.
inline std::string with_identifier(std::string_view pattern, std::string_view identifier) {
    return fmt::format(fmt::runtime(pattern), fmt::arg("id", identifier));
}

namespace profile {

namespace detail {
inline constexpr std::array<std::string_view, 2> windows_feed_keys = {"windows-x86_64-nsis",
                                                                      "windows-x86_64"};
inline constexpr std::array<std::string_view, 1> linux_feed_keys = {"linux-x86_64"};

// The mutex, the message window and its window class.
inline constexpr std::array<std::string_view, 3> windows_instance_names = {"{id}-sim", "{id}-siw",
                                                                           "{id}-sic"};
// The QLocalServer.
inline constexpr std::array<std::string_view, 1> linux_instance_names = {"{id}-sim"};

inline constexpr std::array<std::string_view, 2> windows_login_entries = {
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run",
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run"};
inline constexpr std::array<std::string_view, 1> linux_login_entries = {"autostart/{id}.desktop"};
}  // namespace detail

inline constexpr PlatformProfile windows_x64{
    .name = "windows",
    .uv_archive = "uv-x86_64-pc-windows-msvc.zip",
    .uv_archive_entry = "uv.exe",
    .uv_executable = "uv\\uv.exe",
    .venv_python = "venv\\Scripts\\python.exe",
    .ffmpeg_folder = "venv\\Lib\\site-packages\\imageio_ffmpeg\\binaries",
    .ffmpeg_name_prefix = "",
    .ffmpeg_name_suffix = ".exe",
    .requirements_file = "requirements-windows-cpu.txt",
    .feed_path = "/windows/latest.json",
    .feed_platform_keys = detail::windows_feed_keys,
    .single_instance_names = detail::windows_instance_names,
    .login_entries = detail::windows_login_entries,
    .login_argument = "--autostart",
    .local_data_variable = "LOCALAPPDATA",
    .home_variable = "",
    .computer_name_variable = "COMPUTERNAME",
};

inline constexpr PlatformProfile linux_x64{
    .name = "linux",
    .uv_archive = "uv-x86_64-unknown-linux-gnu.tar.gz",
    .uv_archive_entry = "uv-x86_64-unknown-linux-gnu/uv",
    .uv_executable = "uv/uv",
    .venv_python = "venv/bin/python",
    .ffmpeg_folder = "venv/lib/python3.12/site-packages/imageio_ffmpeg/binaries",
    .ffmpeg_name_prefix = "ffmpeg",
    .ffmpeg_name_suffix = "",
    .requirements_file = "requirements-linux-cpu.txt",
    .feed_path = "/linux/latest.json",
    .feed_platform_keys = detail::linux_feed_keys,
    .single_instance_names = detail::linux_instance_names,
    .login_entries = detail::linux_login_entries,
    .login_argument = "--autostart",
    .local_data_variable = "XDG_DATA_HOME",
    .home_variable = "HOME",
    .computer_name_variable = "COMPUTERNAME",
};

// How the Windows build installs an update: the NSIS installer in the install mode "passive",
// run as an update of the installed program and asked to start it again with the arguments
// after "/ARGS"; a Windows Installer package through msiexec, with a progress bar, no
// questions but a restart prompt, and the program started again; and the texts of the
// Windows shell's start codes that mean failure. This platform installs a gzip tar of the
// installed tree instead (update/package).
namespace windows_update {
inline constexpr std::array<std::string_view, 4> nsis_flags = {"/P", "/UPDATE", "/R", "/ARGS"};
inline constexpr std::string_view msi_install = "/i";
inline constexpr std::array<std::string_view, 2> msi_passive_flags = {"/passive", "/promptrestart"};
inline constexpr std::string_view msi_autolaunch = "AUTOLAUNCHAPP=True";
inline constexpr std::string_view msi_launch_arguments = "LAUNCHAPPARGS=";
inline constexpr std::string_view msiexec_in_system_root = "\\System32\\msiexec.exe";
inline constexpr std::string_view msiexec_alone = "msiexec.exe";

struct StartCodeText {
    long long code;
    std::string_view text;
};
// 2, 3, 5, 8 and 11 carry the system's own messages for those error codes.
inline constexpr std::array<StartCodeText, 13> start_code_texts = {{
    {0, "the system is out of memory or resources"},
    {2, "The system cannot find the file specified."},
    {3, "The system cannot find the path specified."},
    {5, "Access is denied."},
    {8, "Not enough memory resources are available to process this command."},
    {11, "An attempt was made to load a program with an incorrect format."},
    {26, "a sharing violation occurred"},
    {27, "no application is associated with the installer"},
    {28, "the DDE transaction failed"},
    {29, "the DDE transaction failed"},
    {30, "the DDE transaction failed"},
    {31, "no application is associated with the installer"},
    {32, "the specified DLL was not found"},
}};
// Every other code up to 32, and negative ones.
inline constexpr std::string_view other_start_code = "ShellExecuteW failed with code {}";
}  // namespace windows_update

inline constexpr const PlatformProfile& current = linux_x64;

}  // namespace profile

}  // namespace mirelo::platform
