#include "shell/web_view.hpp"

#include <cstddef>
#include <exception>
#include <utility>

#include <fmt/format.h>

namespace mirelo::shell {

namespace {

// The page's arguments are a few flat keys. Deeper values are refused before any tree is
// built: copying, printing and comparing a json value recurse once per level, so a deep one
// would end the program on whatever thread first touched it.
constexpr std::size_t max_argument_depth = 128;

// Walks the text without building anything and stops at the first value nested too deep,
// remembering the top-level key it sits under.
class DepthProbe final : public nlohmann::json::json_sax_t {
public:
    bool too_deep = false;
    std::string top_key;

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return enter(); }
    bool key(string_t& name) override {
        if (depth_ == 1) {
            top_key = name;
        }
        return true;
    }
    bool end_object() override { return leave(); }
    bool start_array(std::size_t) override { return enter(); }
    bool end_array() override { return leave(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    bool enter() {
        depth_ += 1;
        too_deep = depth_ > max_argument_depth;
        return !too_deep;
    }
    bool leave() {
        depth_ -= 1;
        return true;
    }
    std::size_t depth_ = 0;
};

}  // namespace

// Both processes word their argument errors this way: the window's bridge for what it refuses
// before sending a call on, and the tray for what it reads off the channel.
std::string page_argument_error(std::string_view key, std::string_view command, std::string_view cause) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, cause);
}

std::string oversized_call_error(std::string_view command) {
    return page_argument_error("args", command,
                               fmt::format("the call is larger than {} characters", max_page_call_chars));
}

Result<nlohmann::json> read_page_arguments(const std::string& text, std::string_view command) {
    DepthProbe probe;
    if (!nlohmann::json::sax_parse(text, &probe)) {
        if (probe.too_deep) {
            // Arguments that are no object have no key of their own to name.
            const std::string_view key = probe.top_key.empty() ? std::string_view("args") : probe.top_key;
            return fail(page_argument_error(key, command, "recursion limit exceeded"));
        }
        return fail("Arguments are not valid JSON");
    }
    nlohmann::json args = nlohmann::json::parse(text, nullptr, false);
    if (args.is_discarded()) {
        return fail("Arguments are not valid JSON");
    }
    return args;
}

void dispatch_page_call(const PageDispatcher& dispatcher, PageCall call) {
    // Kept for after the hand-over: the call itself is moved into the dispatcher.
    const auto reply = call.reply;
    const std::string not_found = fmt::format("Command {} not found", call.name);
    if (!dispatcher) {
        reply(false, not_found);
        return;
    }
    // An exception must not cross into Qt's event loop; the page gets its text instead.
    try {
        if (!dispatcher(std::move(call))) {
            reply(false, not_found);
        }
    } catch (const std::exception& e) {
        reply(false, e.what());
    } catch (...) {
        reply(false, "Command failed");
    }
}

}  // namespace mirelo::shell
