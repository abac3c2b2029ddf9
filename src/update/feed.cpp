/*
 * Reads a release document from the update feed and orders versions. read_feed parses the body
 * into the project's JSON tree and walks the root with read_fields, which sends each known key to
 * its reader and leaves unknown keys alone. The raw strings are then turned into a SemVer, a
 * checked RFC 3339 date, and either a platform map or one top-level package. choose_package takes
 * the first caller key found in that map, and compare_versions ranks two SemVers by core numbers,
 * pre-release and build metadata.
 */
#include "update/feed.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <new>
#include <tuple>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "common/json_record.hpp"

namespace mirelo::update {
namespace {

// ---------------------------------------------------------------------------------------------
// RFC 3339 date-time (section 5.6): full-date "T" full-time, with an optional fraction of a
// second and either "Z" or a numeric offset. Lower-case "t" and "z" are allowed there too.

class DateReader {
public:
    explicit DateReader(std::string_view text) : text_(text) {}

    // Reads left to right with one cursor, pos_; digits and literal set error_ and return false,
    // and the caller passes error_ on. Ranges are checked as soon as a part is read, so 2023-02-29
    // fails on the day before the time is looked at.
    Result<void> read() {
        unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
        if (!digits(4, "year", year) || !literal('-', "month") || !digits(2, "month", month) ||
            !literal('-', "day") || !digits(2, "day", day)) {
            return fail(std::move(error_));
        }
        if (month < 1 || month > 12) {
            return fail("the `month` component is out of range");
        }
        if (day < 1 || day > days_in(year, month)) {
            return fail("the `day` component is out of range");
        }
        if (at_end() || (text_[pos_] != 'T' && text_[pos_] != 't')) {
            return fail("expected the separator `T` after the date");
        }
        ++pos_;
        if (!digits(2, "hour", hour) || !literal(':', "minute") || !digits(2, "minute", minute) ||
            !literal(':', "second") || !digits(2, "second", second)) {
            return fail(std::move(error_));
        }
        if (hour > 23) {
            return fail("the `hour` component is out of range");
        }
        if (minute > 59) {
            return fail("the `minute` component is out of range");
        }
        // 60 is let through here for a leap second; the offset check at the end decides whether it
        // stands.
        if (second > 60) {
            return fail("the `second` component is out of range");
        }
        // Any number of fraction digits is accepted and none is kept; a dot with no digit after it
        // fails.
        if (!at_end() && text_[pos_] == '.') {
            ++pos_;
            const std::size_t first = pos_;
            while (!at_end() && is_digit(text_[pos_])) {
                ++pos_;
            }
            if (pos_ == first) {
                return fail("the `subsecond` component could not be parsed");
            }
        }
        if (at_end()) {
            return fail("the `offset` component is missing");
        }
        int offset_minutes = 0;
        if (text_[pos_] == 'Z' || text_[pos_] == 'z') {
            ++pos_;
        } else if (text_[pos_] == '+' || text_[pos_] == '-') {
            const bool negative = text_[pos_] == '-';
            ++pos_;
            unsigned offset_hour = 0, offset_minute = 0;
            if (!digits(2, "offset hour", offset_hour) || !literal(':', "offset minute") ||
                !digits(2, "offset minute", offset_minute)) {
                return fail(std::move(error_));
            }
            if (offset_hour > 23) {
                return fail("the `offset hour` component is out of range");
            }
            if (offset_minute > 59) {
                return fail("the `offset minute` component is out of range");
            }
            // Minutes east of UTC: -08:00 gives -480.
            offset_minutes = static_cast<int>(offset_hour * 60 + offset_minute) * (negative ? -1 : 1);
        } else {
            return fail("the `offset` component could not be parsed");
        }
        if (!at_end()) {
            return fail("unexpected trailing characters");
        }
        // A leap second is only ever inserted at the last minute of a UTC day.
        if (second == 60) {
            // Local minute of the day minus the offset, wrapped into 0..1439: 15:59:60-08:00 gives
            // (959 + 480 + 1440) % 1440 = 1439, the last UTC minute, and passes; 23:59:60+01:00
            // gives 1379 and fails. Adding 1440 first keeps the sum positive even for +23:59.
            const int utc = (static_cast<int>(hour * 60 + minute) - offset_minutes + 24 * 60) % (24 * 60);
            if (utc != 23 * 60 + 59) {
                return fail("the `second` component is out of range");
            }
        }
        return {};
    }

private:
    static bool is_digit(char c) { return c >= '0' && c <= '9'; }

