/*
 * Tests the embedded asset set built from the ui folder, and the AssetSet type behind it. The
 * first tests compare embedded_assets() with the files on disk. The keys must match and be in key
 * order, and each file must decode to its bytes, except index.html, whose main.js script element
 * gains a sha256 integrity attribute. Every page's CSP sources must hold that digest. Hand-made
 * brotli streams then show that a stored asset decodes only when its whole stream is valid and
 * complete. The remaining tests show that csp_sources lists global digests before a page's own,
 * and that content_type_for maps the final extension to a media type.
 */
#include "config/assets.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/encoding.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace mirelo::config {
namespace {

namespace fs = std::filesystem;
using testing::file_bytes;
using testing::source_dir;

// Every file under ui/, by the key the page asks for it with.
std::map<std::string, fs::path> ui_files() {
    // Keys are paths under ui with forward slashes and a leading '/', for example ui/img/logo.svg
    // becomes "/img/logo.svg"; std::map keeps them sorted.
    const fs::path ui = source_dir() / "ui";
    std::map<std::string, fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(ui)) {
        if (entry.is_regular_file()) {
            files.emplace("/" + entry.path().lexically_relative(ui).generic_string(), entry.path());
        }
    }
    return files;
}

std::string expected_digest(const fs::path& file) {
    // Formats a digest as a CSP source: the 8-character "'sha256-" prefix, 44 base64 characters
    // for the 32-byte SHA-256 and a closing quote, 53 characters in all.
    return "'sha256-" + base64(sha256(file_bytes(file))) + "'";
}

// What the build embeds for a file: its bytes, except that the page's script element carries
// the digest of main.js as it is now, so that a changed script is refused.
std::vector<std::uint8_t> expected_embedded(const std::string& key, const fs::path& file) {
    std::vector<std::uint8_t> bytes = file_bytes(file);
    if (key != "/index.html") {
        return bytes;
    }
    // Only the first exact occurrence of the element is rewritten. The EXPECTs record failures
    // without returning, so a page missing the element comes back unchanged and the comparison
    // fails too.
    std::string html(bytes.begin(), bytes.end());
    const std::string element = R"(<script src="main.js">)";
    const std::size_t at = html.find(element);
    EXPECT_NE(at, std::string::npos) << "the page loads main.js";
    EXPECT_EQ(html.find("integrity"), std::string::npos) << "the source page carries no digest of its own";
    if (at != std::string::npos) {
        const std::string digest = base64(sha256(file_bytes(source_dir() / "ui" / "main.js")));
        html.replace(at, element.size(), R"(<script integrity="sha256-)" + digest + R"(" src="main.js">)");
    }
    return {html.begin(), html.end()};
}

TEST(EmbeddedAssets, HoldEveryFileOfThePageFolderWithThePagesScriptPinned) {
    const auto files = ui_files();
    ASSERT_FALSE(files.empty()) << source_dir();

    std::vector<std::string> keys;
    for (const Asset& asset : embedded_assets().entries()) {
        keys.emplace_back(asset.key);
    }
    std::vector<std::string> expected_keys;
    for (const auto& [key, path] : files) {
        expected_keys.push_back(key);
    }
    // Sorted as well as complete: the build lists them in key order.
    EXPECT_EQ(keys, expected_keys);

    for (const auto& [key, path] : files) {
        SCOPED_TRACE(key);
        // asset_bytes decodes the stored stream; nullopt here means the build stored bytes that do
        // not decode.
        const auto decoded = embedded_assets().asset_bytes(key);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(*decoded, expected_embedded(key, path));
    }
}

TEST(EmbeddedAssets, CarryTheDigestOfTheScriptForEveryPage) {
    const std::string main_js = expected_digest(source_dir() / "ui" / "main.js");
    ASSERT_EQ(main_js.size(), 53u);

    // All three keys, including one with no asset, give only the main.js digest: it is a global
    // source, and no page adds one of its own.
    EXPECT_THAT(embedded_assets().csp_sources("/index.html"), ::testing::ElementsAre(main_js));
    // Pages without a list of their own still get the global digests.
    EXPECT_THAT(embedded_assets().csp_sources("/style.css"), ::testing::ElementsAre(main_js));
    EXPECT_THAT(embedded_assets().csp_sources("/no-such-page.html"), ::testing::ElementsAre(main_js));
}

