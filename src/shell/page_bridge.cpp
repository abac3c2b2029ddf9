#include "shell/page_bridge.hpp"

#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QMetaObject>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>

#include "shell/asset_scheme.hpp"
#include "shell/qt_text.hpp"

namespace mirelo::shell {

namespace {

// A reply can hold text the program did not write (file names, a server's words); bytes that
// are not UTF-8 are replaced rather than make the reply fail.
QString json_text(const nlohmann::ordered_json& value) {
    return QString::fromStdString(value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

// The two worlds meet over a message channel whose one end the relay posts to the page's
// window under this text.
constexpr std::string_view port_marker = "mirelo-bridge-port";

// The relay, in a world of its own that no script of the page can reach: only it sees Qt's
// web channel transport. It hands one end of a message channel to the page API and carries
// JSON texts between that end and the bridge object. `%1` is Qt's qwebchannel.js, `%2` the
// bridge's name, `%3` the marker.
constexpr std::string_view relay_template = R"js((function () {
"use strict";
const pipe = new MessageChannel();
const port = pipe.port1;
// First thing in the document, before any script of the page can post a message: the page
// API takes the document's first message as the one that carries its end.
window.postMessage(%3, "*", [pipe.port2]);
%1
;
if (typeof qt !== "object" || qt === null || !qt.webChannelTransport) {
  return;
}
new QWebChannel(qt.webChannelTransport, (channel) => {
  const bridge = channel.objects[%2];
  bridge.replied.connect((id, ok, valueJson) => port.postMessage(["replied", id, ok, valueJson]));
  bridge.published.connect((name, payloadJson) => port.postMessage(["published", name, payloadJson]));
  // Messages of the page API wait in the port until the bridge can take them.
  port.onmessage = (event) => {
    const message = event.data;
    if (!Array.isArray(message)) {
      return;
    }
    if (message[0] === "call" && message.length === 4) {
      bridge.call(String(message[1]), String(message[2]), String(message[3]));
    } else if (message[0] === "listening" && message.length === 2) {
      bridge.listening(String(message[1]));
    }
  };
  port.postMessage(["ready"]);
});
})();
)js";

// The page side. It runs before any script of the page, in the page's own world, and keeps
// the relay's port and its bookkeeping in its closure: the page sees `mirelo.invoke` and
// `mirelo.listen` and nothing else. `%1` is the marker of the relay's message.
constexpr std::string_view page_api_template = R"js((function () {
"use strict";
// What touches the port, or an event that carries it, is taken now, before any script of
// the page runs: a method the page later replaces on a prototype would be handed the port.
const apply = Reflect.apply;
const eventData = Object.getOwnPropertyDescriptor(MessageEvent.prototype, "data").get;
const eventSource = Object.getOwnPropertyDescriptor(MessageEvent.prototype, "source").get;
const eventPorts = Object.getOwnPropertyDescriptor(MessageEvent.prototype, "ports").get;
const stopImmediately = Event.prototype.stopImmediatePropagation;
const removeListener = EventTarget.prototype.removeEventListener;
const setPortHandler = Object.getOwnPropertyDescriptor(MessagePort.prototype, "onmessage").set;
const postToPort = MessagePort.prototype.postMessage;

// Ids carry a prefix of the document's own, so that a reply meant for the document a
// reload replaced never settles a call of the new one.
const random = new Uint32Array(2);
crypto.getRandomValues(random);
const prefix = random[0].toString(36) + random[1].toString(36) + ":";
let lastId = 0;
const pending = new Map();
const listeners = new Map();
const queued = [];
const told = new Set();
const untold = [];
let port = null;
let ready = false;

function send(message) {
  apply(postToPort, port, [message]);
}

function tellListening() {
  if (ready && untold.length > 0) {
    send(["listening", JSON.stringify(untold.splice(0))]);
  }
}

function settle(id, ok, valueJson) {
  const call = pending.get(id);
  if (call === undefined) {
    return;
  }
  pending.delete(id);
  let value;
  try {
    value = JSON.parse(valueJson);
  } catch (error) {
    call.reject(String(error));
    return;
  }
  if (ok) {
    call.resolve(value);
  } else {
    call.reject(value);
  }
}

function publish(name, payloadJson) {
  const entries = listeners.get(name);
  if (entries === undefined) {
    return;
  }
  for (const entry of Array.from(entries)) {
    let payload = null;
    try {
      payload = JSON.parse(payloadJson);
    } catch (error) {
      payload = null;
    }
    try {
      entry.handler(payload);
    } catch (error) {
      // One failing listener must not keep the event from the others; the error still
      // reaches the console.
      setTimeout(() => { throw error; });
    }
  }
}

function fromRelay(event) {
  const message = apply(eventData, event, []);
  if (!Array.isArray(message)) {
    return;
  }
  if (message[0] === "ready") {
    ready = true;
    tellListening();
    for (const call of queued.splice(0)) {
      send(call);
    }
  } else if (message[0] === "replied") {
    settle(message[1], message[2], message[3]);
  } else if (message[0] === "published") {
    publish(message[1], message[2]);
  }
}

// The relay posts its end of the channel before any script of the page runs, and messages
// arrive in the order they were posted: so only the document's first message can be the
// relay's, and the listener goes with it. Being the first listener on the window and
// stopping the message there, it keeps the port from every listener of the page.
function takePort(event) {
  apply(removeListener, window, ["message", takePort, true]);
  const ports = apply(eventPorts, event, []);
  if (apply(eventSource, event, []) !== window || ports.length !== 1 || apply(eventData, event, []) !== %1) {
    return;
  }
  apply(stopImmediately, event, []);
  port = ports[0];
  apply(setPortHandler, port, [fromRelay]);
}
window.addEventListener("message", takePort, true);

function invoke(command, args) {
  return new Promise((resolve, reject) => {
    let argsJson;
    try {
      argsJson = JSON.stringify(args === undefined ? {} : args);
    } catch (error) {
      reject(String(error && error.message ? error.message : error));
      return;
    }
    if (argsJson === undefined) {
      reject("Arguments must be a JSON value");
      return;
    }
    lastId += 1;
    const id = prefix + lastId;
    const call = ["call", id, String(command), argsJson];
    pending.set(id, { resolve, reject });
    if (ready) {
      send(call);
    } else {
      queued.push(call);
    }
  });
}

function listen(event, handler) {
  if (typeof handler !== "function") {
    return Promise.reject("The handler must be a function");
  }
  const name = String(event);
  let entries = listeners.get(name);
  if (entries === undefined) {
    entries = new Set();
    listeners.set(name, entries);
  }
  // An entry of its own, so that the same handler listening twice is removed once per
  // unlisten.
  const entry = { handler };
  entries.add(entry);
  // The program holds back the events sent before this document has set up its listeners,
  // and then sends those it listens to. The names a script listens to in one go are told in
  // one message, so that none of them is taken for a name the document does not want.
  if (!told.has(name)) {
    told.add(name);
    untold.push(name);
    if (untold.length === 1) {
      queueMicrotask(tellListening);
    }
  }
  return Promise.resolve(() => { entries.delete(entry); });
}

Object.defineProperty(window, "mirelo", {
  value: Object.freeze({ invoke, listen }),
  enumerable: true,
  configurable: false,
  writable: false,
});
})();
)js";

}  // namespace

