/*
 * Checks the encoding helpers against fixed expected outputs: hex SHA-256 digests, standard and
 * URL-safe base64, and a comparison that must look at every character and at the lengths of both
 * texts.
 */
#include <gtest/gtest.h>

#include "common/encoding.hpp"

namespace mirelo {
namespace {

TEST(Encoding, Sha256HexMatchesKnownDigests) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Encoding, Base64AndBase64UrlFollowRfc4648) {
    struct Case {
        std::string bytes;
        std::string standard;
        std::string url;
    };
    // The standard form pads each group to four characters with '=', and the URL form drops the
    // padding. The last case is chosen so that its output uses only the characters where the two
    // alphabets differ: '+' and '/' against '-' and '_'.
    const std::vector<Case> cases = {
        {"", "", ""},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
        {"\xfb\xff\xbf", "+/+/", "-_-_"},
    };
    for (const auto& c : cases) {
        // Streaming the expected standard text after each check tells which case failed.
        EXPECT_EQ(base64(as_bytes(c.bytes)), c.standard) << c.standard;
        EXPECT_EQ(base64url(as_bytes(c.bytes)), c.url) << c.standard;
    }
}

TEST(Encoding, ConstantTimeEqualComparesWholeTexts) {
    EXPECT_TRUE(constant_time_equal("", ""));
    EXPECT_TRUE(constant_time_equal("secret", "secret"));
    EXPECT_FALSE(constant_time_equal("secret", "secreT"));
    EXPECT_FALSE(constant_time_equal("Secret", "secret"));
    // A prefix must not compare equal, so the lengths count as well as the shared characters.
    EXPECT_FALSE(constant_time_equal("secret", "secret!"));
    EXPECT_FALSE(constant_time_equal("", "x"));
}

}  // namespace
}  // namespace mirelo
