#pragma once
// The one object a page of ours reaches over the web channel, and the scripts that turn it
// into the page's `window.mirelo.invoke` and `window.mirelo.listen`.

#include <map>
#include <string_view>

#include <QObject>
#include <QPointer>
#include <QString>
#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "shell/web_window.hpp"

class QWebEnginePage;

namespace mirelo::shell {

// The name the bridge is registered under in the web channel.
inline constexpr std::string_view bridge_object_name = "mirelo";

// Lives on the page's thread and dies with the page; replies that arrive later are dropped.
class PageBridge final : public QObject {
    Q_OBJECT
public:
    PageBridge(QWebEnginePage* page, PageDispatcher dispatcher, QObject* parent);

    // Sends the event to the page's listeners, provided the page is still one of ours. An
    // event sent before the page's document listens to anything is held until it does.
    void send_event(std::string_view name, const nlohmann::ordered_json& payload);

public Q_SLOTS:
    // The page's invoke: `id` names the call in the reply, `args_json` is the JSON text of
    // its arguments.
    void call(const QString& id, const QString& name, const QString& args_json);
    // The page's document has its first listeners for the events named in the JSON array
    // `names_json`.
    void listening(const QString& names_json);

Q_SIGNALS:
    // Settles the page's call `id`: resolved with the value, or rejected with it.
    void replied(const QString& id, bool ok, const QString& value_json);
    // An event for the page's listeners of `name`. (Not "event": that would hide
    // QObject::event.)
    void published(const QString& name, const QString& payload_json);

private:
    void settle(const QString& id, bool ok, const nlohmann::ordered_json& value);
    bool showing_our_page() const;

    QPointer<QWebEnginePage> page_;
    PageDispatcher dispatcher_;
    // False while the engine's error page stands at one of our addresses (a file of ours
    // that failed to load): that document is not ours.
    bool load_ok_ = true;
    // Whether the current document has set up its listeners, and the latest event of each
    // name sent before it had.
    bool listening_ = false;
    std::map<QString, QString> held_;
};

// The two scripts injected into every page of ours before the page's own scripts. `relay`
// runs in the isolated world that holds the web channel: Qt's qwebchannel.js and a relay of
// JSON texts. `page_api` runs in the page's own world and defines `window.mirelo`, which
// reaches the relay over a message channel that nothing else in that world can get hold of.
struct PageScripts {
    QString relay;
    QString page_api;
};

// Fails when Qt's qwebchannel.js cannot be read.
Result<PageScripts> page_scripts();

}  // namespace mirelo::shell
