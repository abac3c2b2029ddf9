/*
 * Checks the update-feed reader and version ordering through their public functions, using tables
 * of cases run in loops under SCOPED_TRACE. read_feed turns a JSON body into a release, or an
 * error string that tests compare word for word. choose_package then picks a package for an
 * ordered list of platform keys. Separate tables pin pub_date checking, the precedence used by
 * compare_versions, and read_feed_version's leading-v rule. Every case in a table runs even when
 * an earlier EXPECT fails, but a failed ASSERT ends the whole test.
 */
#include "update/feed.hpp"

#include <array>
#include <compare>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace mirelo::update {
namespace {

// The keys in the order choose_package tries them: the installer-specific key first, then the
// plain one.
constexpr std::array<std::string_view, 2> nsis_keys{"windows-x86_64-nsis", "windows-x86_64"};

// Records a parse failure as a test failure but still returns a default SemVer, so the comparison
// loops keep running.
SemVer version(std::string_view text) {
    auto parsed = parse_semver(text);
    EXPECT_TRUE(parsed.has_value()) << text << ": " << parsed.error();
    return parsed.value_or(SemVer{});
}

// ---------------------------------------------------------------------------------------------
// Documents that read

struct GoodFeed {
    std::string_view name;
    std::string_view body;
    std::string_view version;  // as the release holds it, written back
    // std::nullopt when the field is absent or null in the document.
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::string_view chosen_url;  // for the two platform keys
    std::string_view chosen_signature;
};

// The cases show these rules. name stands in for version, and any number of leading v's is dropped
// while build metadata is kept. JSON null counts as absent. The nsis key wins whatever the
// document order. Once platforms is present, a top-level url is not checked as a URL. Unknown keys
// are skipped even when repeated, and plain http is accepted.
TEST(Feed, ReadsDocumentsAndChoosesThePackage) {
    const GoodFeed cases[] = {
        {"version and one platform",
         R"({"version":"0.4.0","notes":"修复","pub_date":"2026-01-02T03:04:05Z",
             "platforms":{"windows-x86_64":{"url":"https://u/a.exe","signature":"c2ln"}}})",
         "0.4.0", "修复", "2026-01-02T03:04:05Z", "https://u/a.exe", "c2ln"},
        {"name in place of version", R"({"name":"0.4.0","url":"https://u/p","signature":"s"})", "0.4.0",
         std::nullopt, std::nullopt, "https://u/p", "s"},
        {"leading v", R"({"version":"v0.4.0","url":"https://u/p","signature":"s"})", "0.4.0", std::nullopt,
         std::nullopt, "https://u/p", "s"},
        {"every leading v", R"({"version":"vv1.0.0-rc.1+b.7","url":"https://u/p","signature":"s"})",
         "1.0.0-rc.1+b.7", std::nullopt, std::nullopt, "https://u/p", "s"},
        {"nulls",
         R"({"version":"0.4.0","notes":null,"pub_date":null,"platforms":null,"url":"https://u/p","signature":"s"})",
         "0.4.0", std::nullopt, std::nullopt, "https://u/p", "s"},
        {"both keys: nsis first, whatever the document order",
         R"({"version":"0.4.0","platforms":{"windows-x86_64":{"url":"https://u/plain","signature":"p"},
             "windows-x86_64-nsis":{"url":"https://u/nsis","signature":"n"}}})",
         "0.4.0", std::nullopt, std::nullopt, "https://u/nsis", "n"},
        {"platforms win over a top-level package, unknown keys skipped",
         R"({"version":"0.4.0","url":"not a url","signature":"t","extra":[1,{"x":2}],"extra":3,
             "platforms":{"linux-x86_64":{"url":"https://u/l","signature":"l"},
                          "windows-x86_64":{"url":"https://u/w","signature":"w","size":12}}})",
         "0.4.0", std::nullopt, std::nullopt, "https://u/w", "w"},
        {"fractional seconds and an offset", R"({"version":"0.4.0","pub_date":"2026-02-28T23:59:59.123+08:00",
             "url":"http://u/p","signature":"s"})",
         "0.4.0", std::nullopt, "2026-02-28T23:59:59.123+08:00", "http://u/p", "s"},
    };
    // SCOPED_TRACE adds the case name to every failure inside this iteration.
    for (const GoodFeed& c : cases) {
        SCOPED_TRACE(c.name);
        const auto release = read_feed(c.body);
        // An ASSERT returns from the whole test, so a document that fails to read also skips the
        // cases after it.
        ASSERT_TRUE(release.has_value()) << release.error();
        EXPECT_EQ(release->version.to_string(), c.version);
        EXPECT_EQ(release->notes, c.notes);
        EXPECT_EQ(release->pub_date, c.pub_date);
        // Chosen from the release just read, with the same two keys for every case.
        const auto package = choose_package(*release, nsis_keys);
        ASSERT_TRUE(package.has_value()) << package.error();
        EXPECT_EQ(package->url, c.chosen_url);
        EXPECT_EQ(package->signature, c.chosen_signature);
    }
}

