#pragma once
// The program's own URL scheme: mirelo://app/<path> serves the embedded page files, HTML with
// its content security policy written into it.

#include <string_view>

#include <QUrl>
#include <QWebEngineUrlSchemeHandler>

#include "config/context.hpp"

class QWebEngineUrlRequestJob;

namespace mirelo::shell {

inline constexpr std::string_view asset_scheme = "mirelo";
inline constexpr std::string_view asset_host = "app";

// "mirelo://app" followed by the asset key ("/index.html").
QUrl asset_url(std::string_view key);

// Whether the URL is one of ours, whatever its host and path.
bool is_asset_url(const QUrl& url);

// Declared with the window as well; repeated here for code that only serves assets.
void register_asset_scheme();

// Answers the web engine's requests for the scheme on the thread the profile lives on.
class AssetSchemeHandler final : public QWebEngineUrlSchemeHandler {
    Q_OBJECT
public:
    AssetSchemeHandler(const config::Context& context, QObject* parent);

    void requestStarted(QWebEngineUrlRequestJob* job) override;

private:
    // A copy: the handler lives as long as its profile, which need not end with the caller's
    // context. What it points to (the asset set, the policy text) lives for the process.
    config::Context context_;
};

}  // namespace mirelo::shell
