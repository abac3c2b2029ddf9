#pragma once
// Text written the way Rust's Debug writes a string, which the start log line and the JSON
// reader's messages follow: in double quotes, with backslash escapes for quotes, backslashes
// and control characters.

#include <string>
#include <string_view>

namespace mirelo {

// "a\"b" for a"b. Bytes that are not UTF-8 become U+FFFD, so the result is always valid text.
std::string debug_quoted(std::string_view text);

}  // namespace mirelo