TEST(EmbeddedAssets, AnswerNothingForKeysThatAreNotExactlyThere) {
    // Lookups are exact string matches, with no case folding, trimming, slash collapsing or path
    // normalisation, so an empty key or a bare "/" finds nothing.
    for (const std::string_view key :
         {"/favicon.ico", "index.html", "", "/", "/INDEX.HTML", "/index.html/", "//index.html",
          "/index.html ", "/./index.html", "/ui/index.html"}) {
        SCOPED_TRACE(key);
        EXPECT_FALSE(embedded_assets().asset_bytes(key).has_value());
    }
}

// Streams made with the brotli command-line tool.
constexpr std::array<std::uint8_t, 19> hello_stream = {
    0x21, 0x34, 0x00, 0x04, 0x68, 0x65, 0x6c, 0x6c, 0x6f, 0x2c,
    0x20, 0x62, 0x72, 0x6f, 0x74, 0x6c, 0x69, 0x0a, 0x03};  // "hello, brotli\n"
constexpr std::array<std::uint8_t, 14> many_a_stream = {
    0x5f, 0x9f, 0x86, 0x81, 0x5f, 0x22, 0x2c, 0x1e, 0x0b, 0x04, 0xb2, 0xfc, 0x02, 0x00};  // 100,000 × "a"
// The one-byte stream decodes to empty content, unlike "/nothing-stored", which holds no bytes at
// all and must give nothing.
constexpr std::array<std::uint8_t, 1> empty_stream = {0x3f};
constexpr std::array<std::uint8_t, 10> not_brotli = {'n', 'o', 't', ' ', 'b', 'r', 'o', 't', 'l', 'i'};
constexpr std::array<std::uint8_t, 4> all_ones = {0xff, 0xff, 0xff, 0xff};
// hello_cut is hello_stream minus its last byte, and hello_and_more is hello_stream plus one byte;
// both must be refused, so the stream has to end exactly at the last stored byte.
constexpr std::array<std::uint8_t, 18> hello_cut = {
    0x21, 0x34, 0x00, 0x04, 0x68, 0x65, 0x6c, 0x6c, 0x6f, 0x2c,
    0x20, 0x62, 0x72, 0x6f, 0x74, 0x6c, 0x69, 0x0a};  // the final empty block missing
constexpr std::array<std::uint8_t, 20> hello_and_more = {
    0x21, 0x34, 0x00, 0x04, 0x68, 0x65, 0x6c, 0x6c, 0x6f, 0x2c,
    0x20, 0x62, 0x72, 0x6f, 0x74, 0x6c, 0x69, 0x0a, 0x03, 0x00};  // a stray byte after the end

constexpr std::array<Asset, 8> own_assets = {{
    {"/hello.txt", hello_stream},
    {"/many-a.txt", many_a_stream},
    {"/empty.txt", empty_stream},
    {"/not-brotli", not_brotli},
    {"/all-ones", all_ones},
    {"/nothing-stored", {}},
    {"/hello-cut", hello_cut},
    {"/hello-and-more", hello_and_more},
}};

TEST(AssetSet, GivesTheWholeDecodedFileOrNothing) {
    // The empty second and third arguments mean no global or per-page CSP sources; only decoding
    // is under test.
    const AssetSet set(own_assets, {}, {});
    struct Case {
        std::string_view key;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"/hello.txt", "hello, brotli\n"},
        {"/many-a.txt", std::string(100000, 'a')},
        {"/empty.txt", ""},
        {"/not-brotli", std::nullopt},
        {"/all-ones", std::nullopt},
        {"/nothing-stored", std::nullopt},
        {"/hello-cut", std::nullopt},
        {"/hello-and-more", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        const auto decoded = set.asset_bytes(c.key);
        // Presence is compared first, so a wrong nullopt or a wrong success is reported before any
        // bytes are compared.
        ASSERT_EQ(decoded.has_value(), c.expected.has_value());
        if (decoded) {
            EXPECT_EQ(std::string(decoded->begin(), decoded->end()), *c.expected);
        }
    }
}