// Platforms come back as a sequence of key and package pairs in document order, "b" before "a".
// Inside an entry, the field order does not matter. A top-level package next to platforms is
// dropped entirely.
TEST(Feed, KeepsPlatformEntriesInDocumentOrderAndIgnoresTheTopLevelPackage) {
    const auto release = read_feed(R"({"version":"1.0.0","url":"https://u/top","signature":"t",
        "platforms":{"b":{"url":"https://u/b","signature":"sb"},"a":{"signature":"sa","url":"https://u/a"}}})");
    ASSERT_TRUE(release.has_value()) << release.error();
    EXPECT_FALSE(release->package.has_value());
    ASSERT_TRUE(release->platforms.has_value());
    ASSERT_EQ(release->platforms->size(), 2u);
    EXPECT_EQ((*release->platforms)[0].first, "b");
    EXPECT_EQ((*release->platforms)[1].first, "a");
    EXPECT_EQ((*release->platforms)[1].second.url, "https://u/a");
    EXPECT_EQ((*release->platforms)[1].second.signature, "sa");
}

TEST(Feed, WithoutPlatformsTheTopLevelPackageServesEveryKey) {
    // Without a platforms object, the top-level url and signature make up the package.
    const auto release = read_feed(R"({"version":"1.0.0","url":"https://u/top","signature":"t"})");
    ASSERT_TRUE(release.has_value()) << release.error();
    const std::array<std::string_view, 1> other{"darwin-aarch64"};
    // A key absent from any map still gets the top-level package, because there is no map to look
    // it up in.
    const auto package = choose_package(*release, other);
    ASSERT_TRUE(package.has_value()) << package.error();
    EXPECT_EQ(package->url, "https://u/top");
    EXPECT_EQ(package->signature, "t");
}

// The error names the tried keys in order, as a bracketed list of quoted strings.
TEST(Feed, NamesTheKeysTriedWhenNoPlatformMatches) {
    const auto release = read_feed(R"({"version":"0.4.0","platforms":{
        "darwin-aarch64":{"url":"https://u/d","signature":"d"},
        "windows-i686":{"url":"https://u/i","signature":"i"}}})");
    ASSERT_TRUE(release.has_value()) << release.error();
    const auto both = choose_package(*release, nsis_keys);
    ASSERT_FALSE(both.has_value());
    EXPECT_EQ(both.error(),
              "None of the fallback platforms `[\"windows-x86_64-nsis\", \"windows-x86_64\"]` were found in the "
              "response `platforms` object");

    // A build without a known installer kind asks for the plain key alone.
    const std::array<std::string_view, 1> plain{"windows-x86_64"};
    // One key gives a one-element list in the same message.
    const auto one = choose_package(*release, plain);
    ASSERT_FALSE(one.has_value());
    EXPECT_EQ(one.error(),
              "None of the fallback platforms `[\"windows-x86_64\"]` were found in the response `platforms` object");

    // An empty platforms object reads even without a top-level url, yet matches no key; the
    // top-level package is not used as a fallback.
    const auto empty = read_feed(R"({"version":"0.4.0","platforms":{}})");
    ASSERT_TRUE(empty.has_value()) << empty.error();
    EXPECT_FALSE(choose_package(*empty, nsis_keys).has_value());
}

