#pragma once
// Start at login through an XDG autostart entry: a desktop file in the user's
// "autostart" configuration folder that the desktop session runs at login.

#include <filesystem>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace mirelo::platform {

class XdgAutostart {
public:
    // entry: the desktop file; executable and arguments: what the session starts.
    XdgAutostart(std::filesystem::path entry, std::string name, std::filesystem::path executable,
                 std::vector<std::string> arguments);

    // $XDG_CONFIG_HOME (absolute) or $HOME/.config, joined with "autostart/{identifier}.desktop".
    static Result<std::filesystem::path> entry_path(const std::string& identifier);

    // On when the entry exists and is not marked hidden.
    Result<bool> is_enabled() const;
    Result<> enable() const;
    Result<> disable() const;

    // The entry's text.
    std::string desktop_entry() const;

private:
    std::filesystem::path entry_;
    std::string name_;
    std::filesystem::path executable_;
    std::vector<std::string> arguments_;
};

// Quotes one argument for the Exec key of a desktop entry.
std::string quote_exec_argument(const std::string& argument);

}  // namespace mirelo::platform
