/*
 * Checks the release feed for a newer version and keeps what a check found until it is taken for
 * an install. check_for_update validates the source's address, gets a client and a GET from
 * updater_client and updater_request, and streams the answer into a FeedAnswer. It then reads the
 * body with read_feed, compares the release with the running version and picks this platform's
 * package. check_update wraps that for the page: it logs, sets the tray indicator and stores the
 * result in the PendingUpdate slot, which take_pending_update empties again.
 */
#include "update/check.hpp"

#include <memory>
#include <span>

#include <fmt/format.h>

#include "common/http_client.hpp"
#include "common/log.hpp"
#include "config/context.hpp"
#include "platform/profile.hpp"
#include "update/app_info.hpp"
#include "update/feed.hpp"

namespace mirelo::update {

namespace {

// A feed that stops answering must not hold a check for ever: the connection must open within
// 30 s, and an answer that brings fewer than 1,024 bytes a second for 60 s is given up.
constexpr auto connect_limit = std::chrono::seconds(30);
constexpr long stall_bytes_per_second = 1024;
constexpr auto stall_time = std::chrono::seconds(60);

// A release document is a few hundred bytes; a feed that sends without end is cut off.
constexpr std::size_t feed_limit = 1 << 20;

// Filled by the stream's callbacks and read once the stream is over; status stays 0 when no head
// arrived.
struct FeedAnswer {
    long status = 0;
    std::string body;
    bool too_large = false;
};

// An address that does not parse keeps endpoint_from's message; of the addresses that parse only
// https passes, so a plain http feed is refused before any connection is made.
Result<std::string> feed_url(const UpdateSource& source) {
    auto endpoint = endpoint_from(source.feed_address);
    if (!endpoint) {
        return fail(std::move(endpoint.error()));
    }
    if (endpoint->scheme() != "https") {
        return fail("The configured updater endpoint must use a secure protocol like `https`.");
    }
    return std::string(endpoint->buffer());
}

}  // namespace

UpdateSource built_in_source() { return UpdateSource{.feed_address = feed_address()}; }

std::string updater_user_agent(const AppHandle& app) {
    return fmt::format("mirelo-updater/{}", app.context().package.version.to_string());
}

// Only the Accept value differs between callers; the User-Agent carries the running version, and
// the three limits bound connecting and a transfer that stalls.
HttpRequest updater_request(const AppHandle& app, std::string url, std::string_view accept) {
    HttpRequest request;
    request.url = std::move(url);
    request.headers = {{"Accept", std::string(accept)}, {"User-Agent", updater_user_agent(app)}};
    request.connect_timeout = connect_limit;
    request.low_speed_limit = stall_bytes_per_second;
    request.low_speed_time = stall_time;
    return request;
}

Result<std::shared_ptr<HttpClient>> updater_client(const UpdateSource& source) {
    HttpClientOptions options;
    options.use_proxy = source.use_proxy;
    options.tls_ca_file = source.tls_ca_file;
    return HttpClient::create(std::move(options));
}

Task<Result<std::optional<OfferedUpdate>>> check_for_update(AppHandle& app) {
    auto checking = check_for_update(app, built_in_source());
    co_return co_await std::move(checking);
}

Task<Result<std::optional<OfferedUpdate>>> check_for_update(AppHandle& app, UpdateSource source) {
    auto url = feed_url(source);
    if (!url) {
        co_return fail(std::move(url.error()));
    }
    auto client = updater_client(source);
    if (!client) {
        co_return fail(std::move(client.error()));
    }
    HttpRequest request = updater_request(app, std::move(*url), "application/json");
    request.https_redirects_only = true;
    // Shared by both callbacks, which are moved into the stream, so the coroutine can still read
    // what they recorded after the stream has finished.
    auto answer = std::make_shared<FeedAnswer>();
    auto on_head = [answer](long status, const Headers&) {
        answer->status = status;
        // 204 and the failures are decided by the status alone; their bodies are not read.
        return status != 204 && status >= 200 && status <= 299;
    };
    auto on_chunk = [answer](std::span<const char> chunk) {
        // Checked before appending, so the body never grows past feed_limit: the chunk that would
        // cross it is dropped, false is returned, and too_large records why.
        if (answer->body.size() + chunk.size() > feed_limit) {
            answer->too_large = true;
            return false;
        }
        answer->body.append(chunk.data(), chunk.size());
        return true;
    };
    auto sending = (*client)->stream(std::move(request), std::move(on_head), std::move(on_chunk));
    auto sent = co_await std::move(sending);
    // The order of these checks decides the message. A 204 means nothing newer whatever the stream
    // reported, a non-2xx status wins over the transport error, and a body cut at the limit
    // reports its size before the stream's own failure. Status 0 means no head arrived, so only
    // sent's error can explain it.
    if (answer->status == 204) {
        co_return std::optional<OfferedUpdate>{};
    }
    if (answer->status != 0 && (answer->status < 200 || answer->status > 299)) {
        co_return fail("Could not fetch a valid release JSON from the remote");
    }
    if (answer->too_large) {
        co_return fail("the release JSON is larger than {} bytes", feed_limit);
    }
    if (!sent) {
        co_return fail(std::move(sent.error()));
    }
    auto release = read_feed(answer->body);
    if (!release) {
        co_return fail(std::move(release.error()));
    }
    const SemVer& running = app.context().package.version;
    // No downgrades, and nothing for the same version again.
    if (compare_versions(release->version, running) != std::strong_ordering::greater) {
        co_return std::optional<OfferedUpdate>{};
    }
    // A feed without a package for this platform therefore still reports up to date; it fails only
    // once it offers a newer release.
    auto package = choose_package(*release, platform::profile::current.feed_platform_keys);
    if (!package) {
        co_return fail(std::move(package.error()));
    }
    co_return OfferedUpdate{
        .current_version = running.to_string(),
        .version = release->version.to_string(),
        .notes = release->notes,
        .download_url = std::move(package->url),
        .signature = std::move(package->signature),
    };
}

void store_pending_update(PendingUpdate& pending, std::optional<OfferedUpdate> update) {
    auto guard = pending.lock();
    if (guard.poisoned()) {
        return;
    }
    *guard = std::move(update);
}

std::optional<OfferedUpdate> take_pending_update(PendingUpdate& pending) {
    auto guard = pending.lock();
    if (guard.poisoned()) {
        return std::nullopt;
    }
    // exchange leaves the slot empty, so an offered update is handed out at most once.
    return std::exchange(*guard, std::nullopt);
}

UpdateAvailable update_available_from(const OfferedUpdate& update) {
    return UpdateAvailable{.version = update.version, .notes = update.notes};
}

Task<Result<std::optional<UpdateAvailable>>> check_update(AppHandle& app, PendingUpdate& pending) {
    auto checking = check_update(app, pending, built_in_source());
    co_return co_await std::move(checking);
}

Task<Result<std::optional<UpdateAvailable>>> check_update(AppHandle& app, PendingUpdate& pending,
                                                          UpdateSource source) {
    log_line(app, "检查更新");
    auto checking = check_for_update(app, std::move(source));
    auto checked = co_await std::move(checking);
    if (!checked) {
        log_line(app, caused("检查更新失败", checked.error()));
        co_return fail(std::move(checked.error()));
    }
    std::optional<UpdateAvailable> available;
    // The indicator and the stored pending update are both set from this one check result.
    if (*checked) {
        available = update_available_from(**checked);
        log_line(app, fmt::format("有新版本 {}", available->version));
        app.set_update_indicator(available->version);
    } else {
        log_line(app, "已是最新版本");
        app.set_update_indicator(std::nullopt);
    }
    // Nothing newer also drops an update an earlier check had found.
    store_pending_update(pending, std::move(*checked));
    co_return available;
}

}  // namespace mirelo::update
