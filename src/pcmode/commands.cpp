/*
 * Carries out the receiver commands: each page-facing entry point gets the running handle from the
 * slot, passes on the slot's error text unchanged, then works on the handle's shared state.
 * Registry and engine locks are held only briefly, and one at a time. Offer building copies the
 * secret and pc_id out under the registry lock, then lists addresses, builds the link and encodes
 * the QR code after releasing it. Unpairing and new offers write a log line only when they
 * succeed.
 */
#include "pcmode/commands.hpp"

#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/log.hpp"
#include "common/state_slots.hpp"
#include "edge/lan.hpp"
#include "pcmode/pairing_link.hpp"
#include "pcmode/receiver.hpp"

namespace mirelo::pcmode {

namespace {

// The tick count of edge::offer_lifetime, widened to the unsigned type PairOffer carries in
// expires_in_seconds.
constexpr std::uint64_t offer_seconds = static_cast<std::uint64_t>(edge::offer_lifetime.count());

}  // namespace

// Copies only id, name and paired_at; every other Phone field stays off the page.
PhoneSummary phone_summary(const edge::Phone& phone) {
    return {.id = phone.id, .name = phone.name, .paired_at = phone.paired_at};
}

EdgeStatus build_edge_status(const edge::EdgeHandle& handle) {
    EdgeStatus status;
    // One lock after the other, never both: a connection task holding the engine slot never
    // waits on the registry behind a status refresh, nor the other way round.
    {
        auto registry = handle.state->registry.lock();
        if (!registry.poisoned()) {
            status.phones.reserve(registry->phones.size());
            for (const edge::Phone& phone : registry->phones) {
                status.phones.push_back(phone_summary(phone));
            }
        }
    }
    // Port, fingerprint and pc_id come from the handle itself and need no lock.
    status.port = handle.port;
    status.host = receiver_host_name(handle.pc_id);
    // Addresses are listed afresh on every call, so the status follows network changes between
    // refreshes.
    status.ips = edge::lan_ipv4_strings();
    status.fingerprint = handle.fingerprint;
    {
        auto engine = handle.state->engine.lock();
        // True only when the slot is not poisoned and usable() yields a value; a poisoned slot
        // reads as not configured.
        status.engine_configured = !engine.poisoned() && engine->usable().has_value();
    }
    return status;
}

Result<bool> unpair_phone(const edge::EdgeHandle& handle, std::string_view id) {
    // The lock is held across remove_phone and any save it makes, so an unpair cannot interleave
    // with a new offer or another unpair.
    auto registry = handle.state->registry.lock();
    if (registry.poisoned()) {
        return fail("内部状态坏了");
    }
    return edge::remove_phone(*registry, id);
}

Result<PairOffer> new_offer_qr(const edge::EdgeHandle& handle) {
    std::string secret;
    std::string pc_id;
    {
        auto registry = handle.state->registry.lock();
        if (registry.poisoned()) {
            return fail("内部状态坏了");
        }
        // The offer is stamped with the steady clock, so its expiry does not move when the wall
        // clock is changed.
        secret = edge::new_offer(*registry, std::chrono::steady_clock::now());
        pc_id = registry->pc_id;
    }
    // Encoding the code takes a while for a long link; pairing requests must not wait on it.
    const std::vector<std::string> addresses = edge::lan_ipv4_strings();
    // Built only from the copies taken above and from handle fields, so no lock is held here.
    std::string link = pairing_link({
        .pc_id = pc_id,
        .pc_name = handle.state->pc_name,
        .addresses = addresses,
        .port = handle.port,
        .fingerprint = handle.fingerprint,
        .secret = secret,
    });
    auto svg = qr_svg_for(link);
    if (!svg) {
        // An encoding failure, such as a link too long for any QR version, is passed on as the
        // error.
        return fail(std::move(svg.error()));
    }
    return PairOffer{.url = std::move(link), .qr_svg = std::move(*svg), .expires_in_seconds = offer_seconds};
}

Result<EdgeStatus> edge_status(EdgeSlot& slot) {
    auto handle = receiver_or_error(slot);
    if (!handle) {
        return fail(std::move(handle.error()));
    }
    // Dereferences twice: once for the Result, once for the shared handle.
    return build_edge_status(**handle);
}

Result<bool> edge_unpair(AppHandle& app, EdgeSlot& slot, std::string_view phone_id) {
    auto handle = receiver_or_error(slot);
    if (!handle) {
        return fail(std::move(handle.error()));
    }
    auto removed = unpair_phone(**handle, phone_id);
    if (removed) {
        // Logged only when removal did not fail; fmt prints the bool as "true" or "false", so a
        // call for an unknown id logs that id with "false".
        log_line(app, fmt::format("取消配对 {}：{}", phone_id, *removed));
    }
    return removed;
}

Result<PairOffer> edge_new_offer(AppHandle& app, EdgeSlot& slot) {
    auto handle = receiver_or_error(slot);
    if (!handle) {
        return fail(std::move(handle.error()));
    }
    auto offer = new_offer_qr(**handle);
    if (offer) {
        log_line(app, "显示了一张新的配对二维码");
    }
    return offer;
}

Result<bool> edge_reload_engine(EdgeSlot& slot) {
    auto handle = receiver_or_error(slot);
    if (!handle) {
        return fail(std::move(handle.error()));
    }
    // Rereads the engine settings from the receiver's data folder into the handle's engine slot.
    return edge::reload_engine((*handle)->data_dir, (*handle)->state->engine);
}

// Reaches the edge slot through the shell handle's state slots.
Result<bool> reload_engine_from_app(AppHandle& app) { return edge_reload_engine(app.slots().edge); }

Result<> write_test_offer(AppHandle& app) {
    auto handle = receiver_or_error(app.slots().edge);
    if (!handle) {
        return fail(std::move(handle.error()));
    }
    // The offer is made before the data folder is resolved, so a folder error still leaves this
    // new offer in place of the one the page was showing.
    auto offer = new_offer_qr(**handle);
    if (!offer) {
        return fail(std::move(offer.error()));
    }
    auto data = app.app_data_dir();
    if (!data) {
        return fail(std::move(data.error()));
    }
    // The path is the app data folder, then "edge", then test_offer_file_name; only the bare url
    // is written.
    return write_private_file_in_place(*data / "edge" / test_offer_file_name, offer->url);
}

}  // namespace mirelo::pcmode