// ---------------------------------------------------------------------------------------------
// Documents that do not read

struct BadFeed {
    std::string_view name;
    std::string_view body;
    std::string_view error;
};

// Two kinds of message show here. Errors found while parsing carry a line and column: for a
// missing field, the column of the closing brace of the object that lacks it. In the first such
// case the inner object ends at column 66. Checks made after parsing carry no position: missing
// top-level url or signature, version syntax and pub_date.
TEST(Feed, RefusesFaultyDocumentsWithTheReadersMessages) {
    // A NUL byte is only an end when the view says so. The explicit length 62 keeps the bytes
    // after it: 52 characters of JSON, the NUL at column 53, then nine more. The reader stops at
    // the NUL.
    const BadFeed cases[] = {
        {"no platforms, no url", R"({"version":"0.4.0","signature":"s"})",
         "the `url` field was not set on the updater response"},
        {"platforms null, url null", R"({"version":"0.4.0","platforms":null,"url":null,"signature":"s"})",
         "the `url` field was not set on the updater response"},
        {"no platforms, no signature", R"({"version":"0.4.0","url":"https://u/p"})",
         "the `signature` field was not set on the updater response"},
        {"platform entry without url", R"({"version":"0.4.0","platforms":{"windows-x86_64":{"signature":"s"}}})",
         "missing field `url` at line 1 column 66"},
        {"platform entry without signature", R"({"version":"0.4.0","platforms":{"windows-x86_64":{"url":"http://u"}}})",
         "missing field `signature` at line 1 column 67"},
        {"platform entry not an object", R"({"version":"0.4.0","platforms":{"windows-x86_64":"https://u/p"}})",
         "invalid type: string \"https://u/p\", expected struct FeedPackage at line 1 column 62"},
        {"platforms not an object", R"({"version":"0.4.0","platforms":[]})",
         "invalid type: sequence, expected a map at line 1 column 33"},
        {"url of a wrong type", R"({"version":"0.4.0","platforms":{"windows-x86_64":{"url":5,"signature":"s"}}})",
         "invalid type: integer `5`, expected a string at line 1 column 57"},
        {"top-level url of a wrong type even with platforms", R"({"version":"0.4.0","platforms":{},"url":true})",
         "invalid type: boolean `true`, expected a string at line 1 column 44"},
        {"version of a wrong type", R"({"version":4,"url":"http://u","signature":"s"})",
         "invalid type: integer `4`, expected a string at line 1 column 12"},
        {"notes of a wrong type", R"({"version":"0.4.0","notes":["a"],"url":"http://u","signature":"s"})",
         "invalid type: sequence, expected a string at line 1 column 32"},
        {"no version", R"({"notes":"n","url":"http://u","signature":"s"})", "missing field `version` at line 1 column 46"},
        {"version and name", R"({"version":"0.4.0","name":"0.4.0","url":"http://u","signature":"s"})",
         "duplicate field `name` at line 1 column 25"},
        {"version twice", R"({"version":"0.4.0","version":"0.5.0","url":"http://u","signature":"s"})",
         "duplicate field `version` at line 1 column 28"},
        {"platform twice",
         R"({"version":"0.4.0","platforms":{"w":{"url":"http://a","signature":"a"},"w":{"url":"http://b","signature":"b"}}})",
         "duplicate field `w` at line 1 column 74"},
        {"version that does not read", R"({"version":"0.4","url":"http://u","signature":"s"})",
         "unexpected end of input after minor version number, expected '.'"},
        {"only v", R"({"version":"vvv","url":"http://u","signature":"s"})", "empty string, expected a semver version"},
        {"bad pub_date", R"({"version":"0.4.0","pub_date":"2026-13-02T03:04:05Z","url":"http://u","signature":"s"})",
         "invalid value for `pub_date`: the `month` component is out of range"},
        {"pub_date of a wrong type", R"({"version":"0.4.0","pub_date":20260102,"url":"http://u","signature":"s"})",
         "invalid type: integer `20260102`, expected a string at line 1 column 38"},
        {"platform url of another scheme",
         R"({"version":"0.4.0","platforms":{"windows-x86_64":{"url":"ftp://u/p","signature":"s"}}})",
         "invalid value: string \"ftp://u/p\", expected an absolute http(s) URL at line 1 column 67"},
        {"platform url relative", R"({"version":"0.4.0","platforms":{"windows-x86_64":{"url":"/p.tar.gz","signature":"s"}}})",
         "invalid value: string \"/p.tar.gz\", expected an absolute http(s) URL at line 1 column 67"},
        {"a NUL byte and more after the document",
         std::string_view("{\"version\":\"0.4.0\",\"url\":\"http://u\",\"signature\":\"s\"}\0garbage {", 62),
         "syntax error while parsing value - invalid literal; expected end of input at line 1 column 53"},
        {"platform url without a host", R"({"version":"0.4.0","platforms":{"w":{"url":"https:///p","signature":"s"}}})",
         "invalid value: string \"https:///p\", expected an absolute http(s) URL at line 1 column 55"},
        {"platform url not a URL", R"({"version":"0.4.0","platforms":{"w":{"url":"https://u/a b","signature":"s"}}})",
         "invalid value: string \"https://u/a b\", expected an absolute http(s) URL at line 1 column 58"},
        {"an unchosen platform's url is read too",
         R"({"version":"0.4.0","platforms":{"windows-x86_64":{"url":"https://u/p","signature":"s"},"x":{"url":"file:///p","signature":"s"}}})",
         "invalid value: string \"file:///p\", expected an absolute http(s) URL at line 1 column 109"},
        {"top-level url without platforms", R"({"version":"0.4.0","url":"mailto:a@b","signature":"s"})",
         "invalid value: string \"mailto:a@b\", expected an absolute http(s) URL at line 1 column 37"},
        {"an array", R"(["0.4.0",null,null,null,"u","s"])",
         "invalid type: sequence, expected struct FeedRelease at line 1 column 32"},
        {"a string", R"("0.4.0")", "invalid type: string \"0.4.0\", expected struct FeedRelease at line 1 column 7"},
        {"not JSON", "<html>", "syntax error while parsing value - invalid literal at line 1 column 1"},
        {"empty body", "", 
         "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 "
         "column 0"},
    };
    // Every case runs, each labelled by name in any failure.
    for (const BadFeed& c : cases) {
        SCOPED_TRACE(c.name);
        const auto release = read_feed(c.body);
        // If a faulty document reads anyway, the message shows the version that came out of it.
        ASSERT_FALSE(release.has_value()) << release->version.to_string();
        EXPECT_EQ(release.error(), c.error);
    }
}

struct Date {
    std::string_view text;
    std::string_view error;  // empty when the date reads
};

// The cases show these rules. Lower-case t and z are accepted, and fractions of up to nine digits
// too. A year divisible by 100 but not 400 has no February 29. A second of 60 is allowed only when
// the UTC time is 23:59: 07:59:60 at +08:00 is 23:59:60 UTC and reads, but 12:00:60Z fails. The
// offset needs its colon, and its hours must stay under 24.
TEST(Feed, ChecksPubDateAsRfc3339) {
    const Date cases[] = {
        {"2026-01-02T03:04:05Z", ""},
        {"2026-01-02t03:04:05z", ""},
        {"2026-01-02T03:04:05.000000001-05:30", ""},
        {"2024-02-29T00:00:00Z", ""},
        {"2016-12-31T23:59:60Z", ""},
        {"2017-01-01T07:59:60+08:00", ""},  // the same leap second, in Beijing
        {"2026-01-02", "expected the separator `T` after the date"},
        {"2026-01-02 03:04:05Z", "expected the separator `T` after the date"},
        {"2026-01-02T03:04:05", "the `offset` component is missing"},
        {"2026-01-02T03:04:05+0800", "expected `:` before the `offset minute` component"},
        {"2026-01-02T03:04:05.Z", "the `subsecond` component could not be parsed"},
        {"2026-01-02T03:04:05ZX", "unexpected trailing characters"},
        {"2026-1-02T03:04:05Z", "the `month` component could not be parsed"},
        {"26-01-02T03:04:05Z", "the `year` component could not be parsed"},
        {"2025-02-29T00:00:00Z", "the `day` component is out of range"},
        {"1900-02-29T00:00:00Z", "the `day` component is out of range"},
        {"2026-04-31T00:00:00Z", "the `day` component is out of range"},
        {"2026-01-00T00:00:00Z", "the `day` component is out of range"},
        {"2026-00-01T00:00:00Z", "the `month` component is out of range"},
        {"2026-01-02T24:00:00Z", "the `hour` component is out of range"},
        {"2026-01-02T23:60:00Z", "the `minute` component is out of range"},
        {"2026-01-02T23:59:61Z", "the `second` component is out of range"},
        {"2026-01-02T12:00:60Z", "the `second` component is out of range"},
        {"2026-01-02T03:04:05+24:00", "the `offset hour` component is out of range"},
        {"2026-01-02T03:04:05+08:60", "the `offset minute` component is out of range"},
        {"2026-01-02T03:04:05 08:00", "the `offset` component could not be parsed"},
        {"", "the `year` component could not be parsed"},
    };
    for (const Date& c : cases) {
        SCOPED_TRACE(c.text);
        // Each text goes inside a JSON string as is; none of the texts holds a quote or backslash
        // that would need escaping.
        const std::string body =
            R"({"version":"1.0.0","url":"https://u/p","signature":"s","pub_date":")" + std::string(c.text) + "\"}";
        const auto release = read_feed(body);
        if (c.error.empty()) {
            ASSERT_TRUE(release.has_value()) << release.error();
            // The stored pub_date is the text exactly as given, not a normalised form: lower-case
            // letters and the nine-digit fraction come back unchanged.
            EXPECT_EQ(release->pub_date, std::string(c.text));
        } else {
            ASSERT_FALSE(release.has_value());
            // read_feed prefixes every date error with the field name; the table holds only the
            // part after it.
            EXPECT_EQ(release.error(), "invalid value for `pub_date`: " + std::string(c.error));
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Precedence

TEST(Version, FollowsSemverOrgPrecedenceInAscendingOrder) {
    // Each one ranks strictly above every one before it.
    const std::string_view ascending[] = {
        "0.2.9",          "0.3.0-beta.1", "0.3.0",           "0.3.0+build.2",     "0.3.0+build.10",
        "0.3.1-beta.1",   "1.0.0-alpha",  "1.0.0-alpha.1",   "1.0.0-alpha.beta",  "1.0.0-beta",
        "1.0.0-beta.2",   "1.0.0-beta.11", "1.0.0-rc.1",     "1.0.0",             "1.0.0+2",
        "1.0.0+02",       "1.0.0+10",     "1.0.0+a",         "1.0.0+a.1",         "1.0.0+b",
        "1.0.1",          "1.1.0",        "2.0.0",           "10.0.0",            "18446744073709551615.0.0",
    };
    // Every ordered pair, each element with itself included: i <=> j expects less, equal or
    // greater from the positions alone. Build metadata therefore takes part in the order, with
    // 0.3.0 below 0.3.0+build.2 below 0.3.0+build.10.
    for (std::size_t i = 0; i < std::size(ascending); ++i) {
        for (std::size_t j = 0; j < std::size(ascending); ++j) {
            SCOPED_TRACE(std::string(ascending[i]) + " vs " + std::string(ascending[j]));
            EXPECT_EQ(compare_versions(version(ascending[i]), version(ascending[j])), i <=> j);
        }
    }
}

struct Pair {
    std::string_view a;
    std::string_view b;
    std::strong_ordering order;
};

// Each pair is checked in both directions.
TEST(Version, ComparesIdentifiersOneByOne) {
    // The last pair has numbers too long for 64 bits. As text, "9…" would rank above "1…", so
    // expecting less shows that digit strings are compared as numbers even at that size.
    const Pair cases[] = {
        {"0.3.0+build.2", "0.3.0+build.2", std::strong_ordering::equal},
        {"0.3.0-beta.1+x", "0.3.0-beta.1+x", std::strong_ordering::equal},
        {"0.3.0", "0.3.0+build.2", std::strong_ordering::less},  // the running build is older
        {"1.0.0-2", "1.0.0-10", std::strong_ordering::less},     // numbers, not text
        {"1.0.0-999", "1.0.0-a", std::strong_ordering::less},     // numeric below alphanumeric
        {"1.0.0-a", "1.0.0-B", std::strong_ordering::greater},    // ASCII: upper case first
        {"1.0.0-a-b", "1.0.0-a.b", std::strong_ordering::greater},
        {"1.0.0-rc.1", "1.0.0-rc.1.0", std::strong_ordering::less},
        {"1.0.0+9", "1.0.0+10", std::strong_ordering::less},
        {"1.0.0+99", "1.0.0+a", std::strong_ordering::less},
        {"1.0.0+1", "1.0.0+001", std::strong_ordering::less},  // equal in value: the longer text higher
        {"1.0.0+b.1", "1.0.0+b", std::strong_ordering::greater},
        {"1.0.0-beta+z", "1.0.0+a", std::strong_ordering::less},  // pre-release decides before build
        {"1.0.0+99999999999999999999", "1.0.0+100000000000000000000", std::strong_ordering::less},
    };
    for (const Pair& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + std::string(c.b));
        EXPECT_EQ(compare_versions(version(c.a), version(c.b)), c.order);
        // 0 <=> order flips the expected result, so less becomes greater and equal stays equal.
        EXPECT_EQ(compare_versions(version(c.b), version(c.a)), 0 <=> c.order);
    }
}

TEST(Version, ReadsFeedVersionsAfterDroppingLeadingVs) {
    // Leading lower-case v's are stripped before parsing. Pre-release and build parts are stored
    // without their - and + signs, as the expected SemVer values show.
    const auto plain = read_feed_version("v0.4.0");
    ASSERT_TRUE(plain.has_value()) << plain.error();
    EXPECT_EQ(*plain, (SemVer{0, 4, 0, "", ""}));
    const auto many = read_feed_version("vvv1.2.3-rc.1+b");
    ASSERT_TRUE(many.has_value()) << many.error();
    EXPECT_EQ(*many, (SemVer{1, 2, 3, "rc.1", "b"}));

    // Only leading ones, and nothing else is forgiven.
    const std::string_view bad[] = {"V1.0.0", "1.0.0v", " v1.0.0", "v01.0.0", "v", ""};
    for (const std::string_view text : bad) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(read_feed_version(text).has_value());
    }
    // A lone "v" fails with the same message as an empty string, since only an empty string is
    // left to parse.
    EXPECT_EQ(read_feed_version("v").error(), "empty string, expected a semver version");
}

}  // namespace
}  // namespace mirelo::update
