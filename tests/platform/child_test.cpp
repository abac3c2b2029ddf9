#include "platform/child.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.hpp"
#include "support/files.hpp"
#include "support/loopback_port.hpp"
#include "support/process.hpp"
#include "support/process_table.hpp"
#include "support/temp_dir.hpp"

namespace mirelo::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::live_group_members;

// What the descriptors of a process lead to ("pipe:[1234]", "/dev/null", ...).
std::multiset<std::string> descriptors_of(const std::string& pid) {
    std::multiset<std::string> targets;
    std::error_code ec;
    for (fs::directory_iterator it(fs::path("/proc") / pid / "fd", ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code gone;
        const auto target = fs::read_symlink(it->path(), gone);
        if (!gone) {
            targets.insert(target.string());
        }
    }
    return targets;
}

std::unique_ptr<SpawnedProcess> spawn_shell(const testing::TempDir& dir, const std::string& script) {
    auto spawned = SpawnedProcess::spawn(SpawnOptions{
        .program = "/bin/sh",
        .arguments = {"-c", script},
        .environment = {},
        .working_dir = dir.path(),
        .output_fd = STDERR_FILENO,
    });
    EXPECT_TRUE(spawned) << spawned.error();
    return spawned ? std::move(*spawned) : nullptr;
}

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

// Besides the child, its group holds one more process: the guardian that ends the group with
// this program. It keeps nothing of the program's open but its end of the pipe whose other end
// this program holds, so that it ends neither sooner nor later than it should.
TEST(SpawnedProcess, TheGroupsGuardianHoldsOnlyItsPipeToThisProgram) {
    testing::TempDir dir;
    const auto before = descriptors_of("self");
    auto child = spawn_shell(dir, "exec sleep 1000");
    ASSERT_TRUE(child);
    const pid_t leader = child->pid();
    std::vector<pid_t> others;
    std::multiset<std::string> held;
    ASSERT_TRUE(eventually([&] {
        others = live_group_members(leader);
        std::erase(others, leader);
        held = others.size() == 1 ? descriptors_of(std::to_string(others[0])) : std::multiset<std::string>{};
        return held.size() == 1;
    })) << others.size() << " processes besides the child, the first with " << held.size() << " descriptors";
    const std::string pipe = *held.begin();
    EXPECT_TRUE(pipe.starts_with("pipe:")) << pipe;
    auto ours = descriptors_of("self");
    for (const auto& target : before) {
        ours.erase(ours.find(target));
    }
    EXPECT_EQ(ours, std::multiset<std::string>{pipe}) << "this program holds the pipe's other end, and nothing more";

    child->kill_and_wait();
    EXPECT_TRUE(eventually([&] { return live_group_members(leader).empty(); }));
    EXPECT_EQ(descriptors_of("self"), before);
}

// However a child ends, nothing of its group is left running (its own helpers, the guardian)
// and nothing of it stays open here: a relaunch after a relaunch accumulates nothing.
TEST(SpawnedProcess, EveryWayAChildEndsLeavesNothingOfItsGroup) {
    struct Case {
        const char* name;
        const char* script;  // run after a helper was started in the background
        std::function<void(SpawnedProcess&)> end;
    };
    const std::vector<Case> cases = {
        {"killed", "exec sleep 1000", [](SpawnedProcess& child) { child.kill_and_wait(); }},
        {"exits by itself, seen by polling", "exit 3",
         [](SpawnedProcess& child) {
             EXPECT_TRUE(eventually([&] { return child.try_wait().has_value(); }));
             EXPECT_EQ(child.try_wait()->text(), "exit code: 3");
         }},
        {"exits by itself, waited for", "exit 4",
         [](SpawnedProcess& child) { EXPECT_EQ(child.wait().value().text(), "exit code: 4"); }},
        {"let go", "exec sleep 1000", [](SpawnedProcess&) {}},
    };
    testing::TempDir dir;
    const auto before = descriptors_of("self");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(dir / "helper");
        auto child =
            spawn_shell(dir, std::string("sleep 1000 & echo $! > helper.part; mv helper.part helper; ") + c.script);
        ASSERT_TRUE(child);
        const pid_t leader = child->pid();
        ASSERT_TRUE(eventually([&] { return fs::exists(dir / "helper"); }));
        EXPECT_GE(live_group_members(leader).size(), 2U);
        c.end(*child);
        child.reset();
        EXPECT_TRUE(eventually([&] { return live_group_members(leader).empty(); }))
            << live_group_members(leader).size() << " processes of the group left";
        EXPECT_EQ(descriptors_of("self"), before);
    }
}