TEST(AssetSet, GivesNothingForAnyTruncationOfARealAsset) {
    for (const Asset& asset : embedded_assets().entries()) {
        SCOPED_TRACE(asset.key);
        ASSERT_TRUE(embedded_assets().asset_bytes(asset.key).has_value());
        // Each proper prefix, from zero bytes up to one short of the whole stream, is wrapped in a
        // one-entry set; none may decode, so no prefix of a real stream passes as complete.
        for (std::size_t length = 0; length < asset.stored.size(); ++length) {
            const std::array<Asset, 1> cut = {{{asset.key, asset.stored.first(length)}}};
            const AssetSet set(cut, {}, {});
            ASSERT_FALSE(set.asset_bytes(asset.key).has_value()) << "cut to " << length << " bytes";
        }
    }
}

TEST(AssetSet, ListsGlobalSourcesBeforeThePagesOwn) {
    static constexpr std::array<std::string_view, 2> global = {"'sha256-g1'", "'sha256-g2'"};
    static constexpr std::array<std::string_view, 2> index_sources = {"'sha256-i1'", "'sha256-i2'"};
    static constexpr std::array<std::string_view, 0> empty_sources = {};
    static constexpr std::array<PageSources, 2> pages = {{
        {"/index.html", index_sources},
        {"/empty.html", empty_sources},
    }};
    // No assets are given here; only the source lists are under test.
    const AssetSet set({}, global, pages);

    EXPECT_THAT(set.csp_sources("/index.html"),
                ::testing::ElementsAre("'sha256-g1'", "'sha256-g2'", "'sha256-i1'", "'sha256-i2'"));
    EXPECT_THAT(set.csp_sources("/empty.html"), ::testing::ElementsAre("'sha256-g1'", "'sha256-g2'"));
    // Unknown pages, and keys without the leading '/', fall back to the global list alone. The
    // last check shows a page's own list is still returned when there are no global sources.
    EXPECT_THAT(set.csp_sources("/other.html"), ::testing::ElementsAre("'sha256-g1'", "'sha256-g2'"));
    EXPECT_THAT(set.csp_sources("index.html"), ::testing::ElementsAre("'sha256-g1'", "'sha256-g2'"));
    EXPECT_THAT(AssetSet({}, {}, pages).csp_sources("/index.html"),
                ::testing::ElementsAre("'sha256-i1'", "'sha256-i2'"));
}

TEST(ContentType, FollowsTheExtensionOfTheLastSegment) {
    // Only the final extension of the last segment counts, compared case-insensitively. So
    // ".tar.gz" and ".js.map" are unknown, "/folder.html/file" has no extension, and "/.css"
    // counts as css.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"/index.html", "text/html"},
        {"/main.js", "text/javascript"},
        {"/style.css", "text/css"},
        {"/icon.png", "image/png"},
        {"/img/logo.svg", "image/svg+xml"},
        {"/favicon.ico", "image/x-icon"},
        {"/data/strings.json", "application/json"},
        {"/ICON.PNG", "image/png"},
        {"/archive.tar.gz", "application/octet-stream"},
        {"/main.js.map", "application/octet-stream"},
        {"/README", "application/octet-stream"},
        {"/file.", "application/octet-stream"},
        {"/folder.html/file", "application/octet-stream"},
        {"/html", "application/octet-stream"},
        {"/.css", "text/css"},
        {"style.css", "text/css"},
        {"", "application/octet-stream"},
    };
    for (const auto& [key, type] : cases) {
        SCOPED_TRACE(key);
        EXPECT_EQ(content_type_for(key), type);
    }
}

}  // namespace
}  // namespace mirelo::config