    static unsigned days_in(unsigned year, unsigned month) {
        static constexpr std::array<unsigned, 12> days{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        // Gregorian leap rule: 2000 is a leap year, 1900 is not.
        const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
        return month == 2 && leap ? 29 : days[month - 1];
    }

    bool at_end() const { return pos_ >= text_.size(); }

    // Exactly count digits, built in base 10: "0905" with count 4 gives 905. On a non-digit pos_
    // stays on it, and error_ names the component.
    bool digits(std::size_t count, std::string_view component, unsigned& out) {
        out = 0;
        for (std::size_t n = 0; n < count; ++n, ++pos_) {
            if (at_end() || !is_digit(text_[pos_])) {
                error_ = fmt::format("the `{}` component could not be parsed", component);
                return false;
            }
            out = out * 10 + static_cast<unsigned>(text_[pos_] - '0');
        }
        return true;
    }

    // On a mismatch error_ names the component that was to follow, as in "expected `-` before the
    // `month` component".
    bool literal(char expected, std::string_view next_component) {
        if (at_end() || text_[pos_] != expected) {
            error_ = fmt::format("expected `{}` before the `{}` component", expected, next_component);
            return false;
        }
        ++pos_;
        return true;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    std::string error_;
};

// Only validates; the caller keeps the text as it was written.
Result<void> check_rfc3339(std::string_view text) { return DateReader(text).read(); }

// ---------------------------------------------------------------------------------------------
// The document, walked by hand over the project's JSON tree: the record reader cannot express
// "name" standing in for "version" nor a map of platforms, but its messages and positions are
// the ones every other JSON fault of the program reports.

using json::detail::Kind;
using json::detail::Tree;
using json::detail::Walk;

// A string or null; absent stays absent.
bool read_optional_string(Walk& walk, std::uint32_t i, std::optional<std::string>& out) {
    // Null resets out, so an explicit null reads like an absent field.
    if (walk.node(i).kind == Kind::null) {
        out.reset();
        return true;
    }
    return walk.read(i, out.emplace());
}

// A package address is fetched as it stands, so one that could never be fetched (another
// scheme, a relative reference, no host) is a fault of the document, found while it is read,
// rather than a download that fails after the release was offered.
bool read_package_url(Walk& walk, std::uint32_t i, std::string& out) {
    if (!walk.read(i, out)) {
        return false;
    }
    // An ftp address fails on its scheme, a bare path on being relative, and https with an empty
    // authority on its host. invalid_value is called only when the check fails, through the
    // short-circuit.
    const auto url = boost::urls::parse_absolute_uri(out);
    const bool fetchable = url && (url->scheme_id() == boost::urls::scheme::http ||
                                   url->scheme_id() == boost::urls::scheme::https) &&
                           url->has_authority() && !url->encoded_host().empty();
    return fetchable || walk.invalid_value(i, "an absolute http(s) URL");
}

// A non-object fails with the record type's message. Other keys are skipped, url and signature may
// each appear once and both must be present; url goes through read_package_url, signature is read
// as a plain string.
bool read_package(Walk& walk, std::uint32_t object, FeedPackage& out) {
    if (walk.node(object).kind != Kind::object) {
        return walk.invalid_record_type(object, "FeedPackage");
    }
    bool seen_url = false;
    bool seen_signature = false;
    const std::uint32_t members = walk.node(object).extent.count;
    std::uint32_t key = object + 1;
    // Each key's value sits at key + 1, and the loop reaches the next key through walk.after on
    // that value.
    for (std::uint32_t m = 0; m < members; ++m, key = walk.after(key + 1)) {
        const std::string_view name = walk.text(key);
        bool* seen = name == "url" ? &seen_url : name == "signature" ? &seen_signature : nullptr;
        if (seen == nullptr) {
            continue;
        }
        if (*seen) {
            return walk.duplicate_field(key);
        }
        *seen = true;
        if (!(name == "url" ? read_package_url(walk, key + 1, out.url) : walk.read(key + 1, out.signature))) {
            return false;
        }
    }
    if (!seen_url) {
        return walk.missing_field("url", object);
    }
    if (!seen_signature) {
        return walk.missing_field("signature", object);
    }
    return true;
}

// A null map reads as absent, which sends read_feed to the top-level url and signature instead;
// any other non-object fails. Entries keep the document's order.
bool read_platforms(Walk& walk, std::uint32_t object,
                    std::optional<std::vector<std::pair<std::string, FeedPackage>>>& out) {
    if (walk.node(object).kind == Kind::null) {
        out.reset();
        return true;
    }
    if (walk.node(object).kind != Kind::object) {
        return walk.invalid_type(object, "a map");
    }
    auto& entries = out.emplace();
    const std::uint32_t members = walk.node(object).extent.count;
    std::uint32_t key = object + 1;
    for (std::uint32_t m = 0; m < members; ++m, key = walk.after(key + 1)) {
        const std::string_view name = walk.text(key);
        // Two packages under one platform key leave no honest choice between them.
        if (std::ranges::any_of(entries, [&](const auto& entry) { return entry.first == name; })) {
            return walk.duplicate_field(key);
        }
        FeedPackage package;
        if (!read_package(walk, key + 1, package)) {
            return false;
        }
        entries.emplace_back(std::string(name), std::move(package));
    }
    return true;
}

// The fields as the document holds them, before the version and the date are read.
struct FeedFields {
    std::optional<std::string> version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::optional<std::vector<std::pair<std::string, FeedPackage>>> platforms;
    std::optional<std::string> url;
    std::optional<std::string> signature;
};

// Indexes the seen array in read_fields, and count sizes that array without ever being a slot. A
// new key needs an entry here, in slot_of and in the switch below.
enum class Slot : std::size_t { version, notes, pub_date, platforms, url, signature, count };

// No slot means a key the reader ignores.
std::optional<Slot> slot_of(std::string_view key) {
    // "name" is the older spelling of "version"; a document with both names the version twice.
    if (key == "version" || key == "name") return Slot::version;
    if (key == "notes") return Slot::notes;
    if (key == "pub_date") return Slot::pub_date;
    if (key == "platforms") return Slot::platforms;
    if (key == "url") return Slot::url;
    if (key == "signature") return Slot::signature;
    return std::nullopt;
}

bool read_fields(Walk& walk, FeedFields& out) {
    constexpr std::uint32_t root = 0;
    if (walk.node(root).kind != Kind::object) {
        return walk.invalid_record_type(root, "FeedRelease");
    }
    // One flag per slot, so "name" and "version" together count as a duplicate, as does any
    // repeated known key.
    std::array<bool, static_cast<std::size_t>(Slot::count)> seen{};
    std::uint32_t url_node = 0;
    const std::uint32_t members = walk.node(root).extent.count;
    std::uint32_t key = root + 1;
    for (std::uint32_t m = 0; m < members; ++m, key = walk.after(key + 1)) {
        const auto slot = slot_of(walk.text(key));
        if (!slot) {
            continue;
        }
        bool& was_seen = seen[static_cast<std::size_t>(*slot)];
        if (was_seen) {
            return walk.duplicate_field(key);
        }
        was_seen = true;
        const std::uint32_t value = key + 1;
        bool ok = false;
        switch (*slot) {
        case Slot::version:
            // Any string is taken here; read_feed_version parses it after the walk.
            ok = walk.read(value, out.version.emplace());
            break;
        case Slot::notes:
            ok = read_optional_string(walk, value, out.notes);
            break;
        case Slot::pub_date:
            ok = read_optional_string(walk, value, out.pub_date);
            break;
        case Slot::platforms:
            ok = read_platforms(walk, value, out.platforms);
            break;
        case Slot::url:
            // Checked once it is known to be used: with "platforms" it is ignored.
            url_node = value;
            ok = read_optional_string(walk, value, out.url);
            break;
        case Slot::signature:
            ok = read_optional_string(walk, value, out.signature);
            break;
        case Slot::count:
            break;
        }
        if (!ok) {
            return false;
        }
    }
    // The url check runs only when no platforms map was read and url is a string rather than null.
    if (!out.version) {
        return walk.missing_field("version", root);
    }
    if (!out.platforms && out.url) {
        return read_package_url(walk, url_node, *out.url);
    }
    return true;
}

// Numeric identifiers compare by value whatever their length, and build metadata may carry
// leading zeros, so "01" and "1" are equal in value; the one written longer then ranks higher,
// which keeps the order strict: only identical texts compare equal.
std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
    // An empty identifier counts as numeric, since all_of over nothing holds, and it ranks below
    // "0".
    const auto numeric = [](std::string_view id) {
        return std::ranges::all_of(id, [](char c) { return c >= '0' && c <= '9'; });
    };
    const bool a_numeric = numeric(a);
    const bool b_numeric = numeric(b);
    if (a_numeric && b_numeric) {
        // Leading zeros are skipped, and an all-zero text leaves an empty value, so "0" and "00"
        // differ only by length. "9" ranks below "10" because a shorter value is a smaller number.
        const std::string_view a_value = a.substr(std::min(a.find_first_not_of('0'), a.size()));
        const std::string_view b_value = b.substr(std::min(b.find_first_not_of('0'), b.size()));
        if (const auto by_length = a_value.size() <=> b_value.size(); by_length != 0) {
            return by_length;
        }
        if (const auto by_digits = a_value.compare(b_value) <=> 0; by_digits != 0) {
            return by_digits;
        }
        return a.size() <=> b.size();
    }
    if (a_numeric != b_numeric) {
        // Numeric identifiers rank below alphanumeric ones: "1" < "alpha".
        return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    return a.compare(b) <=> 0;  // ASCII order
}

// Dot-separated identifiers one by one; when the shared ones are equal the longer list wins.
std::strong_ordering compare_identifiers(std::string_view a, std::string_view b) {
    // For example, "alpha.1" against "alpha" ties on "alpha", then only b has run out, so a ranks
    // higher; "1.2" against "1.10" is decided by 2 < 10.
    while (true) {
        const std::size_t a_dot = a.find('.');
        const std::size_t b_dot = b.find('.');
        if (const auto order = compare_identifier(a.substr(0, a_dot), b.substr(0, b_dot)); order != 0) {
            return order;
        }
        if (a_dot == std::string_view::npos || b_dot == std::string_view::npos) {
            // true <=> false is greater, so the side with identifiers left ranks higher; both out
            // gives equal.
            return (a_dot != std::string_view::npos) <=> (b_dot != std::string_view::npos);
        }
        a.remove_prefix(a_dot + 1);
        b.remove_prefix(b_dot + 1);
    }
}

}  // namespace

// Parse and walk errors come from the JSON layer, and an allocation failure in either becomes an
// error rather than an exception. The values are then checked in order: version, pub_date, then
// the package fields.
Result<FeedRelease> read_feed(std::string_view body) {
    FeedFields fields;
    try {
        Tree tree;
        if (auto problem = json::detail::parse_tree(body, tree)) {
            return fail(std::move(problem->message));
        }
        Walk walk(tree);
        if (!read_fields(walk, fields)) {
            return fail(std::move(walk).message());
        }
    } catch (const std::bad_alloc&) {
        return fail("out of memory at line 1 column 0");
    }

    FeedRelease release;
    auto version = read_feed_version(*fields.version);
    if (!version) {
        return fail(std::move(version.error()));
    }
    release.version = std::move(*version);
    release.notes = std::move(fields.notes);
    if (fields.pub_date) {
        if (auto checked = check_rfc3339(*fields.pub_date); !checked) {
            return fail("invalid value for `pub_date`: {}", checked.error());
        }
        release.pub_date = std::move(fields.pub_date);
    }
    // A platforms map wins, and the top-level url and signature are dropped unchecked. Without a
    // map both must be present, and a null one counts as missing.
    if (fields.platforms) {
        release.platforms = std::move(fields.platforms);
        return release;
    }
    if (!fields.url) {
        return fail("the `url` field was not set on the updater response");
    }
    if (!fields.signature) {
        return fail("the `signature` field was not set on the updater response");
    }
    release.package = FeedPackage{std::move(*fields.url), std::move(*fields.signature)};
    return release;
}

// keys are in order of preference: the first key that names an entry wins, whatever the entry's
// place in the document. A release without a map returns its single package for any keys.
Result<FeedPackage> choose_package(const FeedRelease& release, std::span<const std::string_view> keys) {
    if (!release.platforms) {
        if (!release.package) {
            // read_feed never makes such a release; a hand-built one gets the reader's text.
            return fail("the `url` field was not set on the updater response");
        }
        return *release.package;
    }
    for (const std::string_view key : keys) {
        for (const auto& [name, package] : *release.platforms) {
            if (name == key) {
                return package;
            }
        }
    }
    // Lists the keys tried, each quoted and comma-separated: keys a and b give "a", "b". With no
    // keys the list is empty.
    std::string tried;
    for (const std::string_view key : keys) {
        tried.append(tried.empty() ? "" : ", ").append("\"").append(key).append("\"");
    }
    return fail("None of the fallback platforms `[{}]` were found in the response `platforms` object", tried);
}

// Core numbers first, so 1.2.0 > 1.1.9 whatever the suffixes.
std::strong_ordering compare_versions(const SemVer& a, const SemVer& b) {
    if (const auto order = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch);
        order != 0) {
        return order;
    }
    // A release ranks above its own pre-releases.
    if (a.pre.empty() != b.pre.empty()) {
        // So 1.0.0 ranks above 1.0.0-rc.1.
        return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    }
    if (!a.pre.empty()) {
        if (const auto order = compare_identifiers(a.pre, b.pre); order != 0) {
            return order;
        }
    }
    // No build metadata ranks lowest, so a rebuild of the same version still counts as newer.
    if (a.build.empty() || b.build.empty()) {
        // With both empty, false <=> false gives equal, so the same version is not offered again.
        return !a.build.empty() <=> !b.build.empty();
    }
    // With both present they compare like pre-release identifiers, so +2 < +10 and +01 > +1.
    return compare_identifiers(a.build, b.build);
}

// Every leading v is dropped: "v1.2.3" and "vv1.2.3" both read as 1.2.3, and a text made only of
// v's reaches parse_semver empty.
Result<SemVer> read_feed_version(std::string_view text) {
    const std::size_t first = text.find_first_not_of('v');
    return parse_semver(first == std::string_view::npos ? std::string_view{} : text.substr(first));
}

}  // namespace mirelo::update
