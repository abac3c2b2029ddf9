#pragma once
// What the program and the web view's module share. The web view (Qt WebEngine, and with it
// Qt Quick and the web channel) lives in a module of its own that the shell loads when the
// first window opens: linked into the program, its libraries would be mapped and relocated at
// every start, a run that stays in the tray included. Both sides come from one build with one
// compiler, so C++ types cross the module's one C entry point as they are.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "config/context.hpp"

class QWidget;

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
// bridge then rejects the call with "Command {name} not found".
using PageDispatcher = std::function<bool(PageCall)>;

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

struct WindowSpec {
    std::string label;     // "main"
    std::string page;      // asset key of the page, "/index.html"
    std::string title;     // "岚栖"
    int width = 720;       // inner size in logical pixels
    int height = 560;
    int min_width = 520;
    int min_height = 420;
};

// A window showing one of the program's pages. It is its own widget and deletes itself when
// closed; whoever holds one watches widget() with a QPointer.
class WebView {
public:
    virtual QWidget* widget() = 0;
    // Sends an event with its payload to every listener the page registered for that name.
    virtual void emit_event(std::string_view name, const nlohmann::ordered_json& payload) = 0;

protected:
    ~WebView() = default;
};

// The module's file, beside the program, and its entry point: builds and shows a window.
inline constexpr std::string_view web_view_module_file = "mirelo-webview.so";
inline constexpr const char* open_web_view_symbol = "mirelo_open_web_view";
using OpenWebView = Result<WebView*> (*)(const WindowSpec& spec, const config::Context& context,
                                         PageDispatcher dispatcher);

}  // namespace mirelo::shell