PageBridge::PageBridge(QWebEnginePage* page, PageDispatcher dispatcher, QObject* parent)
    : QObject(parent), page_(page), dispatcher_(std::move(dispatcher)) {
    // A refused navigation also ends as a failed load, but leaves our document in place; only
    // an error page replaces it.
    connect(page, &QWebEnginePage::loadingChanged, this, [this](const QWebEngineLoadingInfo& info) {
        if (info.status() == QWebEngineLoadingInfo::LoadStartedStatus) {
            // A new document listens to nothing until its script says so. Events held so
            // far are kept: they were sent for the document now coming.
            listening_ = false;
        }
        if (info.status() == QWebEngineLoadingInfo::LoadStartedStatus ||
            info.status() == QWebEngineLoadingInfo::LoadSucceededStatus) {
            load_ok_ = true;
        } else if (info.status() == QWebEngineLoadingInfo::LoadFailedStatus && info.isErrorPage()) {
            load_ok_ = false;
        }
    });
}

bool PageBridge::showing_our_page() const { return page_ != nullptr && load_ok_ && is_asset_url(page_->url()); }

void PageBridge::call(const QString& id, const QString& name, const QString& args_json) {
    // The channel reaches whatever document the page shows; only our own pages may call.
    if (!showing_our_page()) {
        settle(id, false, "Calls are accepted only from the program's own pages");
        return;
    }
    std::string command = name.toStdString();
    auto args = read_page_arguments(args_json.toStdString(), command);
    if (!args) {
        settle(id, false, args.error());
        return;
    }

    // Settles the call once, whoever replies first and from whatever thread; the answer is
    // carried to this object's thread, where it is dropped if the page has gone meanwhile.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    auto reply = [self = QPointer<PageBridge>(this), id, answered](bool ok, nlohmann::ordered_json value) {
        if (answered->exchange(true)) {
            return;
        }
        QCoreApplication* app = QCoreApplication::instance();
        if (app == nullptr) {
            return;
        }
        QMetaObject::invokeMethod(app, [self, id, ok, value = std::move(value)] {
            if (self) {
                self->settle(id, ok, value);
            }
        });
    };

    dispatch_page_call(dispatcher_, PageCall{std::move(command), std::move(*args), std::move(reply)});
}

void PageBridge::settle(const QString& id, bool ok, const nlohmann::ordered_json& value) {
    Q_EMIT replied(id, ok, json_text(value));
}

void PageBridge::send_event(std::string_view name, const nlohmann::ordered_json& payload) {
    if (!listening_) {
        // The document is still on its way, as in a window opened for this very event: it
        // hears the event when it listens. Only the latest of each name counts.
        held_.insert_or_assign(to_qstring(name), json_text(payload));
        return;
    }
    if (showing_our_page()) {
        Q_EMIT published(to_qstring(name), json_text(payload));
    }
}

void PageBridge::listening(const QString& names_json) {
    if (!showing_our_page()) {
        return;
    }
    listening_ = true;
    // Held events of a name the document did not ask for are dropped: it has set up its
    // listeners, and what it missed it never wanted.
    auto held = std::exchange(held_, {});
    const QJsonArray names = QJsonDocument::fromJson(names_json.toUtf8()).array();
    for (const QJsonValue& name : names) {
        const auto event = held.find(name.toString());
        if (name.isString() && event != held.end()) {
            Q_EMIT published(event->first, event->second);
        }
    }
}

Result<PageScripts> page_scripts() {
    QFile file(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    if (!file.open(QIODevice::ReadOnly)) {
        return fail("读不到 Qt 的 qwebchannel.js：{}", file.errorString().toStdString());
    }
    const QString channel_script = QString::fromUtf8(file.readAll());
    const auto quoted = [](std::string_view text) { return QLatin1Char('"') + to_qstring(text) + QLatin1Char('"'); };
    const QString marker = quoted(port_marker);
    return PageScripts{
        .relay = to_qstring(relay_template).arg(channel_script, quoted(bridge_object_name), marker),
        .page_api = to_qstring(page_api_template).arg(marker),
    };
}

}  // namespace mirelo::shell
