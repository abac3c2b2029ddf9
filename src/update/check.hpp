#pragma once
// Asking the release feed whether a newer version is offered, and keeping what a check found
// until the user installs it.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/app_handle.hpp"
#include "common/http_client.hpp"
#include "common/json_record.hpp"
#include "common/result.hpp"
#include "common/runtime.hpp"
#include "update/pending_update.hpp"

namespace mirelo::update {

// Where checks and downloads go and what they trust besides the system's certificates. The
// program always uses the built-in feed; tests point it at a server of their own.
struct UpdateSource {
    std::string feed_address;
    std::string tls_ca_file{};
    // The user's proxy from the environment, as any program of theirs would take it. Tests
    // that talk to a server of their own on 127.0.0.1 turn it off, so that no proxy of the
    // machine they run on ever carries their requests.
    bool use_proxy = true;
};

UpdateSource built_in_source();

// The page's view of an offered update: the reply of check_update and the payload of
// "update-available".
struct UpdateAvailable {
    std::string version;
    std::optional<std::string> notes;

    bool operator==(const UpdateAvailable&) const = default;

    static constexpr auto json_record =
        json::record("UpdateAvailable", json::field("version", &UpdateAvailable::version),
                     json::field("notes", &UpdateAvailable::notes));
};

// The User-Agent of every request the updater sends: the updater and its version.
std::string updater_user_agent(const AppHandle& app);

// What the feed request and the package download share: the client (the environment's proxy,
// the source's extra certificates) and a GET with Accept, the User-Agent and our time limits.
Result<std::shared_ptr<HttpClient>> updater_client(const UpdateSource& source);
HttpRequest updater_request(const AppHandle& app, std::string url, std::string_view accept);

// One GET of the feed: an error text, nothing newer (none), or the offered update. Only a
// release strictly newer than the running version is offered, and only then is its package
// for this platform looked for.
Task<Result<std::optional<OfferedUpdate>>> check_for_update(AppHandle& app);
Task<Result<std::optional<OfferedUpdate>>> check_for_update(AppHandle& app, UpdateSource source);

// A poisoned slot drops what store was given and answers none to take.
void store_pending_update(PendingUpdate& pending, std::optional<OfferedUpdate> update);
std::optional<OfferedUpdate> take_pending_update(PendingUpdate& pending);

UpdateAvailable update_available_from(const OfferedUpdate& update);

// The page command: logs the check and its outcome, sets the tray indicator and the pending
// update from a check that worked; a failed one changes neither.
Task<Result<std::optional<UpdateAvailable>>> check_update(AppHandle& app, PendingUpdate& pending);
Task<Result<std::optional<UpdateAvailable>>> check_update(AppHandle& app, PendingUpdate& pending,
                                                          UpdateSource source);

}  // namespace mirelo::update