// Whether what answers on a port of 127.0.0.1 is the group's own: a listener of the group on
// 127.0.0.1 or on every address is; another program's, or none, is not.
TEST(GroupListens, OnlyTheGroupsOwnListenerCounts) {
    struct Case {
        const char* name;
        const char* address;  // where the child listens; nullptr: the test listens instead
        bool ours;
        // The test listens on the same port beside the child (both share it).
        bool shared = false;
    };
    const std::vector<Case> cases = {
        {"the group on 127.0.0.1", "127.0.0.1", true},
        {"the group on every address", "0.0.0.0", true},
        {"another program", nullptr, false},
        {"the group and another program sharing the port", "127.0.0.1", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        const std::string listen =
            "import os, signal, socket, sys\n"
            "s = socket.socket()\n"
            "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)\n"
            "s.bind((sys.argv[1], 0))\n"
            "s.listen()\n"
            "open('port.part', 'w').write(str(s.getsockname()[1]))\n"
            "os.rename('port.part', 'port')\n"
            "signal.pause()\n";
        auto child = SpawnedProcess::spawn(SpawnOptions{
            .program = "/usr/bin/python3",
            .arguments = c.address != nullptr ? std::vector<std::string>{"-c", listen, c.address}
                                              : std::vector<std::string>{"-c", "import signal; signal.pause()"},
            .environment = {},
            .working_dir = dir.path(),
            .output_fd = STDERR_FILENO,
        });
        ASSERT_TRUE(child) << child.error();
        std::uint16_t port = 0;
        int stranger = -1;
        if (c.address != nullptr) {
            ASSERT_TRUE(eventually([&] { return fs::exists(dir / "port"); }));
            port = static_cast<std::uint16_t>(std::stoul(testing::read_text(dir / "port")));
            if (c.shared) {
                stranger = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                const int on = 1;
                ASSERT_EQ(::setsockopt(stranger, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on), 0);
                sockaddr_in address{};
                address.sin_family = AF_INET;
                address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                address.sin_port = htons(port);
                ASSERT_EQ(::bind(stranger, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
                ASSERT_EQ(::listen(stranger, 1), 0);
            }
        } else {
            stranger = testing::listen_on_loopback(0);
            ASSERT_GE(stranger, 0);
            port = testing::bound_port(stranger);
        }
        EXPECT_EQ(group_listens_on((*child)->pid(), port), c.ours);
        if (stranger >= 0) {
            ::close(stranger);
        }
        (*child)->kill_and_wait();
        EXPECT_FALSE(group_listens_on((*child)->pid(), port)) << "nobody listens any more";
    }
}

// The end of a child is seen the moment it comes, without reaping it; a running child keeps
// the watch waiting for the whole limit.
TEST(ExitWatch, SeesTheEndAtOnceAndLeavesTheReapingToTheOwner) {
    testing::TempDir dir;
    auto child = spawn_shell(dir, "exec sleep 1000");
    ASSERT_TRUE(child);
    auto watch = ExitWatch::of(child->pid());
    ASSERT_TRUE(watch) << watch.error();
    EXPECT_FALSE(watch->ended_within(200ms));
    ::kill(child->pid(), SIGKILL);
    EXPECT_TRUE(watch->ended_within(30s));
    // Not reaped by the watch: the owner still learns how the child ended.
    const auto status = child->try_wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->text(), "signal: 9 (SIGKILL)");
    EXPECT_TRUE(watch->ended_within(0ms)) << "an ended child stays ended";
}

}  // namespace
}  // namespace mirelo::platform
