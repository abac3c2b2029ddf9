/*
 * Tests close_on_exec_after, which runs a callable, passes its result through and sets FD_CLOEXEC
 * on descriptors opened during the call while leaving earlier ones alone. It also tests
 * mark_all_close_on_exec, which marks every descriptor above the standard three. The openers cover
 * common calls that create descriptors without the flag.
 */
#include "platform/descriptors.hpp"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/child_process.hpp"

namespace mirelo::platform {
namespace {

// fcntl returns -1 for an invalid descriptor, which this reads as marked, so callers check that
// the descriptor is valid first.
bool close_on_exec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// What a library may open without asking for the flag, one descriptor or two at a time.
struct Opener {
    const char* kind;
    std::function<std::vector<int>()> open;
};

// A fresh list is built on each call, and each lambda opens new descriptors every time it runs.
std::vector<Opener> openers() {
    return {
        {"pipe",
         [] {
             int ends[2] = {-1, -1};
             EXPECT_EQ(::pipe(ends), 0);
             return std::vector<int>{ends[0], ends[1]};
         }},
        {"socket pair",
         [] {
             int ends[2] = {-1, -1};
             EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
             return std::vector<int>{ends[0], ends[1]};
         }},
        {"socket", [] { return std::vector<int>{::socket(AF_INET, SOCK_STREAM, 0)}; }},
        {"event counter", [] { return std::vector<int>{::eventfd(0, 0)}; }},
        {"file", [] { return std::vector<int>{::open("/dev/null", O_RDONLY)}; }},
        {"duplicate", [] { return std::vector<int>{::dup(STDERR_FILENO)}; }},
    };
}

TEST(Descriptors, WhatACallOpensWithoutTheFlagIsMarkedAndWhatWasOpenBeforeIsLeftAlone) {
    int earlier[2] = {-1, -1};
    ASSERT_EQ(::pipe(earlier), 0);
    ASSERT_FALSE(close_on_exec(earlier[0]));

    for (const Opener& opener : openers()) {
        std::vector<int> opened;
        // Returning 42 checks that the callable's result passes through unchanged.
        const int answer = close_on_exec_after([&] {
            opened = opener.open();
            return 42;
        });
        EXPECT_EQ(answer, 42) << opener.kind;
        for (const int fd : opened) {
            ASSERT_GE(fd, 0) << opener.kind;
            EXPECT_TRUE(close_on_exec(fd)) << opener.kind << " fd " << fd;
            ::close(fd);
        }
    }
    // Someone else's descriptor, open before, stays as its owner made it.
    EXPECT_FALSE(close_on_exec(earlier[0]));
    // Both ends were opened before the call, so neither may gain the flag.
    EXPECT_FALSE(close_on_exec(earlier[1]));
    ::close(earlier[0]);
    ::close(earlier[1]);
}

// Closing an earlier descriptor inside the call and reopening its number makes that number a new
// descriptor, which then gets marked.
TEST(Descriptors, ANumberClosedAndHandedOutAgainInsideTheCallCountsAsNew) {
    int earlier[2] = {-1, -1};
    ASSERT_EQ(::pipe(earlier), 0);
    const int reused = earlier[1];
    // A callable returning void is accepted too.
    close_on_exec_after([&] {
        ::close(reused);
        // The lowest free number: the one just closed.
        ASSERT_EQ(::open("/dev/null", O_RDONLY), reused);
    });
    // The reused number is marked, while the untouched end of the same earlier pipe stays as it
    // was.
    EXPECT_TRUE(close_on_exec(reused));
    EXPECT_FALSE(close_on_exec(earlier[0]));
    ::close(earlier[0]);
    ::close(reused);
}

// Marking every descriptor cannot be undone, so it runs in a child of the test.
TEST(Descriptors, BeforeAnExecEveryDescriptorAboveTheStandardOnesIsMarked) {
    const auto outcome = testing::in_child([]() -> std::string {
        std::vector<int> opened;
        for (const Opener& opener : openers()) {
            for (const int fd : opener.open()) {
                opened.push_back(fd);
            }
        }
        // The flags of standard error are recorded first, to show the standard descriptors are
        // left as they were.
        const int standard_flags = ::fcntl(STDERR_FILENO, F_GETFD);
        mark_all_close_on_exec();
        std::string faults;
        for (const int fd : opened) {
            if (!close_on_exec(fd)) {
                faults += fmt::format("fd {} not marked; ", fd);
            }
        }
        if (::fcntl(STDERR_FILENO, F_GETFD) != standard_flags) {
            faults += "standard error changed; ";
        }
        // An empty string means every opened descriptor was marked and standard error was
        // unchanged.
        return faults;
    });
    ASSERT_TRUE(outcome.has_value()) << "the child did not end normally";
    EXPECT_EQ(*outcome, "");
}

}  // namespace
}  // namespace mirelo::platform
