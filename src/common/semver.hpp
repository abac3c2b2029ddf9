#pragma once
// Semantic versions (semver.org 2.0.0) as the configuration and the update check read them.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace mirelo {

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre;    // pre-release identifiers without the "-", empty when none
    std::string build;  // build metadata without the "+", empty when none

    // "major.minor.patch[-pre][+build]"
    std::string to_string() const;
    bool operator==(const SemVer&) const = default;
};

// Strict semver 2.0.0: no leading "v", no leading zeros in numeric parts, no empty
// identifiers. The error text is English, as the update facility's are.
Result<SemVer> parse_semver(std::string_view text);

}  // namespace mirelo
