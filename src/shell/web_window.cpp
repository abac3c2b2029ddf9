#include "shell/web_window.hpp"

#include <utility>

#include <QApplication>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineUrlScheme>
#include <QWebEngineView>

#include "shell/asset_scheme.hpp"
#include "shell/page_bridge.hpp"

namespace mirelo::shell {

namespace {

QString text_of(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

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
    auto script_source = page_api_script();
    if (!script_source) {
        return std::unexpected(script_source.error());
    }

    auto* window = new WebWindow(spec.label);
    window->setObjectName(text_of(spec.label));
    window->setWindowTitle(text_of(spec.title));
    window->setWindowIcon(QApplication::windowIcon());
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->resize(spec.width, spec.height);
    window->setMinimumSize(spec.min_width, spec.min_height);

    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    // The view is made before the profile on purpose: children go in the order they were
    // added, and the page (the view's child) must be gone before its profile is.
    window->view_ = new QWebEngineView(window);
    layout->addWidget(window->view_);

    // A profile of the window's own, kept in memory: nothing the page stores outlives it.
    auto* profile = new QWebEngineProfile(window);
    profile->installUrlSchemeHandler(QByteArray(asset_scheme.data(), static_cast<qsizetype>(asset_scheme.size())),
                                     new AssetSchemeHandler(context, profile));

    auto* page = new OwnPage(profile, window->view_);
    QWebEngineScript page_api;
    page_api.setName(QStringLiteral("mirelo-page-api"));
    page_api.setSourceCode(*script_source);
    page_api.setInjectionPoint(QWebEngineScript::DocumentCreation);
    page_api.setWorldId(QWebEngineScript::MainWorld);
    page_api.setRunsOnSubFrames(false);
    page->scripts().insert(page_api);

    auto* bridge = new PageBridge(page, std::move(dispatcher), page);
    auto* channel = new QWebChannel(page);
    channel->registerObject(text_of(bridge_object_name), bridge);
    page->setWebChannel(channel, QWebEngineScript::MainWorld);
    window->bridge_ = bridge;

    // A crashed or killed renderer leaves a blank view; the page comes back by itself.
    const QUrl home = asset_url(spec.page);
    QObject::connect(page, &QWebEnginePage::renderProcessTerminated, page,
                     [page, home](QWebEnginePage::RenderProcessTerminationStatus status, int /*exit_code*/) {
                         if (status == QWebEnginePage::NormalTerminationStatus) {
                             return;
                         }
                         // Not from inside the engine's own notification.
                         QTimer::singleShot(0, page, [page, home] {
                             if (is_asset_url(page->url())) {
                                 page->triggerAction(QWebEnginePage::Reload);
                             } else {
                                 page->load(home);
                             }
                         });
                     });

    window->view_->setPage(page);
    page->load(home);
    window->show();
    return window;
}

void WebWindow::emit_event(std::string_view name, const nlohmann::ordered_json& payload) {
    if (bridge_) {
        bridge_->send_event(name, payload);
    }
}

}  // namespace mirelo::shell
