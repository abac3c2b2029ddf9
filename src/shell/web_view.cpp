#include "shell/web_view.hpp"

#include <fmt/format.h>

namespace mirelo::shell {

// Compiled into the program and into the web view's module alike: the dispatcher and the
// bridge word their argument errors the same way, and the module keeps no state of the
// program's.
std::string page_argument_error(std::string_view key, std::string_view command, std::string_view cause) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, cause);
}

std::string oversized_call_error(std::string_view command) {
    return page_argument_error("args", command,
                               fmt::format("the call is larger than {} characters", max_page_call_chars));
}

}  // namespace mirelo::shell
