#pragma once
// Errors are values: every fallible operation answers a Result whose error is the Chinese
// text a user or the log sees, written as what failed, "：", then the cause.

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace mirelo {

template <class T = void>
using Result = std::expected<T, std::string>;

// The error side of a Result, so that `return fail(...)` reads as what it does.
inline std::unexpected<std::string> fail(std::string text) {
    return std::unexpected<std::string>(std::move(text));
}

template <class... Args>
std::unexpected<std::string> fail(fmt::format_string<Args...> pattern, Args&&... args) {
    return std::unexpected<std::string>(fmt::format(pattern, std::forward<Args>(args)...));
}

// "what：cause": one link of an error chain, joined by the full-width colon.
inline std::string caused(std::string_view what, std::string_view cause) {
    std::string text;
    text.reserve(what.size() + cause.size() + 3);
    text.append(what).append("：").append(cause);
    return text;
}

// A fault that ends the operation it happens in rather than the process, such as the
// system random source failing. It travels as an exception so that a lock held at the time
// is marked poisoned; every task body and page command catches it at its boundary.
class FatalFault : public std::exception {
public:
    explicit FatalFault(std::string text) : text_(std::move(text)) {}
    const char* what() const noexcept override { return text_.c_str(); }

private:
    std::string text_;
};

}  // namespace mirelo
