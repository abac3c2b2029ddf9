#pragma once
// The command line, read into the choice of mode.

#include <optional>
#include <span>
#include <string>

namespace mirelo::app {

struct StartOptions {
    // The argument after the first "--install-engine", whatever it is; absent when that
    // option is missing or is the last argument.
    std::optional<std::string> install_choice;
    bool update_now = false;
    bool serve = false;
};

// arguments: the process's arguments, the program path first. Comparisons are byte for
// byte; no other argument is looked at ("--autostart" included).
StartOptions parse_start_options(std::span<const std::string> arguments);

// True for a tray launch: none of the three options.
inline bool is_tray_mode(const StartOptions& options) {
    return !options.update_now && !options.install_choice && !options.serve;
}

// The list notation of the start line: ["a", "b"], each argument in double quotes with
// backslash escapes; [] when empty.
std::string list_notation(std::span<const std::string> arguments);

}  // namespace mirelo::app
