#pragma once
// A window of the program: a web view showing one of the program's own embedded pages, with
// the page bridge through which the page calls the program's commands and hears its events.
// Nothing else of the shell is reachable from the page.

#include <functional>
#include <string>
#include <string_view>

#include <QPointer>
#include <QWidget>
#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "config/context.hpp"

class QWebEngineView;

namespace mirelo::shell {

class PageBridge;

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

struct WindowSpec {
    std::string label;     // "main"
    std::string page;      // asset key of the page, "/index.html"
    std::string title;     // "岚栖"
    int width = 720;       // inner size in logical pixels
    int height = 560;
    int min_width = 520;
    int min_height = 420;
};

class WebWindow : public QWidget {
    Q_OBJECT
public:
    // Builds and shows the window. It deletes itself when closed.
    static Result<WebWindow*> create(const WindowSpec& spec, const config::Context& context,
                                     PageDispatcher dispatcher);

    const std::string& label() const { return label_; }

    // Sends an event with its payload to every listener the page registered for that name.
    void emit_event(std::string_view name, const nlohmann::ordered_json& payload);

private:
    WebWindow(std::string label);
    std::string label_;
    QWebEngineView* view_ = nullptr;
    QPointer<PageBridge> bridge_;
};

}  // namespace mirelo::shell
