#include "platform/random.hpp"

#include <signal.h>
#include <sys/random.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.hpp"

namespace mirelo::platform {
namespace {

bool all_zero(std::span<const std::uint8_t> bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// Interrupts the process every 200 µs while it lives. A signal that arrives while getrandom
// fills a large buffer makes it return early with part of the bytes (or fail with EINTR).
class SignalStorm {
public:
    SignalStorm() {
        struct sigaction action {};
        action.sa_handler = [](int) {};
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;  // no SA_RESTART: the interruption must reach the caller
        ::sigaction(SIGALRM, &action, &saved_action_);
        const itimerval every{{0, 200}, {0, 200}};
        ::setitimer(ITIMER_REAL, &every, &saved_timer_);
    }
    ~SignalStorm() {
        ::setitimer(ITIMER_REAL, &saved_timer_, nullptr);
        ::sigaction(SIGALRM, &saved_action_, nullptr);
    }
    SignalStorm(const SignalStorm&) = delete;
    SignalStorm& operator=(const SignalStorm&) = delete;

private:
    struct sigaction saved_action_ {};
    itimerval saved_timer_{};
};

TEST(RandomBytes, FillsEveryByteWhenSignalsCutCallsShort) {
    constexpr std::size_t size = 64u << 20;
    std::vector<std::uint8_t> buffer(size, 0);
    SignalStorm storm;

    // The fixture works: one bare call does not fill the buffer.
    const ssize_t once = ::getrandom(buffer.data(), size, 0);
    ASSERT_LT(once, static_cast<ssize_t>(size));

    std::fill(buffer.begin(), buffer.end(), std::uint8_t{0});
    ASSERT_TRUE(random_bytes(buffer).has_value());
    EXPECT_FALSE(all_zero(std::span(buffer).first(4096)));
    EXPECT_FALSE(all_zero(std::span(buffer).last(4096)));
}

TEST(RandomBytes, TwoFillsDiffer) {
    std::vector<std::uint8_t> a(32), b(32);
    ASSERT_TRUE(random_bytes(a).has_value());
    ASSERT_TRUE(random_bytes(b).has_value());
    EXPECT_NE(a, b);
}

TEST(RandomBytes, EmptyBufferSucceeds) {
    EXPECT_TRUE(random_bytes({}).has_value());
}

TEST(RandomBytes, FailingSourceGivesTheSystemsDescription) {
    struct Case {
        int error;
        const char* text;
    };
    for (const Case& c :
         {Case{EIO, "Input/output error"}, Case{ENOSYS, "Function not implemented"}}) {
        const auto outcome = testing::in_child([&c]() -> std::string {
            if (!testing::deny_getrandom(c.error)) {
                return "seccomp filter refused";
            }
            std::vector<std::uint8_t> buffer(16);
            const auto result = random_bytes(buffer);
            return result ? "succeeded" : result.error();
        });
        ASSERT_TRUE(outcome.has_value()) << c.text;
        EXPECT_EQ(*outcome, c.text);
    }
}

}  // namespace
}  // namespace mirelo::platform
