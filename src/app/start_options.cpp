/*
 * Scans the argument list for three fixed flags by whole-argument equality, so their order does
 * not matter and repeats change nothing. Also renders an argument list in the bracketed, quoted
 * form the start line logs.
 */
#include "app/start_options.hpp"

#include <algorithm>

#include "common/debug_text.hpp"

namespace mirelo::app {

StartOptions parse_start_options(std::span<const std::string> arguments) {
    StartOptions options;
    const auto contains = [&](std::string_view flag) {
        return std::ranges::find(arguments, flag) != arguments.end();
    };
    // Only the first "--install-engine" counts. With prog, --install-engine, --serve, the choice
    // becomes "--serve" and serve is set as well.
    if (const auto install = std::ranges::find(arguments, std::string_view("--install-engine"));
        install != arguments.end() && std::next(install) != arguments.end()) {
        options.install_choice = *std::next(install);
    }
    options.update_now = contains("--update-now");
    options.serve = contains("--serve");
    return options;
}

std::string list_notation(std::span<const std::string> arguments) {
    std::string out = "[";
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (i > 0) {
            out += ", ";
        }
        out += debug_quoted(arguments[i]);
    }
    out += ']';
    return out;
}

}  // namespace mirelo::app
