#pragma once
// The receiver's operations for the rest of the program: the bodies of the page's four
// receiver commands, the engine link reload the engine manager asks for, and the serve mode's
// test pairing link. Every entry point first asks the slot for the running receiver and
// answers its text unchanged when there is none.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/app_handle.hpp"
#include "common/json_record.hpp"
#include "common/result.hpp"
#include "edge/edge.hpp"
#include "pcmode/edge_slot.hpp"

namespace mirelo::pcmode {

// A paired phone as the page sees it: never its token digest.
struct PhoneSummary {
    std::string id;
    std::string name;
    std::uint64_t paired_at = 0;  // Unix seconds

    static constexpr auto json_record =
        json::record("PhoneSummary", json::field("id", &PhoneSummary::id), json::field("name", &PhoneSummary::name),
                     json::field("paired_at", &PhoneSummary::paired_at));
    bool operator==(const PhoneSummary&) const = default;
};

struct EdgeStatus {
    std::uint16_t port = 0;
    std::string host;              // "mirelo-{pc_id}.local"
    std::vector<std::string> ips;  // the LAN addresses at the time of the call
    std::string fingerprint;
    bool engine_configured = false;
    std::vector<PhoneSummary> phones;  // in registry order

    static constexpr auto json_record =
        json::record("EdgeStatus", json::field("port", &EdgeStatus::port), json::field("host", &EdgeStatus::host),
                     json::field("ips", &EdgeStatus::ips), json::field("fingerprint", &EdgeStatus::fingerprint),
                     json::field("engine_configured", &EdgeStatus::engine_configured),
                     json::field("phones", &EdgeStatus::phones));
    bool operator==(const EdgeStatus&) const = default;
};

struct PairOffer {
    std::string url;     // the pairing link
    std::string qr_svg;  // the link's QR code
    std::uint64_t expires_in_seconds = 0;

    static constexpr auto json_record =
        json::record("PairOffer", json::field("url", &PairOffer::url), json::field("qr_svg", &PairOffer::qr_svg),
                     json::field("expires_in_seconds", &PairOffer::expires_in_seconds));
    bool operator==(const PairOffer&) const = default;
};

// The file the serve mode's self-test writes into the receiver's data folder "edge".
inline constexpr const char* test_offer_file_name = "offer-for-test.txt";

PhoneSummary phone_summary(const edge::Phone& phone);

// Never fails: a poisoned registry shows no phones, a poisoned engine slot no engine.
EdgeStatus build_edge_status(const edge::EdgeHandle& handle);

// Whether a phone was removed; "内部状态坏了" when the registry lock is poisoned, or the
// registry's save error.
Result<bool> unpair_phone(const edge::EdgeHandle& handle, std::string_view id);

// Starts a new offer (ending the one before) and answers its link and QR code.
Result<PairOffer> new_offer_qr(const edge::EdgeHandle& handle);

// The page commands.
Result<EdgeStatus> edge_status(EdgeSlot& slot);
Result<bool> edge_unpair(AppHandle& app, EdgeSlot& slot, std::string_view phone_id);
Result<PairOffer> edge_new_offer(AppHandle& app, EdgeSlot& slot);
// Whether an engine link is set after reading "engine.json" again.
Result<bool> edge_reload_engine(EdgeSlot& slot);

// edge_reload_engine for the engine manager, which has the shell handle rather than the slot.
Result<bool> reload_engine_from_app(AppHandle& app);

// Writes a fresh pairing link, alone and without a line end, to "offer-for-test.txt" in the
// receiver's data folder, readable by its owner only: the link's secret pairs a phone. The
// folder is the receiver start's to make. The offer replaces any the page was showing.
Result<> write_test_offer(AppHandle& app);

}  // namespace mirelo::pcmode
