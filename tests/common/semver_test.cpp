/*
 * Tests parse_semver against accepted and refused version strings. Each accepted string must yield
 * the expected fields and print back unchanged through to_string, which shows nothing is
 * normalised. Each refused string must produce exactly the listed error text, naming the part
 * being parsed. SemVer initializers list major, minor, patch, pre-release and build metadata, in
 * that order.
 */
#include "common/semver.hpp"

#include <gtest/gtest.h>

namespace mirelo {
namespace {

struct Good {
    std::string_view text;
    SemVer expected;
};

TEST(SemVer, AcceptsTheGrammarAndWritesTheSameTextBack) {
    // The last case is 18446744073709551615, the largest 64-bit unsigned value; the refused cases
    // check that one more is rejected. In "1.2.3----RC-SNAPSHOT…" only the first hyphen separates,
    // so the pre-release keeps three leading hyphens.
    const Good cases[] = {
        {"0.3.0", {0, 3, 0, "", ""}},
        {"0.0.0", {0, 0, 0, "", ""}},
        {"10.20.30", {10, 20, 30, "", ""}},
        {"1.0.0-alpha", {1, 0, 0, "alpha", ""}},
        {"1.0.0-alpha.1", {1, 0, 0, "alpha.1", ""}},
        {"1.0.0-0.3.7", {1, 0, 0, "0.3.7", ""}},
        {"1.0.0-x.7.z.92", {1, 0, 0, "x.7.z.92", ""}},
        {"1.0.0-x-y-z.--", {1, 0, 0, "x-y-z.--", ""}},
        {"1.0.0-0a.00a", {1, 0, 0, "0a.00a", ""}},  // leading zeros are fine when not numeric
        {"1.0.0+20130313144700", {1, 0, 0, "", "20130313144700"}},
        {"1.0.0+001.0007", {1, 0, 0, "", "001.0007"}},  // build metadata may keep leading zeros
        {"1.0.0-beta+exp.sha.5114f85", {1, 0, 0, "beta", "exp.sha.5114f85"}},
        {"1.0.0-rc.1+build-1.2", {1, 0, 0, "rc.1", "build-1.2"}},
        {"1.2.3----RC-SNAPSHOT.12.9.1--.12+788", {1, 2, 3, "---RC-SNAPSHOT.12.9.1--.12", "788"}},
        {"18446744073709551615.0.0", {18446744073709551615ULL, 0, 0, "", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = parse_semver(c.text);
        // has_value is asserted first, so a wrongly refused case prints its error and stops before
        // being dereferenced.
        ASSERT_TRUE(parsed.has_value()) << parsed.error();
        EXPECT_EQ(*parsed, c.expected);
        EXPECT_EQ(parsed->to_string(), c.text);
    }
}

struct Bad {
    std::string_view text;
    std::string_view error;
};

TEST(SemVer, RefusesEverythingOutsideTheGrammarWithAReason) {
    // Errors say where input ended early and what was expected there. A leading zero is refused
    // only in an all-digit pre-release identifier, not in "0a" or in build metadata. A non-ASCII
    // byte is reported in hex, as the first byte it meets.
    const Bad cases[] = {
        {"", "empty string, expected a semver version"},
        {"v1.2.3", "unexpected character 'v' while parsing major version number"},
        {" 1.2.3", "unexpected character ' ' while parsing major version number"},
        {"1", "unexpected end of input after major version number, expected '.'"},
        {"1.2", "unexpected end of input after minor version number, expected '.'"},
        {"1.2.", "unexpected end of input while parsing patch version number"},
        {"1..3", "unexpected character '.' while parsing minor version number"},
        {"1.2.3.4", "unexpected character '.' after patch version number"},
        {"1.2.3 ", "unexpected character ' ' after patch version number"},
        {"1,2.3", "unexpected character ',' after major version number, expected '.'"},
        {"01.2.3", "invalid leading zero in major version number"},
        {"1.02.3", "invalid leading zero in minor version number"},
        {"1.2.00", "invalid leading zero in patch version number"},
        {"18446744073709551616.0.0",
         "value of major version number exceeds 18446744073709551615"},
        {"1.99999999999999999999.0",
         "value of minor version number exceeds 18446744073709551615"},
        {"1.2.3-", "empty identifier segment in pre-release identifier"},
        {"1.2.3-a..b", "empty identifier segment in pre-release identifier"},
        {"1.2.3-a.", "empty identifier segment in pre-release identifier"},
        {"1.2.3-01", "invalid leading zero in pre-release identifier"},
        {"1.2.3-rc.00", "invalid leading zero in pre-release identifier"},
        {"1.2.3-a_b", "unexpected character '_' in pre-release identifier"},
        {"1.2.3-\xe5\xb2\x9a", "unexpected character byte 0xE5 in pre-release identifier"},
        {"1.2.3+", "empty identifier segment in build metadata"},
        {"1.2.3-a+", "empty identifier segment in build metadata"},
        {"1.2.3+a..b", "empty identifier segment in build metadata"},
        {"1.2.3+a+b", "unexpected character '+' in build metadata"},
        {"1.2.3+a b", "unexpected character ' ' in build metadata"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = parse_semver(c.text);
        // An unexpected success prints the parsed version, so the failure shows what was accepted.
        ASSERT_FALSE(parsed.has_value()) << parsed->to_string();
        EXPECT_EQ(parsed.error(), c.error);
    }
}

}  // namespace
}  // namespace mirelo
