#pragma once
// A window of the program: a web view showing one of the program's own embedded pages, with
// the page bridge through which the page calls the program's commands and hears its events.
// Nothing else of the shell is reachable from the page.

#include <string>
#include <string_view>

#include <QPointer>
#include <QWidget>
#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "config/context.hpp"
#include "shell/web_view.hpp"

class QWebEnginePage;
class QWebEngineView;

namespace mirelo::shell {

class PageBridge;

class WebWindow final : public QWidget {
    Q_OBJECT
public:
    // Builds and shows the window. It deletes itself when closed.
    static Result<WebWindow*> create(const WindowSpec& spec, const config::Context& context,
                                     PageDispatcher dispatcher);

    const std::string& label() const { return label_; }

    // Sends an event with its payload to every listener the page registered for that name.
    void emit_event(std::string_view name, const nlohmann::ordered_json& payload);

protected:
    void changeEvent(QEvent* event) override;

private:
    WebWindow(std::string label);
    // Shows the page in the desktop's scheme as Qt sees it now, also when that is no longer
    // the one the web engine started preferring.
    void follow_desktop_scheme();
    std::string label_;
    QWebEngineView* view_ = nullptr;
    QWebEnginePage* page_ = nullptr;
    QPointer<PageBridge> bridge_;
};

}  // namespace mirelo::shell
