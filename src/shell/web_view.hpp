#pragma once
// What the tray program and the window's process share. The web view (Qt WebEngine, and with
// it Qt Quick and the web channel) runs in a process of its own, `mirelo-window` beside the
// program, started when a window is needed and ended when it closes: its memory goes back
// with it, and a fault of the web engine ends that process, never the tray and its receiver.
// Page calls and events cross a private channel between the two (window_channel.hpp).

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "config/context.hpp"

namespace mirelo::shell {

// One call of the page's invoke function. `reply` settles the page's promise: resolved with
// the value when ok, rejected with the value (the bare error text as a JSON string) when not.
// It may be called from any thread, once. Values are ordered_json because replies are records
// whose keys the page receives in field order.
struct PageCall {
    std::string name;
    nlohmann::json args;  // what the page passed; an empty object when it passed nothing
    std::function<void(bool ok, nlohmann::ordered_json value)> reply;
};

// Hands a call to the program; false when the name is none of the program's commands, and the
// call is then rejected with "Command {name} not found".
using PageDispatcher = std::function<bool(PageCall)>;

// Hands the call to the dispatcher and rejects it when nothing takes it: a name that is none
// of the program's, a dispatcher that throws. No exception leaves it.
void dispatch_page_call(const PageDispatcher& dispatcher, PageCall call);

// The shell's text for a call refused over one of its arguments: the argument's key, the
// command's name, and what is wrong with it.
std::string page_argument_error(std::string_view key, std::string_view command, std::string_view cause);

// The largest page call taken, in characters (UTF-16 code units, as the page and Qt count
// them) of its id, name and arguments' JSON text together. No real call comes near it; a
// larger one is refused with the argument error before it is parsed or handed on, so that a
// page cannot hold the event loop with a call of many megabytes.
inline constexpr std::size_t max_page_call_chars = std::size_t{1} << 20;
// A refused call's name is given in the error cut to this many characters and "…".
inline constexpr std::size_t oversized_call_name_chars = 64;

// The argument error of a call larger than max_page_call_chars; `command` is the name as
// given, cut as above.
std::string oversized_call_error(std::string_view command);

// The page's arguments (the JSON text it passed) as a value, or the text its call is rejected
// with. Values nested too deep are refused before any tree is built.
Result<nlohmann::json> read_page_arguments(const std::string& text, std::string_view command);

struct WindowSpec {
    std::string label;     // "main"
    std::string page;      // asset key of the page, "/index.html"
    std::string title;     // "岚栖"
    int width = 720;       // inner size in logical pixels
    int height = 560;
    int min_width = 520;
    int min_height = 420;
};

// The window's program, beside the tray program.
inline constexpr std::string_view window_program_file = "mirelo-window";

}  // namespace mirelo::shell
