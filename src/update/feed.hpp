#pragma once
// The release feed's document and the choice of this platform's package in it, and the
// precedence of semantic versions by which an offered release is judged newer. The error texts
// are the update facility's own, in English, as they reach the page and the log.

#include <compare>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "common/semver.hpp"

namespace mirelo::update {

// A package of the feed: its address and the standard base64 of its minisign signature file.
struct FeedPackage {
    std::string url;
    std::string signature;
};

// What the feed offers.
struct FeedRelease {
    SemVer version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;  // as written, once it has read as RFC 3339
    // With "platforms": its entries in document order. Without: the top-level package.
    std::optional<std::vector<std::pair<std::string, FeedPackage>>> platforms;
    std::optional<FeedPackage> package;
};

// Reads the body of a 2xx feed answer. A key given twice is refused ("duplicate field"), and so
// are "version" beside "name" and one platform key twice, since either copy could be the one
// meant; unknown keys are skipped, repeated or not. JSON faults carry their line and column.
// Errors: the JSON reader's message, the semantic-version reader's message, "invalid value for
// `pub_date`: {}", "the `url` field was not set on the updater response", "the `signature`
// field was not set on the updater response".
Result<FeedRelease> read_feed(std::string_view body);

// The package for the platform keys, asked for in order; without "platforms" the top-level
// one whatever the keys. Error: "None of the fallback platforms `{}` were found in the
// response `platforms` object" with the keys tried as ["a", "b"].
Result<FeedPackage> choose_package(const FeedRelease& release, std::span<const std::string_view> keys);

// Semantic-version precedence, with the build metadata as the last tie-breaker (none ranks
// lowest; identifiers compared one by one like pre-release identifiers).
std::strong_ordering compare_versions(const SemVer& a, const SemVer& b);

// A version as the feed or a signature's trusted comment writes it: leading "v" characters
// dropped, then read strictly.
Result<SemVer> read_feed_version(std::string_view text);

}  // namespace mirelo::update
