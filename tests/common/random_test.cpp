/*
 * Tests random_token and random_fill. A token must be unpadded base64url for the requested byte
 * count, and two draws must differ. When the system random source is denied, both calls must throw
 * FatalFault instead of returning.
 */
#include "common/random.hpp"

#include <cerrno>
#include <regex>
#include <vector>

#include <gtest/gtest.h>

#include "common/result.hpp"
#include "support/child_process.hpp"

namespace mirelo {
namespace {

TEST(RandomToken, LengthAndAlphabet) {
    struct Case {
        std::size_t bytes;
        std::size_t chars;
    };
    const std::regex base64url("[A-Za-z0-9_-]*");
    // Unpadded base64url needs ceil(bytes×8/6) characters: 16 bytes are 128 bits, or 21.3 sextets,
    // so 22 characters; 6 bytes give exactly 8; 0 bytes give an empty token.
    for (const Case c : {Case{16, 22}, Case{32, 43}, Case{6, 8}, Case{0, 0}}) {
        SCOPED_TRACE(c.bytes);
        const auto token = random_token(c.bytes);
        EXPECT_EQ(token.size(), c.chars);
        EXPECT_TRUE(std::regex_match(token, base64url)) << token;
        EXPECT_EQ(token.find('='), std::string::npos);
    }
}

TEST(RandomToken, TwoCallsDiffer) {
    EXPECT_NE(random_token(16), random_token(16));
    std::vector<std::uint8_t> a(6), b(6);
    random_fill(a);
    random_fill(b);
    EXPECT_NE(a, b);
}

TEST(RandomToken, FailingSourceIsAFatalFault) {
    // The getrandom denial is set up inside a child process, so the parent test process keeps its
    // random source for the other tests.
    const auto outcome = testing::in_child([]() -> std::string {
        if (!testing::deny_getrandom(EIO)) {
            return "seccomp filter refused";
        }
        std::string seen;
        try {
            (void)random_token(16);
            seen += "token returned;";
        } catch (const FatalFault& fault) {
            seen += std::string(fault.what()) + ";";
        }
        try {
            std::vector<std::uint8_t> id(6);
            random_fill(id);
            seen += "fill returned;";
        } catch (const FatalFault& fault) {
            seen += std::string(fault.what()) + ";";
        }
        return seen;
    });
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, "系统随机数不可用;系统随机数不可用;");
}

}  // namespace
}  // namespace mirelo
