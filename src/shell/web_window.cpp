#include "shell/web_window.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QPalette>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineUrlScheme>
#include <QWebEngineView>

#include "platform/env.hpp"
#include "shell/asset_scheme.hpp"
#include "shell/page_bridge.hpp"
#include "shell/qt_text.hpp"

namespace mirelo::shell {

namespace {

// A page that stays on our own scheme: the main frame never leaves it and no page opens
// another window, so the bridge is only ever reachable from our own files.
class OwnPage final : public QWebEnginePage {
public:
    OwnPage(QWebEngineProfile* profile, QObject* parent) : QWebEnginePage(profile, parent) {}

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType /*type*/, bool is_main_frame) override {
        return !is_main_frame || is_asset_url(url);
    }

    QWebEnginePage* createWindow(WebWindowType /*type*/) override { return nullptr; }
};

// Pauses between reloads after renderer crashes: none, then 1 s doubling to 16 s; nothing
// more after six crashes less than a minute apart.
class CrashBackOff {
public:
    std::optional<std::chrono::milliseconds> next_delay() {
        if (!last_.isValid() || last_.elapsed() > 60'000) {
            count_ = 0;
        }
        last_.start();
        ++count_;
        if (count_ > 6) {
            return std::nullopt;
        }
        return count_ == 1 ? std::chrono::milliseconds(0) : std::chrono::milliseconds(1000 << (count_ - 2));
    }

private:
    QElapsedTimer last_;
    int count_ = 0;
};

// A script of ours run in each document of the main frame as soon as it is created.
QWebEngineScript document_script(const QString& name, const QString& source, quint32 world) {
    QWebEngineScript script;
    script.setName(name);
    script.setSourceCode(source);
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(world);
    script.setRunsOnSubFrames(false);
    return script;
}

// How the desktop looks to Qt: dark when its windows are darker than their text. (Qt 6.4 has
// no colour scheme of its own; its palette comes from the desktop's platform theme.)
bool desktop_is_dark() {
    const QPalette palette = QGuiApplication::palette();
    return palette.color(QPalette::Window).lightness() < palette.color(QPalette::WindowText).lightness();
}

// Whether the engine started preferring dark: set with its switches, for its whole life.
bool engine_prefers_dark = false;

// The web engine's settings of its own, given as its command-line switches: it reads them
// once, when its first profile is made, so they hold for the engine's whole life.
// - WebRTC gets no route: the page needs none, the content policy has no word for it, and its
//   address gathering would send UDP (STUN) from the page to any host a script names. Without
//   a proxy, this policy leaves it no UDP at all.
// - The page's prefers-color-scheme is the desktop's as Qt sees it when the engine starts;
//   left alone, Chromium on Linux prefers light unless told --force-dark-mode.
void set_web_engine_switches() {
    static bool set = false;
    if (std::exchange(set, true)) {
        return;
    }
    constexpr const char* variable = "QTWEBENGINE_CHROMIUM_FLAGS";
    // The user's own switches stay; ours come last, and the engine takes the last of a kind.
    QByteArray switches = qgetenv(variable).trimmed();
    switches += " --force-webrtc-ip-handling-policy=disable_non_proxied_udp";
    // Blink's PreferredColorScheme: 0 dark, 1 light.
    engine_prefers_dark = desktop_is_dark();
    switches += engine_prefers_dark ? " --blink-settings=preferredColorScheme=0" : " --blink-settings=preferredColorScheme=1";
    qputenv(variable, switches.trimmed());
}

// The page's scheme when the desktop's is no longer the one the engine started with: the
// page's style takes the scheme named by the root element's data-scheme over its
// prefers-color-scheme. Set from the isolated world, as soon as the root element exists, so
// that the page is never drawn in the other scheme first; "" leaves the engine's.
QString scheme_script(const QString& scheme) {
    return QStringLiteral(R"js((function () {
"use strict";
const scheme = "%1";
function mark() {
  const root = document.documentElement;
  if (root === null) {
    return false;
  }
  if (scheme === "") {
    root.removeAttribute("data-scheme");
  } else {
    root.setAttribute("data-scheme", scheme);
  }
  return true;
}
if (!mark()) {
  const watch = new MutationObserver(() => {
    if (mark()) {
      watch.disconnect();
    }
  });
  watch.observe(document, { childList: true });
}
})();
)js")
        .arg(scheme);
}

}  // namespace

WebWindow::WebWindow(std::string label) : label_(std::move(label)) {}

