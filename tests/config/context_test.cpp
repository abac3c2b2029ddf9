#include "config/context.hpp"

#include <algorithm>
#include <cctype>
#include <regex>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "common/encoding.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace mirelo::config {
namespace {

// Strict standard base64 with padding; nothing for anything else. EVP_DecodeBlock alone would
// accept some malformed input and counts padding in its length.
std::optional<std::string> decode_base64(std::string_view text) {
    if (text.size() % 4 != 0 ||
        !std::all_of(text.begin(), text.end(), [](char c) {
            return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                   c == '+' || c == '/' || c == '=';
        })) {
        return std::nullopt;
    }
    std::string out(text.size() / 4 * 3, '\0');
    const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                       reinterpret_cast<const unsigned char*>(text.data()),
                                       static_cast<int>(text.size()));
    if (length < 0) {
        return std::nullopt;
    }
    const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
    out.resize(static_cast<std::size_t>(length) - padding);
    // Only the canonical text of these bytes is accepted: stray "=" in the middle or
    // non-zero bits in the padding would not survive the way back.
    if (base64(as_bytes(out)) != text) {
        return std::nullopt;
    }
    return out;
}

class GeneratedContext : public ::testing::Test {
protected:
    void SetUp() override {
        auto built = generated_context(embedded_assets());
        ASSERT_TRUE(built.has_value()) << built.error();
        context_ = std::move(*built);
    }

    Context context_;
};

TEST_F(GeneratedContext, HoldsTheBuiltInPackageInformation) {
    const PackageInfo& package = context_.package;
    EXPECT_EQ(package.product_name, "岚栖");
    EXPECT_EQ(package.executable_name, "mirelo");
    EXPECT_EQ(package.source_package_name, "mirelo");
    EXPECT_EQ(package.version, (SemVer{0, 3, 0, "", ""}));
    EXPECT_EQ(package.version.to_string(), "0.3.0");
    EXPECT_EQ(package.authors, "");
    EXPECT_EQ(package.description, "岚栖 Windows 版");
    EXPECT_EQ(package.description.size(), 18u);
    EXPECT_EQ(package.identifier, "dev.pelmor.mirelo");
    EXPECT_EQ(package.identifier, identifier);
}

TEST_F(GeneratedContext, HoldsThePolicyIconsAndUpdaterSettings) {
    EXPECT_EQ(context_.content_security_policy,
              "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:");
    EXPECT_EQ(context_.content_security_policy.size(), 93u);
    EXPECT_THAT(context_.bundle_icons,
                ::testing::ElementsAre("icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                       "icons/icon.ico"));
    EXPECT_EQ(context_.updater.windows_install_mode, "passive");
    EXPECT_EQ(context_.assets, &embedded_assets());
}

TEST_F(GeneratedContext, DefaultIconIsTheBuiltInPng) {
    ASSERT_TRUE(context_.default_icon.has_value());
    EXPECT_EQ(*context_.default_icon, testing::file_bytes(testing::source_dir() / "icons" / "128x128.png"));
}

TEST_F(GeneratedContext, BundleIconsExistInTheSourceTree) {
    for (const std::string_view icon : context_.bundle_icons) {
        EXPECT_TRUE(std::filesystem::is_regular_file(testing::source_dir() / icon)) << icon;
    }
}

// The updater key is the whole minisign public-key file: its comment names the key id, and
// the key line carries the same id (little-endian, as minisign writes it) after the "Ed" tag.
TEST_F(GeneratedContext, UpdaterKeyIsAMinisignPublicKeyFile) {
    const std::string_view pubkey = context_.updater.pubkey;
    EXPECT_EQ(pubkey.size(), 152u);
    const auto file = decode_base64(pubkey);
    ASSERT_TRUE(file.has_value()) << "not standard base64: " << pubkey;

    // Two lines of 56 characters, each ended by a line feed.
    EXPECT_EQ(file->size(), 114u);
    const std::regex form("untrusted comment: minisign public key: ([0-9A-Fa-f]{16})\n"
                          "([A-Za-z0-9+/]{56})\n");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(*file, match, form)) << *file;

    const auto key = decode_base64(match[2].str());
    ASSERT_TRUE(key.has_value());
    ASSERT_EQ(key->size(), 42u);
    EXPECT_EQ(key->substr(0, 2), "Ed");

    std::string id_hex;
    for (std::size_t i = 9; i >= 2; --i) {
        const auto byte = static_cast<std::uint8_t>((*key)[i]);
        id_hex += hex_lower(std::span<const std::uint8_t>(&byte, 1));
    }
    std::string comment_id = match[1].str();
    std::transform(comment_id.begin(), comment_id.end(), comment_id.begin(),
                   [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    EXPECT_EQ(id_hex, comment_id);
}

}  // namespace
}  // namespace mirelo::config
