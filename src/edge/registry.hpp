#pragma once
// The receiver's memory of which phones may use this PC: the PC's id, the paired phones (each
// known only by the SHA-256 of its bearer token) and at most one pending pairing offer.
//
// Every function here expects the caller to hold the receiver's registry mutex for the whole
// call and takes no lock itself. A failing random source is thrown as FatalFault, so that the
// mutex held at the time is marked poisoned; it never comes back as an error value.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/encoding.hpp"
#include "common/json_record.hpp"
#include "common/result.hpp"

namespace mirelo::edge {

// A paired phone, as kept in "phones.json".
struct Phone {
    std::string id;
    std::string name;
    std::string token_sha256;  // lowercase hex SHA-256 of the bearer token's text
    std::uint64_t paired_at = 0;  // Unix seconds

    static constexpr auto json_record =
        json::record("Phone", json::field("id", &Phone::id), json::field("name", &Phone::name),
                     json::field("token_sha256", &Phone::token_sha256),
                     json::field("paired_at", &Phone::paired_at));
    bool operator==(const Phone&) const = default;
};

// The whole content of "phones.json".
struct Stored {
    std::string pc_id;
    std::vector<Phone> phones;

    static constexpr auto json_record =
        json::record("Stored", json::field("pc_id", &Stored::pc_id), json::field("phones", &Stored::phones));
    bool operator==(const Stored&) const = default;
};

// The body of a phone's pairing request.
struct PairRequest {
    std::string secret;
    std::string phone_id;
    std::string phone_name;

    static constexpr auto json_record =
        json::record("PairRequest", json::field("secret", &PairRequest::secret),
                     json::field("phone_id", &PairRequest::phone_id),
                     json::field("phone_name", &PairRequest::phone_name));
    bool operator==(const PairRequest&) const = default;
};

// Offers live in memory only: a restart forgets them.
struct PendingOffer {
    std::chrono::steady_clock::time_point expires_at;
    Sha256 secret_sha256{};  // of the secret's text, not of the random bytes behind it
    std::uint32_t failed_attempts = 0;
};

struct PhoneRegistry {
    std::filesystem::path path;  // "phones.json"
    std::string pc_id;
    std::vector<Phone> phones;  // in file order
    std::optional<PendingOffer> offer;
};

inline constexpr std::chrono::seconds offer_lifetime{600};
// The wrong secret that uses up an offer.
inline constexpr std::uint32_t max_failed_attempts = 5;

// Why a pairing was refused. The text goes to the phone as it is.
struct PairError {
    enum class Kind { NoOffer, Expired, WrongSecret, Save };

    Kind kind = Kind::NoOffer;
    std::string cause;  // Save only: the text of the failed write

    static PairError no_offer() { return {Kind::NoOffer, {}}; }
    static PairError expired() { return {Kind::Expired, {}}; }
    static PairError wrong_secret() { return {Kind::WrongSecret, {}}; }
    static PairError save(std::string text) { return {Kind::Save, std::move(text)}; }

    std::string text() const;
    bool operator==(const PairError&) const = default;
};

// Reads "phones.json"; a missing file makes a new PC id and writes the file first.
Result<PhoneRegistry> load_registry(const std::filesystem::path& path);

// Writes {the registry's pc_id, `phones`}. The list is passed in so that a new list is on disk
// before it replaces the one in memory; the registry itself is not changed.
Result<> save_registry(const PhoneRegistry& registry, const std::vector<Phone>& phones);

namespace detail {
Result<> write_pretty_atomic(const std::filesystem::path& path, const std::string& pretty);
}

// Replaces the file whole with the record as two-space pretty JSON, owner-only, through the
// sibling named by replacing the last extension with "json.tmp". A failure answers the failing
// step's system text alone.
template <json::Record T>
Result<> write_json_atomic(const std::filesystem::path& path, const T& value) {
    return detail::write_pretty_atomic(path, json::write_pretty(value));
}

// Replaces any pending offer; answers the one-time secret (22 base64url characters).
std::string new_offer(PhoneRegistry& registry, std::chrono::steady_clock::time_point now);

// Answers the new phone's bearer token (43 base64url characters).
std::expected<std::string, PairError> confirm_pairing(PhoneRegistry& registry, std::string_view secret,
                                                      std::string_view phone_id, std::string_view phone_name,
                                                      std::chrono::steady_clock::time_point now);

// Whether a phone with that id was paired (every record with the id goes).
Result<bool> remove_phone(PhoneRegistry& registry, std::string_view id);

// The id of the phone that holds `token`. Costs the same whichever phone, if any, matches.
std::optional<std::string> verify_token(const PhoneRegistry& registry, std::string_view token);

// verify_token for a token already hashed (lowercase hex SHA-256), so that a caller can hash
// before it takes the registry lock.
std::optional<std::string> phone_with_token_digest(const PhoneRegistry& registry, std::string_view token_sha256);

}  // namespace mirelo::edge
