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
// bridge's name, `%3` the marker; `%4` is the largest call taken, `%5` how much of a refused
// call's name its error shows, `%6` and `%7` the error's text before and after that name.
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
  // Messages of the page API wait in the port until the bridge can take them. One larger than
  // any real call is answered here, before the channel copies it out of the page and the
  // program parses it: the program would spend seconds on a call of many megabytes.
  port.onmessage = (event) => {
    const message = event.data;
    if (!Array.isArray(message)) {
      return;
    }
    if (message[0] === "call" && message.length === 4) {
      const id = String(message[1]);
      const name = String(message[2]);
      const args = String(message[3]);
      if (id.length + name.length + args.length > %4) {
        const shown = name.length > %5 ? name.slice(0, %5) + "…" : name;
        port.postMessage(["replied", id, false, JSON.stringify(%6 + shown + %7)]);
        return;
      }
      bridge.call(id, name, args);
    } else if (message[0] === "listening" && message.length === 2) {
      const names = String(message[1]);
      if (names.length <= %4) {
        bridge.listening(names);
      }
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
// Everything the page API uses is taken now, before any script of the page runs, and used
// only through these references: a page script that later replaces a method on a prototype
// or a global would otherwise be handed the port, or the functions that settle the page's
// calls. Collections are Maps and Sets, whose entries no prototype can reach, walked with
// their own forEach: an array's push or an iterator would look the page's replacements up.
const apply = Reflect.apply;
const defineProperty = Reflect.defineProperty;
const freeze = Object.freeze;
const isArray = Array.isArray;
const toText = String;
const parseJson = JSON.parse;
const writeJson = JSON.stringify;
const OwnMap = Map;
const OwnSet = Set;
const OwnPromise = Promise;
const promiseResolve = Promise.resolve;
const promiseReject = Promise.reject;
const mapGet = Map.prototype.get;
const mapSet = Map.prototype.set;
const mapDelete = Map.prototype.delete;
const mapClear = Map.prototype.clear;
const mapForEach = Map.prototype.forEach;
const setHas = Set.prototype.has;
const setAdd = Set.prototype.add;
const setDelete = Set.prototype.delete;
const setClear = Set.prototype.clear;
const setForEach = Set.prototype.forEach;
const setSize = Object.getOwnPropertyDescriptor(Set.prototype, "size").get;
const numberText = Number.prototype.toString;
const later = setTimeout;
const soon = queueMicrotask;
const eventData = Object.getOwnPropertyDescriptor(MessageEvent.prototype, "data").get;
const eventSource = Object.getOwnPropertyDescriptor(MessageEvent.prototype, "source").get;
const eventPorts = Object.getOwnPropertyDescriptor(MessageEvent.prototype, "ports").get;
const stopImmediately = Event.prototype.stopImmediatePropagation;
const addListener = EventTarget.prototype.addEventListener;
const removeListener = EventTarget.prototype.removeEventListener;
const setPortHandler = Object.getOwnPropertyDescriptor(MessagePort.prototype, "onmessage").set;
const postToPort = MessagePort.prototype.postMessage;

// A promise settles with an object by first looking up its `then`, where a page script may
// have put one on a prototype. An own `then` that is not a function ends the look-up there;
// it is left out of the object's keys.
function notThenable(value) {
  if ((typeof value === "object" && value !== null) || typeof value === "function") {
    defineProperty(value, "then", { __proto__: null, value: undefined });
  }
  return value;
}

// The values of a set, in their order, as an array the page's prototypes never touch.
function listOf(set) {
  const list = [];
  let count = 0;
  apply(setForEach, set, [(value) => {
    defineProperty(list, count, { __proto__: null, value, writable: true, enumerable: true, configurable: true });
    count += 1;
  }]);
  return list;
}

// Ids carry a prefix of the document's own, so that a reply meant for the document a
// reload replaced never settles a call of the new one.
const random = new Uint32Array(2);
crypto.getRandomValues(random);
const prefix = apply(numberText, random[0], [36]) + apply(numberText, random[1], [36]) + ":";
let lastId = 0;
const pending = new OwnMap();
const listeners = new OwnMap();
const queued = new OwnMap();
const told = new OwnSet();
const untold = new OwnSet();
let port = null;
let ready = false;

function send(message) {
  apply(postToPort, port, [message]);
}

function tellListening() {
  if (ready && apply(setSize, untold, []) > 0) {
    const names = listOf(untold);
    apply(setClear, untold, []);
    send(["listening", writeJson(names)]);
  }
}

function settle(id, ok, valueJson) {
  const call = apply(mapGet, pending, [id]);
  if (call === undefined) {
    return;
  }
  apply(mapDelete, pending, [id]);
  let value;
  try {
    value = parseJson(valueJson);
  } catch (error) {
    call.reject(toText(error));
    return;
  }
  if (ok) {
    call.resolve(notThenable(value));
  } else {
    call.reject(value);
  }
}

function publish(name, payloadJson) {
  const entries = apply(mapGet, listeners, [name]);
  if (entries === undefined) {
    return;
  }
  // A copy: a handler may unlisten, or listen anew, while the event is handed out.
  const handlers = listOf(entries);
  for (let i = 0; i < handlers.length; i += 1) {
    let payload = null;
    try {
      payload = parseJson(payloadJson);
    } catch (error) {
      payload = null;
    }
    try {
      handlers[i].handler(payload);
    } catch (error) {
      // One failing listener must not keep the event from the others; the error still
      // reaches the console.
      later(() => { throw error; });
    }
  }
}

function fromRelay(event) {
  const message = apply(eventData, event, []);
  if (!isArray(message)) {
    return;
  }
  if (message[0] === "ready") {
    ready = true;
    tellListening();
    apply(mapForEach, queued, [(call) => send(call)]);
    apply(mapClear, queued, []);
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
apply(addListener, window, ["message", takePort, true]);

function invoke(command, args) {
  return new OwnPromise((resolve, reject) => {
    let argsJson;
    try {
      argsJson = writeJson(args === undefined ? {} : args);
    } catch (error) {
      reject(toText(error && error.message ? error.message : error));
      return;
    }
    if (argsJson === undefined) {
      reject("Arguments must be a JSON value");
      return;
    }
    lastId += 1;
    const id = prefix + lastId;
    const call = ["call", id, toText(command), argsJson];
    apply(mapSet, pending, [id, { __proto__: null, resolve, reject }]);
    if (ready) {
      send(call);
    } else {
      apply(mapSet, queued, [id, call]);
    }
  });
}

function listen(event, handler) {
  if (typeof handler !== "function") {
    return apply(promiseReject, OwnPromise, ["The handler must be a function"]);
  }
  const name = toText(event);
  let entries = apply(mapGet, listeners, [name]);
  if (entries === undefined) {
    entries = new OwnSet();
    apply(mapSet, listeners, [name, entries]);
  }
  // An entry of its own, so that the same handler listening twice is removed once per
  // unlisten.
  const entry = { __proto__: null, handler };
  apply(setAdd, entries, [entry]);
  // The program holds back the events sent before this document has set up its listeners,
  // and then sends those it listens to. The names a script listens to in one go are told in
  // one message, so that none of them is taken for a name the document does not want.
  if (!apply(setHas, told, [name])) {
    apply(setAdd, told, [name]);
    apply(setAdd, untold, [name]);
    if (apply(setSize, untold, []) === 1) {
      soon(tellListening);
    }
  }
  return apply(promiseResolve, OwnPromise, [notThenable(() => { apply(setDelete, entries, [entry]); })]);
}

Object.defineProperty(window, "mirelo", {
  value: freeze({ invoke, listen }),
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
    // The relay refuses such a call already; this holds for any caller around it.
    if (static_cast<std::size_t>(id.size() + name.size() + args_json.size()) > max_page_call_chars) {
        const auto cut = static_cast<qsizetype>(oversized_call_name_chars);
        const QString shown = name.size() > cut ? name.left(cut) + QChar(0x2026) : name;
        settle(id, false, oversized_call_error(shown.toStdString()));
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
    if (!showing_our_page() || static_cast<std::size_t>(names_json.size()) > max_page_call_chars) {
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
    // The refusal's text around the name, from the one function that words it.
    const std::string refusal = oversized_call_error("\x01");
    const std::size_t cut = refusal.find('\x01');
    const auto json_quoted = [](std::string_view text) { return QString::fromStdString(nlohmann::json(text).dump()); };
    return PageScripts{
        .relay = to_qstring(relay_template)
                     .arg(channel_script, quoted(bridge_object_name), marker, QString::number(max_page_call_chars),
                          QString::number(oversized_call_name_chars),
                          json_quoted(std::string_view(refusal).substr(0, cut)),
                          json_quoted(std::string_view(refusal).substr(cut + 1))),
        .page_api = to_qstring(page_api_template).arg(marker),
    };
}

}  // namespace mirelo::shell
