/*
 * Keeps the pairing registry: it loads or creates "phones.json", issues one-time pairing offers,
 * turns a matching secret into a bearer token kept only as its SHA-256, removes phones, and maps a
 * token digest back to a phone id. Every change to the phone list is built as a new vector,
 * written with save_registry, and only then moved into registry.phones, so a failed write leaves
 * memory as it was. The pending offer lives only in registry.offer and is cleared on expiry, on
 * the fifth wrong secret or on the first right one.
 */
#include "edge/registry.hpp"

#include <array>
#include <system_error>

#include "common/files.hpp"
#include "common/random.hpp"

namespace mirelo::edge {

namespace fs = std::filesystem;

namespace {

constexpr fs::perms owner_only = fs::perms::owner_read | fs::perms::owner_write;

std::uint64_t unix_seconds_now() {
    const auto since_epoch = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    // A clock set before 1970 gives 0 instead of wrapping to a huge unsigned count.
    return since_epoch.count() < 0 ? 0 : static_cast<std::uint64_t>(since_epoch.count());
}

std::vector<Phone> without(const std::vector<Phone>& phones, std::string_view id) {
    std::vector<Phone> kept;
    // The one extra slot leaves room for the phone that confirm_pairing appends right after this
    // copy.
    kept.reserve(phones.size() + 1);
    for (const Phone& phone : phones) {
        if (phone.id != id) {
            kept.push_back(phone);
        }
    }
    return kept;
}

}  // namespace

std::string PairError::text() const {
    switch (kind) {
    case Kind::NoOffer:
        return "电脑上没有在等配对，请在电脑上重新点「显示配对二维码」";
    case Kind::Expired:
        return "配对码过期了，请在电脑上重新显示二维码";
    case Kind::WrongSecret:
        return "配对码不对";
    case Kind::Save:
        return fmt::format("电脑存不下配对结果：{}", cause);
    }
    // Reached only by a Kind value outside the four enumerators.
    return "配对码不对";
}

namespace detail {

Result<> write_pretty_atomic(const fs::path& path, const std::string& pretty) {
    // The folder holds the phones' token digests: a folder made here is the owner's alone.
    // One that exists is left as it is; it may be shared and is not ours to tighten.
    if (path.has_parent_path()) {
        std::error_code ec;
        // A path that exists but is no directory, or a failing check, counts as absent;
        // create_private_dir then decides and reports.
        const bool exists = fs::is_directory(path.parent_path(), ec);
        if (!exists) {
            if (auto made = create_private_dir(path.parent_path()); !made) {
                return made;
            }
        }
    }
    fs::path temp = path;
    // For example, "phones.json" becomes "phones.json.tmp", and a path with no extension such as
    // "phones" also becomes "phones.json.tmp".
    temp.replace_extension("json.tmp");
    return write_file_atomic(path, pretty, temp, owner_only);
}

}  // namespace detail

Result<PhoneRegistry> load_registry(const fs::path& path) {
    auto bytes = read_whole_file(path);
    if (!bytes) {
        // Only a missing file starts over; any other read error is returned, so a file that cannot
        // be read is never replaced by one with a fresh id.
        if (bytes.error() != std::errc::no_such_file_or_directory) {
            return fail("配对文件读不了（{}）：{}", path.string(), error_text(bytes.error()));
        }
        // Six random bytes give a 12-character lowercase hex PC id, and the file is written before
        // the registry is returned, so the same id is read back after a restart.
        std::array<std::uint8_t, 6> id{};
        random_fill(id);
        PhoneRegistry made{path, hex_lower(id), {}, std::nullopt};
        if (auto written = save_registry(made, made.phones); !written) {
            return std::unexpected(std::move(written.error()));
        }
        return made;
    }
    auto stored = json::read_record<Stored>(*bytes);
    if (!stored) {
        return fail("配对文件读不懂（{}）：{}", path.string(), stored.error());
    }
    return PhoneRegistry{path, std::move(stored->pc_id), std::move(stored->phones), std::nullopt};
}

Result<> save_registry(const PhoneRegistry& registry, const std::vector<Phone>& phones) {
    return write_json_atomic(registry.path, Stored{registry.pc_id, phones});
}

std::string new_offer(PhoneRegistry& registry, std::chrono::steady_clock::time_point now) {
    std::string secret = random_token(16);
    registry.offer = PendingOffer{now + offer_lifetime, sha256(secret), 0};
    return secret;
}

std::expected<std::string, PairError> confirm_pairing(PhoneRegistry& registry, std::string_view secret,
                                                      std::string_view phone_id, std::string_view phone_name,
                                                      std::chrono::steady_clock::time_point now) {
    if (!registry.offer) {
        return std::unexpected(PairError::no_offer());
    }
    // Expiry is checked before the secret, so an expired offer is dropped even when the right
    // secret arrives.
    if (now >= registry.offer->expires_at) {
        registry.offer.reset();
        return std::unexpected(PairError::expired());
    }
    const Sha256 presented = sha256(secret);
    if (!constant_time_equal(presented, registry.offer->secret_sha256)) {
        // Limits guessing: the secret is short enough to be read off a screen.
        if (++registry.offer->failed_attempts >= max_failed_attempts) {
            registry.offer.reset();
        }
        return std::unexpected(PairError::wrong_secret());
    }
    // Used up now, whether or not the pairing is stored: a secret that was seen once is
    // never good again.
    registry.offer.reset();

    const std::string token = random_token(32);
    // Pairing an id again replaces its old record, so the old token stops matching once the save
    // succeeds.
    std::vector<Phone> phones = without(registry.phones, phone_id);
    phones.push_back(Phone{std::string(phone_id), std::string(phone_name), sha256_hex(token), unix_seconds_now()});
    // On a failed save the offer is already gone and registry.phones is unchanged, so the phone
    // has to start a new pairing.
    if (auto saved = save_registry(registry, phones); !saved) {
        return std::unexpected(PairError::save(std::move(saved.error())));
    }
    registry.phones = std::move(phones);
    return token;
}

Result<bool> remove_phone(PhoneRegistry& registry, std::string_view id) {
    std::vector<Phone> phones = without(registry.phones, id);
    // An unchanged size means no record had the id, and nothing is written.
    if (phones.size() == registry.phones.size()) {
        return false;
    }
    if (auto saved = save_registry(registry, phones); !saved) {
        return std::unexpected(std::move(saved.error()));
    }
    registry.phones = std::move(phones);
    return true;
}

std::optional<std::string> verify_token(const PhoneRegistry& registry, std::string_view token) {
    return phone_with_token_digest(registry, sha256_hex(token));
}

std::optional<std::string> phone_with_token_digest(const PhoneRegistry& registry, std::string_view digest) {
    // Every phone is compared, with no early exit, so the time taken does not tell whether or
    // where a token matched; the last match wins.
    const std::string* match = nullptr;
    for (const Phone& phone : registry.phones) {
        const bool same = constant_time_equal(phone.token_sha256, digest);
        match = same ? &phone.id : match;
    }
    if (match == nullptr) {
        return std::nullopt;
    }
    return *match;
}

}  // namespace mirelo::edge
