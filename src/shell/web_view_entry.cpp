// The web view module's entry point, found by name with dlsym. The module is loaded into the
// program once, after the application object exists and before the first window's profile.

#include <QByteArray>
#include <QWebEngineUrlScheme>

#include "shell/asset_scheme.hpp"
#include "shell/web_view.hpp"
#include "shell/web_window.hpp"

extern "C" [[gnu::visibility("default")]] mirelo::Result<mirelo::shell::WebView*> mirelo_open_web_view(
    const mirelo::shell::WindowSpec& spec, const mirelo::config::Context& context,
    mirelo::shell::PageDispatcher dispatcher) {
    using namespace mirelo::shell;
    // The engine takes new schemes until its first profile exists, and every profile of the
    // program is made below, so the first call is early enough.
    if (QWebEngineUrlScheme::schemeByName(QByteArray(asset_scheme.data(), static_cast<qsizetype>(asset_scheme.size())))
            .name()
            .isEmpty()) {
        register_asset_scheme();
    }
    auto built = WebWindow::create(spec, context, std::move(dispatcher));
    if (!built) {
        return std::unexpected(built.error());
    }
    return *built;
}

// Checked by the compiler: the entry point has the type the program calls it through.
[[maybe_unused]] static constexpr mirelo::shell::OpenWebView entry_type_check = &mirelo_open_web_view;
