#include "shell/asset_scheme.hpp"

#include <string>

#include <QBuffer>
#include <QByteArray>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

#include "config/policy.hpp"
#include "shell/qt_text.hpp"

namespace mirelo::shell {

namespace {

QByteArray bytes_of(std::string_view text) {
    return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

// The page's files are UTF-8 by construction; saying so keeps the engine from guessing.
QByteArray content_type_header(std::string_view key) {
    const std::string_view type = config::content_type_for(key);
    QByteArray header = bytes_of(type);
    if (type.starts_with("text/") || type == "application/json" || type == "image/svg+xml") {
        header += "; charset=utf-8";
    }
    return header;
}

}  // namespace

QUrl asset_url(std::string_view key) {
    QUrl url;
    url.setScheme(to_qstring(asset_scheme));
    url.setHost(to_qstring(asset_host));
    url.setPath(to_qstring(key));
    return url;
}

bool is_asset_url(const QUrl& url) {
    // The whole origin, not the scheme alone: mirelo://elsewhere/ fails to load and leaves
    // an error page behind that must not count as ours.
    return url.scheme() == to_qstring(asset_scheme) && url.host() == to_qstring(asset_host) && url.port() == -1 &&
           url.userInfo().isEmpty();
}

void register_asset_scheme() {
    QWebEngineUrlScheme scheme(bytes_of(asset_scheme));
    // Host syntax gives the pages the origin mirelo://app, which 'self' in their policy
    // matches. Secure: the page is a secure context like the https page it stands in for.
    // CORS-enabled: the page may load its own files with XMLHttpRequest. (The Fetch API of
    // this engine, Chromium 102, refuses every scheme registered through Qt 6.4; Qt gains a
    // flag for it only in 6.6.) The policy is enforced, never ignored.
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
    QWebEngineUrlScheme::registerScheme(scheme);
}

AssetSchemeHandler::AssetSchemeHandler(const config::Context& context, QObject* parent)
    : QWebEngineUrlSchemeHandler(parent), context_(context) {}

void AssetSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
    // The handler cannot read request bodies, and nothing of ours is written to.
    if (job->requestMethod() != "GET") {
        job->fail(QWebEngineUrlRequestJob::RequestDenied);
        return;
    }
    const QUrl url = job->requestUrl();
    if (url.host() != to_qstring(asset_host) || context_.assets == nullptr) {
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    }
    std::string key = url.path(QUrl::FullyDecoded).toStdString();
    if (key.empty() || key == "/") {
        key = "/index.html";
    }
    // Decoded for every request: the page is small and the decoded bytes are not kept.
    const auto bytes = context_.assets->asset_bytes(key);
    if (!bytes) {
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    }
    QByteArray body(reinterpret_cast<const char*>(bytes->data()), static_cast<qsizetype>(bytes->size()));
    if (config::content_type_for(key) == "text/html") {
        const std::string served = config::with_policy_element(
            std::string_view(body.constData(), static_cast<std::size_t>(body.size())),
            config::content_security_policy_for(context_, key));
        body = bytes_of(served);
    }
    // The job owns the buffer: the engine reads it on another thread until the job ends.
    auto* buffer = new QBuffer(job);
    buffer->setData(body);
    job->reply(content_type_header(key), buffer);
}

}  // namespace mirelo::shell
