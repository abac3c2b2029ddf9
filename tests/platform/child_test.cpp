#include "platform/child.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/child_process.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace mirelo::platform {
namespace {

// A program started with its standard streams closed hands out 0, 1 and 2 for its next
// descriptors; a process it spawns must still get its output file as its stdout and stderr.
TEST(SpawnedProcess, OutputReachesTheFileWhenTheProgramHasNoStandardStreams) {
    testing::TempDir dir;
    const auto log = dir / "engine.log";
    const auto report = testing::in_child([&]() -> std::string {
        ::close(STDIN_FILENO);
        ::close(STDOUT_FILENO);
        ::close(STDERR_FILENO);
        const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (log_fd != STDIN_FILENO) {
            return "the log did not get descriptor 0: " + std::to_string(log_fd);
        }
        auto spawned = SpawnedProcess::spawn(SpawnOptions{
            .program = "/bin/sh",
            .arguments = {"-c", "echo to-stdout; echo to-stderr >&2"},
            .environment = {},
            .working_dir = dir.path(),
            .output_fd = log_fd,
        });
        if (!spawned) {
            return "spawn failed: " + spawned.error();
        }
        for (int i = 0; i < 500; ++i) {
            if (auto status = (*spawned)->try_wait()) {
                return status->text();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return "the process never ended";
    });
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(*report, "exit code: 0");
    EXPECT_EQ(testing::read_text(log), "to-stdout\nto-stderr\n");
}

// uv's failure text is made of its standard error alone, so the two streams must be able to
// go apart; wait() gives the exit status once the program has ended.
TEST(SpawnedProcess, StandardErrorCanGoApartAndWaitGivesTheExitStatus) {
    testing::TempDir dir;
    const int out = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const int err = ::open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    auto spawned = SpawnedProcess::spawn(SpawnOptions{
        .program = "/bin/sh",
        .arguments = {"-c", "echo to-stdout; echo to-stderr >&2; exit 7"},
        .environment = {},
        .working_dir = dir.path(),
        .output_fd = out,
        .error_fd = err,
    });
    ::close(out);
    ::close(err);
    ASSERT_TRUE(spawned) << spawned.error();
    const auto status = (*spawned)->wait();
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->text(), "exit code: 7");
    EXPECT_EQ((*spawned)->wait().value().text(), "exit code: 7");
    EXPECT_EQ(testing::read_text(dir / "out"), "to-stdout\n");
    EXPECT_EQ(testing::read_text(dir / "err"), "to-stderr\n");
}

}  // namespace
}  // namespace mirelo::platform
