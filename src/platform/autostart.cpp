/*
 * Manages one XDG autostart desktop file. `entry_path` picks where the file lives from the
 * environment, `desktop_entry` builds its text with each Exec word passed through
 * `quote_exec_argument`, `enable` writes that text, `is_enabled` reads it back, and `disable`
 * deletes it. The file at `entry_` is the only state these methods share.
 */
#include "platform/autostart.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <system_error>

#include "platform/env.hpp"
#include "platform/profile.hpp"

namespace mirelo::platform {

namespace {

std::string system_text(const std::error_code& error) { return error.message(); }

// Opened with "e" (close-on-exec), as every descriptor of the program.
struct CloseFile {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, CloseFile>;

}  // namespace

XdgAutostart::XdgAutostart(std::filesystem::path entry, std::string name, std::filesystem::path executable,
                           std::vector<std::string> arguments)
    : entry_(std::move(entry)),
      name_(std::move(name)),
      executable_(std::move(executable)),
      arguments_(std::move(arguments)) {}

Result<std::filesystem::path> XdgAutostart::entry_path(const std::string& identifier) {
    std::filesystem::path config_home;
    // A relative or empty XDG_CONFIG_HOME is passed over for $HOME/.config.
    if (auto xdg = env_var("XDG_CONFIG_HOME"); xdg && xdg->starts_with('/')) {
        config_home = *xdg;
    } else if (auto home = env_var("HOME"); home && !home->empty()) {
        config_home = std::filesystem::path(*home) / ".config";
    } else {
        return fail("找不到用户配置文件夹（XDG_CONFIG_HOME 和 HOME 都没设）");
    }
    return config_home / with_identifier(profile::current.login_entries.front(), identifier);
}

std::string quote_exec_argument(const std::string& argument) {
    // Inside double quotes the Exec key reserves ", `, $ and \; the desktop file's own string
    // escaping then doubles every backslash once more. A "%" would start a field code.
    std::string quoted = "\"";
    for (const char c : argument) {
        // A doubled "%%" stands for a literal percent sign.
        if (c == '%') {
            quoted += '%';
        } else if (c == '"' || c == '`' || c == '$') {
            // Two backslashes, which the desktop file's string escaping reads as one, so the Exec
            // key sees `\$`. For example, a$b is written "a\\$b".
            quoted += "\\\\";
        } else if (c == '\\') {
            // Three backslashes plus the character itself make four; string unescaping leaves two,
            // and the Exec key reads those as one literal backslash.
            quoted += "\\\\\\";
        }
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

std::string XdgAutostart::desktop_entry() const {
    std::string exec = quote_exec_argument(executable_.string());
    for (const auto& argument : arguments_) {
        exec += ' ';
        exec += quote_exec_argument(argument);
    }
    std::ostringstream text;
    text << "[Desktop Entry]\n"
         << "Type=Application\n"
         << "Name=" << name_ << "\n"
         << "Exec=" << exec << "\n"
         << "Terminal=false\n"
         << "X-GNOME-Autostart-enabled=true\n";
    return text.str();
}

Result<bool> XdgAutostart::is_enabled() const {
    std::error_code error;
    // A missing file with no error reports off, not a failure.
    if (!std::filesystem::exists(entry_, error)) {
        if (error) {
            return fail(system_text(error));
        }
        return false;
    }
    const File in(std::fopen(entry_.c_str(), "re"));
    if (!in) {
        return fail("登录启动项读不了（{}）", entry_.string());
    }
    std::string text;
    char chunk[4096];
    while (const std::size_t got = std::fread(chunk, 1, sizeof chunk, in.get())) {
        text.append(chunk, got);
    }
    if (std::ferror(in.get()) != 0) {
        return fail("登录启动项读不了（{}）", entry_.string());
    }
    std::istringstream lines(text);
    std::string line;
    // Only whole lines that match exactly switch the entry off; spaces around "=" or a trailing
    // "\r" would not match.
    while (std::getline(lines, line)) {
        if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") {
            return false;
        }
    }
    return true;
}

Result<> XdgAutostart::enable() const {
    std::error_code error;
    std::filesystem::create_directories(entry_.parent_path(), error);
    if (error) {
        return fail(system_text(error));
    }
    // "w" truncates any existing entry, so the whole file is replaced by the new text.
    File out(std::fopen(entry_.c_str(), "we"));
    if (!out) {
        return fail("登录启动项写不了（{}）", entry_.string());
    }
    const std::string text = desktop_entry();
    const bool written = std::fwrite(text.data(), 1, text.size(), out.get()) == text.size();
    // The file is closed here rather than by `CloseFile`, which discards fclose's result; a
    // failure that shows up only when buffered data is flushed is still reported.
    if (std::fclose(out.release()) != 0 || !written) {
        return fail("登录启动项写不了（{}）", entry_.string());
    }
    return {};
}

Result<> XdgAutostart::disable() const {
    std::error_code error;
    // Removing a file that does not exist sets no error, so disabling twice succeeds.
    std::filesystem::remove(entry_, error);
    if (error) {
        return fail(system_text(error));
    }
    return {};
}

}  // namespace mirelo::platform