Result<WebWindow*> WebWindow::create(const WindowSpec& spec, const config::Context& context,
                                     PageDispatcher dispatcher) {
    if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) {
        return fail("窗口只能在图形界面里打开");
    }
    if (QWebEngineUrlScheme::schemeByName(QByteArray(asset_scheme.data(), static_cast<qsizetype>(asset_scheme.size())))
            .name()
            .isEmpty()) {
        return fail("网页协议 {} 没有在程序启动时登记", asset_scheme);
    }
    if (context.assets == nullptr || !context.assets->asset_bytes(spec.page)) {
        return fail("内置页面里没有 {}", spec.page);
    }
    auto scripts = page_scripts();
    if (!scripts) {
        return std::unexpected(scripts.error());
    }
    // Chromium ends the whole process when it is asked to run as root with its sandbox on;
    // the tray must survive that, and turning the sandbox off is the user's decision.
    if (::geteuid() == 0 && !platform::env_var("QTWEBENGINE_DISABLE_SANDBOX")) {
        return fail("网页视图不能以 root 身份带着沙盒运行：请用普通用户运行岚栖，或设环境变量 "
                    "QTWEBENGINE_DISABLE_SANDBOX=1");
    }

    set_web_engine_switches();

    auto* window = new WebWindow(spec.label);
    window->setObjectName(to_qstring(spec.label));
    window->setWindowTitle(to_qstring(spec.title));
    window->setWindowIcon(QApplication::windowIcon());
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->resize(spec.width, spec.height);
    window->setMinimumSize(spec.min_width, spec.min_height);

    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    // The view is made before the profile on purpose: children go in the order they were
    // added, and the page (the view's child) must be gone before its profile is.
    window->view_ = new QWebEngineView(window);
    // The engine's own menu (back, reload, view source) has no place in the program's page.
    window->view_->setContextMenuPolicy(Qt::NoContextMenu);
    layout->addWidget(window->view_);

    // A profile of the window's own, kept in memory: nothing the page stores outlives it.
    auto* profile = new QWebEngineProfile(window);
    profile->installUrlSchemeHandler(QByteArray(asset_scheme.data(), static_cast<qsizetype>(asset_scheme.size())),
                                     new AssetSchemeHandler(context, profile));

    auto* page = new OwnPage(profile, window->view_);
    // The channel lives in a world of its own: the page's world would see Qt's transport
    // beside `window.mirelo`, and could reach the bridge around it.
    const auto add_script = [page](const QString& name, const QString& source, quint32 world) {
        page->scripts().insert(document_script(name, source, world));
    };
    add_script(QStringLiteral("mirelo-page-api"), scripts->page_api, QWebEngineScript::MainWorld);
    add_script(QStringLiteral("mirelo-relay"), scripts->relay, QWebEngineScript::ApplicationWorld);

    auto* bridge = new PageBridge(page, std::move(dispatcher), page);
    auto* channel = new QWebChannel(page);
    channel->registerObject(to_qstring(bridge_object_name), bridge);
    page->setWebChannel(channel, QWebEngineScript::ApplicationWorld);
    window->bridge_ = bridge;

    // A crashed or killed renderer leaves a blank view; the page comes back by itself, at once
    // the first time and then with growing pauses. A renderer that keeps dying within a
    // minute is given up: the window closes, and the next opening starts afresh.
    const QUrl home = asset_url(spec.page);
    auto crashes = std::make_shared<CrashBackOff>();
    QObject::connect(
        page, &QWebEnginePage::renderProcessTerminated, page,
        [page, home, crashes, window](QWebEnginePage::RenderProcessTerminationStatus status, int /*exit_code*/) {
            if (status == QWebEnginePage::NormalTerminationStatus) {
                return;
            }
            const auto delay = crashes->next_delay();
            if (!delay) {
                QTimer::singleShot(0, window, &QWidget::close);
                return;
            }
            // Never from inside the engine's own notification.
            QTimer::singleShot(*delay, page, [page, home] {
                if (is_asset_url(page->url())) {
                    page->triggerAction(QWebEnginePage::Reload);
                } else {
                    page->load(home);
                }
            });
        });

    window->page_ = page;
    window->follow_desktop_scheme();
    window->view_->setPage(page);
    page->load(home);
    window->show();
    return window;
}

void WebWindow::follow_desktop_scheme() {
    const bool dark = desktop_is_dark();
    const QString scheme = dark == engine_prefers_dark ? QString() : dark ? QStringLiteral("dark") : QStringLiteral("light");
    // For the documents to come (a reload, a renderer that crashed), and for the one shown.
    const QString name = QStringLiteral("mirelo-scheme");
    QWebEngineScriptCollection& scripts = page_->scripts();
    for (const QWebEngineScript& old : scripts.find(name)) {
        scripts.remove(old);
    }
    scripts.insert(document_script(name, scheme_script(scheme), QWebEngineScript::ApplicationWorld));
    page_->runJavaScript(scheme_script(scheme), QWebEngineScript::ApplicationWorld);
}

void WebWindow::changeEvent(QEvent* event) {
    // The desktop's scheme may have changed as Qt sees it: its platform theme gave the
    // application a new palette, which reaches the window as its own.
    if (event->type() == QEvent::PaletteChange && page_ != nullptr) {
        follow_desktop_scheme();
    }
    QWidget::changeEvent(event);
}

void WebWindow::emit_event(std::string_view name, const nlohmann::ordered_json& payload) {
    if (bridge_) {
        bridge_->send_event(name, payload);
    }
}

}  // namespace mirelo::shell
