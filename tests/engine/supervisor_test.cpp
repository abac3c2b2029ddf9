/*
 * Tests the engine supervisor in two layers: pure rules (thread count, exit-status text, key file,
 * port choice), then whole launches through a HeadlessApp whose engine interpreter is a shell
 * script written by the fixture. A ShortClock replaces real time, so every back-off wait returns
 * at once and is recorded, and a test can hold a wait to keep the engine down or jump the clock to
 * make a run look long. Each fixture test ends in TearDown, which frees any held wait, shuts the
 * engine down and waits for every supervisor to finish. Tests that need ports first find a free
 * range of their own with hold_port_range and close it again with let_go.
 */
#include "engine/supervisor.hpp"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/files.hpp"
#include "common/http_client.hpp"
#include "common/state_slots.hpp"
#include "edge/edge.hpp"
#include "edge/phone_api.hpp"
#include "engine/catalogue.hpp"
#include "platform/child.hpp"
#include "platform/computer.hpp"
#include "support/files.hpp"
#include "support/headless_app.hpp"
#include "support/loopback_port.hpp"
#include "support/process.hpp"
#include "support/process_table.hpp"
#include "support/running_receiver.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mirelo::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::HeadlessApp;
using testing::read_lines;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Virtual time for the supervisor: every wait it asks for moves the clock on at once (with a
// moment of real time so the stand-in engine gets to run), and the test can jump ahead.
class ShortClock {
public:
    // The closures capture this, so this ShortClock must outlive every supervisor given the clock;
    // the fixture's TearDown waits for all supervisors to end before its members are destroyed.
    SupervisorClock clock() {
        return SupervisorClock{
            .now = [this] { return std::chrono::steady_clock::time_point{} + offset(); },
            .sleep =
                [this](std::chrono::milliseconds d) {
                    {
                        // The offset moves on by the whole wait at once, so the supervisor sees
                        // the time pass without waiting in real time.
                        std::unique_lock lock(mutex_);
                        offset_ += d;
                        // Only waits of one second or more count as back-off waits; shorter ones,
                        // such as polls and readiness intervals, are neither recorded nor held.
                        if (d >= 1s) {
                            // Recorded in whole seconds by truncation, so a 5000 ms wait is stored
                            // as 5.
                            waits_.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
                            // held_ tells holding() that this wait is stuck; when hold_ is false
                            // the wait predicate is already true and nothing blocks.
                            held_ = hold_;
                            released_.wait(lock, [this] { return !hold_; });
                            held_ = false;
                        }
                    }
                    std::this_thread::sleep_for(2ms);
                },
        };
    }
    // From now on every back-off wait lasts until release(): the engine stays down while the
    // test acts.
    void hold() {
        // Only a wait that starts after this call is held; one already past its wait check goes
        // on.
        std::lock_guard lock(mutex_);
        hold_ = true;
    }
    // Whether a back-off wait is being held now.
    bool holding() {
        std::lock_guard lock(mutex_);
        return held_;
    }
    // hold_ is cleared under the lock and the waiters are woken after it; the wait's predicate
    // rechecks hold_, so a wake-up cannot be lost.
    void release() {
        {
            std::lock_guard lock(mutex_);
            hold_ = false;
        }
        released_.notify_all();
    }
    // Moves the time without recording a wait, so a run already in progress appears to have lasted
    // that long.
    void jump(std::chrono::seconds d) {
        std::lock_guard lock(mutex_);
        offset_ += d;
    }
    // The back-off waits so far, in seconds.
    std::vector<long> waits() {
        std::lock_guard lock(mutex_);
        return waits_;
    }

private:
    // Read under the lock because now() is called from the supervisor's threads while the test may
    // jump or sleep.
    std::chrono::milliseconds offset() {
        std::lock_guard lock(mutex_);
        return offset_;
    }
    std::mutex mutex_;
    std::condition_variable released_;
    std::chrono::milliseconds offset_{0};
    std::vector<long> waits_;
    bool hold_ = false;
    bool held_ = false;
};

// True once the process is gone or a zombie nobody has reaped yet (it runs nothing more).
bool gone(pid_t pid) {
    // kill with signal 0 checks only whether the pid exists; ESRCH means it does not.
    if (::kill(pid, 0) != 0 && errno == ESRCH) {
        return true;
    }
    // The state letter follows the closing parenthesis of the command name and a blank; rfind
    // copes with a name that itself holds ')'. For "123 (sh) Z 1 ...", close is 7 and stat[9] is
    // 'Z'.
    const std::string stat = read_text(fs::path("/proc") / std::to_string(pid) / "stat");
    const auto close = stat.rfind(')');
    // An unreadable or cut-short stat text counts as gone too.
    return close == std::string::npos || stat.size() < close + 3 || stat[close + 2] == 'Z' || stat[close + 2] == 'X';
}

// The first line of the file as a pid, or 0 when no lines are read, so callers can wait for a
// value above 0.
pid_t read_pid(const fs::path& file) {
    const auto lines = read_lines(file);
    return lines.empty() ? 0 : static_cast<pid_t>(std::stol(lines.front()));
}

// A HeadlessApp with an engine root in which a shell script stands in for the environment's
// Python, and an ffmpeg where the environment keeps it.
class Supervisor : public ::testing::Test {
protected:
    void SetUp() override {
        root = *app.app_local_data_dir() / "engine";
        source = *app.resource_dir() / "engine";
        fs::create_directories(source);
        fs::create_directories(ffmpeg_folder_path(root));
        std::ofstream(ffmpeg_folder_path(root) / "ffmpeg-linux64-v7.0") << "stand-in";
    }

    // The release comes first: a back-off wait left held would block the supervisor, and then
    // shutdown and the wait for supervisors would hang.
    void TearDown() override {
        short_clock.release();
        shutdown_engine(app);
        EXPECT_TRUE(eventually([] { return live_supervisors() == 0; }, 20s)) << "a supervisor did not end";
    }

    // The body of the stand-in interpreter, after "#!/bin/sh".
    void engine_script(const std::string& body) {
        // The script goes exactly where the supervisor looks for the environment's Python;
        // owner_all makes it executable. A test that writes no script gets a launch that fails for
        // lack of the interpreter.
        const auto python = venv_python_path(root);
        fs::create_directories(python.parent_path());
        std::ofstream(python) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(python, fs::perms::owner_all);
    }

    Result<> start() {
        // Default readiness settings, with the short clock so back-offs take no real time.
        EngineTimings timings{.clock = short_clock.clock(), .readiness = {}};
        return start_engine(app, "sensevoice", timings);
    }

    // The messages of the program's log, without their time stamps.
    std::vector<std::string> log() {
        std::vector<std::string> messages;
        for (const auto& line : read_lines(*app.app_log_dir() / "mirelo.log")) {
            // The first 24 characters are taken as the time stamp; a line no longer than that is
            // kept whole.
            messages.push_back(line.size() > 24 ? line.substr(24) : line);
        }
        return messages;
    }
    std::size_t count_in_log(std::string_view prefix) {
        std::size_t n = 0;
        for (const auto& line : log()) {
            n += line.starts_with(prefix) ? 1U : 0U;
        }
        return n;
    }

    // The engine's current status line; empty until the supervisor or readiness wait reports
    // something.
    std::optional<std::string> message() { return app.slots().engine.lock()->message; }

    TempDir tmp;
    HeadlessApp app{tmp.path()};
    ShortClock short_clock;
    fs::path root;
    fs::path source;
};

TEST(SupervisorRules, ThreadCountFollowsTheProcessors) {
    // Pinned by these cases: an unknown count (0) gives 4, one to five processors give 2, 12 give
    // 6, and 16 or more give 8.
    const std::map<unsigned, unsigned> cases = {{0, 4}, {1, 2}, {4, 2}, {5, 2}, {12, 6}, {16, 8}, {32, 8}};
    for (const auto& [processors, threads] : cases) {
        EXPECT_EQ(sherpa_threads(processors), threads) << processors << " processors";
    }
}

TEST(SupervisorRules, ExitStatusTexts) {
    struct Case {
        platform::ExitStatus status;
        const char* text;
    };
    // Codes that fit a signed int are shown in decimal; 0xc0000005 is shown in hex; a signal also
    // gets its name.
    const Case cases[] = {
        {{.signalled = false, .code = 0}, "exit code: 0"},
        {{.signalled = false, .code = 3}, "exit code: 3"},
        {{.signalled = false, .code = 0x7fffffff}, "exit code: 2147483647"},
        {{.signalled = false, .code = 0xc0000005}, "exit code: 0xc0000005"},
        {{.signalled = true, .code = 9}, "signal: 9 (SIGKILL)"},
        {{.signalled = true, .code = 15}, "signal: 15 (SIGTERM)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.status.text(), c.text);
    }
}

TEST(SupervisorRules, KeyFileIsKeptWhenLongEnoughElseReplaced) {
    struct Case {
        const char* name;
        std::optional<std::string> content;  // none: no file
        bool kept;
    };
    // The length is asserted so that each substr case below is exactly as long as its name says.
    const std::string forty = "k0123456789abcdefghijklmnopqrstuvwxyz-._";
    ASSERT_EQ(forty.size(), 40U);
    // Blanks and line ends around the key are trimmed before its length is judged: 32 characters
    // are kept, 31 are replaced even when padded to 40, and bytes that are not UTF-8 or a missing
    // file also lead to a new key.
    const Case cases[] = {
        {"forty with blanks and a line end", "  " + forty + " \t\n", true},
        {"exactly 32", forty.substr(0, 32), true},
        {"31", forty.substr(0, 31), false},
        {"31 padded with blanks to 40", "    " + forty.substr(0, 31) + "     ", false},
        {"forty but not UTF-8", forty.substr(0, 38) + "\xff\xfe", false},
        {"missing", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        // A root that does not exist yet: the missing case shows engine_key makes the folders and
        // the file itself.
        const auto root = tmp / "nested" / "engine";
        if (c.content) {
            fs::create_directories(root);
            // Binary, so the bytes land exactly as given, including the line end and the invalid
            // UTF-8 pair.
            std::ofstream(key_file_path(root), std::ios::binary) << *c.content;
            // As an older build or a hand could leave it: readable by everyone.
            fs::permissions(key_file_path(root), fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
        }
        const auto key = engine_key(root);
        ASSERT_TRUE(key) << key.error();
        const std::string on_disk = read_text(key_file_path(root));
        // Both a kept file and a new one end up readable and writable by the owner only; the kept
        // file gets its permissions tightened without its text being changed.
        EXPECT_EQ(fs::status(key_file_path(root)).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write)
            << "the key is a secret, kept or new";
        if (c.kept) {
            EXPECT_EQ(on_disk, *c.content) << "the file must not be rewritten";
            // The key is the trimmed content, so for the padded forty case it is all of forty and
            // for the 32 case its first 32 characters.
            EXPECT_EQ(*key, forty.substr(0, key->size()));
            EXPECT_GE(key->size(), 32U);
        } else {
            // A new key is 48 lowercase hex digits; being at least 32 long, it is kept on the next
            // call.
            ASSERT_EQ(key->size(), 48U);
            EXPECT_EQ(key->find_first_not_of("0123456789abcdef"), std::string::npos) << *key;
            EXPECT_EQ(on_disk, *key) << "48 digits without a line end";
            const auto again = engine_key(root);
            EXPECT_EQ(again, key) << "a made key is reused";
        }
    }
}

// A range of ten ports of the test's own, all free, held in `held` until the test lets them
// go; 0 when there is none. Filling the program's real range would take the ports from
// programs that other tests run at the same time.
std::uint16_t hold_port_range(std::vector<int>& held) {
    // The start depends on the pid so that test processes running at once tend to try different
    // ranges: pid 12345 starts at 42000 + 345 * 10 = 45450. It then steps ten ports at a time
    // below 60000.
    for (std::uint32_t base = 42000 + (static_cast<std::uint32_t>(::getpid()) % 1000) * 10; base < 60000;
         base += 10) {
        // Ports held from the previous, incomplete try are let go before the next range is tried.
        for (const int fd : held) {
            ::close(fd);
        }
        held.clear();
        for (std::uint32_t port = base; port < base + engine_port_count; ++port) {
            if (const int fd = testing::listen_on_loopback(static_cast<std::uint16_t>(port)); fd >= 0) {
                held.push_back(fd);
            }
        }
        // Only a range in which every port could be listened on is returned, with all its
        // descriptors still in held.
        if (held.size() == engine_port_count) {
            return static_cast<std::uint16_t>(base);
        }
    }
    return 0;
}

void let_go(std::vector<int>& held) {
    for (const int fd : held) {
        ::close(fd);
    }
    held.clear();
}

TEST(SupervisorRules, APortIsKeptWhileFreeElseTheNextFreeOneIsTaken) {
    std::vector<int> held;
    const std::uint16_t first = hold_port_range(held);
    ASSERT_NE(first, 0) << "no ten free ports in a row";
    struct Case {
        const char* name;
        std::optional<unsigned> current;  // offset from the first port
        std::set<unsigned> taken;         // offsets
        std::optional<unsigned> chosen;   // none: all taken
    };
    // Offsets are from first. The search starts at the current port when it is in the range and
    // wraps past the end: current 8 with 8, 9 and 0 taken gives 1. A current offset of 12 lies
    // outside, so the search starts at 0, finds it taken and chooses 1.
    const std::vector<Case> cases = {
        {"the first free port for a first launch", std::nullopt, {0, 1}, 2},
        {"the current port while it is free", 4, {0, 1, 2}, 4},
        {"the next free one after a taken current port", 4, {4, 5}, 6},
        {"round the end of the range", 8, {8, 9, 0}, 1},
        {"a current port outside the range counts as none", 12, {0}, 1},
        {"all taken", 3, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with none of the range held, then takes exactly its own ports.
        let_go(held);
        for (const unsigned offset : c.taken) {
            const int fd = testing::listen_on_loopback(static_cast<std::uint16_t>(first + offset));
            ASSERT_GE(fd, 0);
            held.push_back(fd);
        }
        const auto current = c.current ? std::optional(static_cast<std::uint16_t>(first + *c.current)) : std::nullopt;
        const auto port = free_engine_port(first, current);
        if (c.chosen) {
            ASSERT_TRUE(port) << port.error();
            EXPECT_EQ(*port, first + *c.chosen);
        } else {
            ASSERT_FALSE(port);
            // The error names the first port of the range, not the current one.
            EXPECT_EQ(port.error(), fmt::format("端口 {} 起往后 10 个都被占了", first));
        }
    }
    let_go(held);
}

// Nothing started, and an earlier run's link, which names a port anyone may hold, is neither
// kept on disk nor used by the receiver.
TEST_F(Supervisor, AllTenPortsTakenStartsNothing) {
    // Holding all ten ports of the range makes free_engine_port fail for this launch.
    std::vector<int> held;
    const std::uint16_t first = hold_port_range(held);
    ASSERT_NE(first, 0) << "no ten free ports in a row";
    engine_script("echo started > '" + (tmp / "started").string() + "'; exec sleep 1000");
    const auto edge_dir = *app.app_data_dir() / "edge";
    auto receiver = testing::running_receiver(edge_dir);
    *app.slots().edge.running.lock() = receiver;
    // The link names the range's first port and is loaded into the receiver before the start, so
    // the test can check that the failed start takes it down.
    write_text(edge_dir / "engine.json", fmt::format(R"({{"base":"http://127.0.0.1:{}/","key":"an earlier key"}})", first));
    ASSERT_EQ(edge::reload_engine(edge_dir, receiver->state->engine), true);
    // first_port makes the supervisor search this test's own range instead of the default one.
    const auto started = start_engine(app, "sensevoice",
                                      EngineTimings{.clock = short_clock.clock(), .readiness = {}, .first_port = first});
    // Closed before any assertion, so a failed ASSERT does not leave the ports held.
    for (const int fd : held) {
        ::close(fd);
    }
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), fmt::format("端口 {} 起往后 10 个都被占了", first));
    EXPECT_EQ(live_supervisors(), 0U);
    EXPECT_FALSE(app.slots().engine.lock()->running.has_value());
    // Real time for a launch that should not have happened to write its file.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(fs::exists(tmp / "started"));
    EXPECT_FALSE(fs::exists(edge_dir / "engine.json"));
    EXPECT_FALSE(receiver->state->engine.lock()->usable().has_value());
    // Reading the same link back from a file does not make it usable again.
    write_text(edge_dir / "engine.json", fmt::format(R"({{"base":"http://127.0.0.1:{}/","key":"an earlier key"}})", first));
    EXPECT_EQ(edge::reload_engine(edge_dir, receiver->state->engine), false);
}

TEST_F(Supervisor, UnknownTierIsRefused) {
    // The tier name is matched exactly: "SenseVoice" is not "sensevoice".
    const auto started = start_engine(app, "SenseVoice");
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "没有这一档：SenseVoice");
    EXPECT_EQ(live_supervisors(), 0U);
}

TEST_F(Supervisor, LaunchesTheEngineAsDescribed) {
    // PYTHONPATH from the test's environment must be replaced by the source folder, while an
    // unrelated variable must reach the engine unchanged.
    testing::ScopedEnv elsewhere("PYTHONPATH", "/somewhere/else");
    testing::ScopedEnv kept("MIRELO_TEST_KEPT", "still here");
    // One more candidate before the real ffmpeg in whatever order the folder lists: a folder
    // with the right name is never taken.
    fs::create_directories(ffmpeg_folder_path(root) / "ffmpeg-folder");
    const auto out = tmp / "seen";
    // The script prints each argument on its own line, its working folder and each variable,
    // writes them to a .part file and renames it, so the test never reads a half-written file. It
    // then writes to stdout and to stderr, which must both land in engine.log, and execs sleep to
    // keep running.
    engine_script("{ printf 'arg=%s\\n' \"$@\"; echo \"cwd=$(pwd)\";"
                  " for v in PYTHONPATH PYTHONUTF8 PYTHONIOENCODING ASR_API_KEY MODEL_NAMES ASR_BACKEND"
                  " DIARIZATION_BACKEND SHERPA_MODELS_DIR SHERPA_THREADS FFMPEG_BINARY MIRELO_TEST_KEPT; do"
                  " eval \"echo $v=\\$$v\"; done; } > '" + out.string() + ".part'; mv '" + out.string() + ".part' '" +
                  out.string() + "'; echo 'to the log'; echo 'errors too' >&2; exec sleep 1000");
    ASSERT_TRUE(start());
    ASSERT_TRUE(eventually([&] { return fs::exists(out); }));

    const auto key = read_text(key_file_path(root));
    const auto threads = std::to_string(sherpa_threads(platform::processor_count()));
    // The arguments up to --port; index 7 of the printed lines is the port itself (-m at 0, --port
    // at 6), which is only known after the launch.
    std::vector<std::string> expected = {"arg=-m", "arg=uvicorn", "arg=selfhost_asr.app:create_app", "arg=--factory",
                                         "arg=--host", "arg=127.0.0.1", "arg=--port"};
    const auto lines = read_lines(out);
    ASSERT_GE(lines.size(), 9U);
    const std::string port_line = lines[7];
    // The default range's ports begin with 382, so only that prefix is checked.
    ASSERT_TRUE(port_line.starts_with("arg=382")) << port_line;
    expected.push_back(port_line);
    expected.push_back("arg=--no-access-log");
    expected.push_back("cwd=" + source.string());
    expected.push_back("PYTHONPATH=" + source.string());
    expected.push_back("PYTHONUTF8=1");
    expected.push_back("PYTHONIOENCODING=utf-8");
    expected.push_back("ASR_API_KEY=" + key);
    expected.push_back("MODEL_NAMES=mirelo-local");
    expected.push_back("ASR_BACKEND=sherpa-sensevoice");
    expected.push_back("DIARIZATION_BACKEND=none");
    expected.push_back("SHERPA_MODELS_DIR=" + (root / "models").string());
    expected.push_back("SHERPA_THREADS=" + threads);
    expected.push_back("FFMPEG_BINARY=" + (ffmpeg_folder_path(root) / "ffmpeg-linux64-v7.0").string());
    expected.push_back("MIRELO_TEST_KEPT=still here");
    EXPECT_EQ(lines, expected);

    // Drops "arg=" to keep the port number.
    const auto port = port_line.substr(4);
    EXPECT_TRUE(eventually([&] { return message() == "转写引擎起来了（端口 " + port + "，sherpa-sensevoice）"; }));
    EXPECT_TRUE(eventually([&] {
        return read_lines(*app.app_log_dir() / "engine.log") == std::vector<std::string>{"to the log", "errors too"};
    }));
    EXPECT_TRUE(app.slots().engine.lock()->running.has_value());
}

TEST_F(Supervisor, BacksOffFrom5To300AndAppendsEveryRunToTheEngineLog) {
    engine_script("echo \"run $$\"; exit 3");
    ASSERT_TRUE(start());
    // Doubling from 5 and capped at 300: 160 doubled is 320, so 300 from then on.
    const std::vector<long> sequence = {5, 10, 20, 40, 80, 160, 300, 300, 300};
    // Nine exits fit in 20 real seconds only because the short clock turns each back-off into a
    // couple of milliseconds.
    ASSERT_TRUE(eventually([&] { return count_in_log("转写引擎退出了") >= sequence.size(); }, 20s));
    shutdown_engine(app);
    ASSERT_TRUE(eventually([] { return live_supervisors() == 0; }, 10s));

    std::vector<std::string> notices;
    for (const auto& line : log()) {
        if (line.starts_with("转写引擎退出了")) {
            notices.push_back(line);
        }
    }
    ASSERT_GE(notices.size(), sequence.size());
    for (std::size_t i = 0; i < sequence.size(); ++i) {
        EXPECT_EQ(notices[i], "转写引擎退出了（exit code: 3），" + std::to_string(sequence[i]) + " 秒后重开");
    }
    const auto waits = short_clock.waits();
    ASSERT_GE(waits.size(), sequence.size());
    // Every recorded back-off must match the wait that its notice announced.
    EXPECT_EQ(std::vector<long>(waits.begin(), waits.begin() + static_cast<long>(sequence.size())), sequence);
    // Each run appended its own line; nothing was truncated. The last run may have been
    // stopped before it wrote, or right after its launch, before the supervisor reported it
    // (a run the stop caught gets no report).
    const auto runs = read_lines(*app.app_log_dir() / "engine.log");
    EXPECT_GE(runs.size(), sequence.size());
    EXPECT_LE(runs.size(), count_in_log("转写引擎起来了") + 1);
    // Each line holds the pid of its run, so all lines differ unless one was written twice or cut
    // short.
    EXPECT_EQ(std::set<std::string>(runs.begin(), runs.end()).size(), runs.size()) << "one line per run";
}

TEST_F(Supervisor, ALongRunStartsTheBackOffAgain) {
    // Three quick exits (back-off then at 40), a fourth run that lasts until the test lets it
    // go, then quick exits again.
    const auto count = tmp / "count";
    const auto go = tmp / "go";
    // The script counts its runs in a file; the fourth run loops until the go file appears, and
    // every run exits 1.
    engine_script("n=$(cat '" + count.string() + "' 2>/dev/null || echo 0); n=$((n+1)); echo $n > '" +
                  count.string() + "'\nif [ $n -eq 4 ]; then while [ ! -e '" + go.string() +
                  "' ]; do sleep 0.02; done; fi\nexit 1");
    ASSERT_TRUE(start());
    // Four start reports mean the fourth run is up and blocked in its loop.
    ASSERT_TRUE(eventually([&] { return count_in_log("转写引擎起来了") == 4; }, 20s));
    // The clock moves on 700 s during the fourth run, so the supervisor sees it as a long run and
    // starts its back-off again from 5.
    short_clock.jump(700s);
    std::ofstream(go) << "";
    ASSERT_TRUE(eventually([&] { return count_in_log("转写引擎退出了") >= 5; }, 20s));
    shutdown_engine(app);

    std::vector<std::string> notices;
    for (const auto& line : log()) {
        if (line.starts_with("转写引擎退出了")) {
            // Keeps the text from the full-width comma on, dropping the exit status, which is not
            // compared here.
            notices.push_back(line.substr(line.find("，")));
        }
    }
    ASSERT_GE(notices.size(), 5U);
    EXPECT_EQ(std::vector<std::string>(notices.begin(), notices.begin() + 5),
              (std::vector<std::string>{"，5 秒后重开", "，10 秒后重开", "，20 秒后重开", "，5 秒后重开", "，10 秒后重开"}));
    const auto waits = short_clock.waits();
    ASSERT_GE(waits.size(), 5U);
    EXPECT_EQ(std::vector<long>(waits.begin(), waits.begin() + 5), (std::vector<long>{5, 10, 20, 5, 10}));
}

TEST_F(Supervisor, MissingFfmpegIsReportedAndNothingRuns) {
    // Without ffmpeg the launch fails before the script runs, yet the back-off still grows 5, 10,
    // 20.
    fs::remove_all(ffmpeg_folder_path(root));
    const auto ran = tmp / "ran";
    engine_script("echo ran > '" + ran.string() + "'");
    ASSERT_TRUE(start());
    ASSERT_TRUE(eventually([&] { return short_clock.waits().size() >= 3; }));
    shutdown_engine(app);
    const auto waits = short_clock.waits();
    EXPECT_EQ((std::vector<long>(waits.begin(), waits.begin() + 3)), (std::vector<long>{5, 10, 20}));
    EXPECT_GE(count_in_log("引擎环境里缺 ffmpeg，请重新装一次"), 3U);
    EXPECT_EQ(count_in_log("转写引擎起来了"), 0U);
    EXPECT_EQ(count_in_log("转写引擎退出了"), 0U);
    EXPECT_FALSE(fs::exists(ran));

    // A regular file by another name is no ffmpeg either.
    fs::create_directories(ffmpeg_folder_path(root));
    std::ofstream(ffmpeg_folder_path(root) / "README.md") << "no";
    // Neither the ffmpeg-folder folder of the launch test nor a file named README.md is taken as
    // ffmpeg.
    EXPECT_EQ(find_ffmpeg(root), std::nullopt);
}

TEST_F(Supervisor, MissingInterpreterIsReportedAndRetried) {
    // No script was written, so the interpreter is missing: the launch error carries the system's
    // errno text, is retried after each back-off, and gives no exit notice since nothing ran.
    ASSERT_TRUE(start());
    ASSERT_TRUE(eventually([&] { return short_clock.waits().size() >= 2; }));
    shutdown_engine(app);
    EXPECT_GE(count_in_log("引擎起不来：No such file or directory"), 2U);
    EXPECT_EQ(count_in_log("转写引擎退出了"), 0U);
}

TEST_F(Supervisor, ASecondStartStopsTheFirstWithoutAnExitNotice) {
    const auto pids = tmp / "pids";
    // exec keeps the shell's pid, so each pid written is that of the sleep that stands for the
    // engine.
    engine_script("echo $$ >> '" + pids.string() + "'; exec sleep 1000");
    ASSERT_TRUE(start());
    ASSERT_TRUE(eventually([&] { return read_lines(pids).size() == 1; }));
    const pid_t first = read_pid(pids);
    ASSERT_TRUE(start());
    // Checked without waiting: the second start must have stopped the first engine before it
    // returned.
    EXPECT_TRUE(gone(first)) << "stopped before start_engine returned";
    ASSERT_TRUE(eventually([&] { return read_lines(pids).size() == 2; }));
    const pid_t second = static_cast<pid_t>(std::stol(read_lines(pids)[1]));
    EXPECT_FALSE(gone(second));
    // Real time in which the first supervisor would have logged an exit notice if it were still
    // watching.
    std::this_thread::sleep_for(100ms);  // several polls of the first supervisor
    EXPECT_EQ(count_in_log("转写引擎退出了"), 0U);

    shutdown_engine(app);
    // Checked at once too: shutdown_engine returns only after the engine has stopped.
    EXPECT_TRUE(gone(second));
    EXPECT_FALSE(app.slots().engine.lock()->running.has_value());
    ASSERT_TRUE(eventually([] { return live_supervisors() == 0; }));
    EXPECT_EQ(count_in_log("转写引擎退出了"), 0U);
    // A third pid would mean the stopped supervisor relaunched the engine.
    EXPECT_EQ(read_lines(pids).size(), 2U) << "nothing launched after the stop";
}

TEST_F(Supervisor, StopLeavesNoProcessOfTheGroup) {
    const auto pid_file = tmp / "pid";
    const auto helper_file = tmp / "helper";
    // The engine's own helper process stays in its group.
    engine_script("sleep 1000 & echo $! > '" + helper_file.string() + "'; echo $$ > '" + pid_file.string() +
                  "'; wait");
    ASSERT_TRUE(start());
    ASSERT_TRUE(eventually([&] { return read_pid(pid_file) > 0 && read_pid(helper_file) > 0; }));
    const pid_t engine = read_pid(pid_file);
    const pid_t helper = read_pid(helper_file);
    // A group leader's group id equals its own pid.
    EXPECT_EQ(::getpgid(engine), engine) << "the engine leads a group of its own";
    EXPECT_EQ(::getpgid(helper), engine);

    shutdown_engine(app);
    EXPECT_TRUE(gone(engine));
    // The helper may take a moment to end, so it is waited for, while the engine itself must be
    // gone already.
    EXPECT_TRUE(eventually([&] { return gone(helper); }));
    // kill with a negative pid and signal 0 fails with ESRCH once no process of that group is
    // left.
    EXPECT_TRUE(eventually([&] { return ::kill(-engine, 0) != 0 && errno == ESRCH; }));
    // A stop with no engine running must simply return.
    shutdown_engine(app);  // nothing left to stop: harmless
}

TEST_F(Supervisor, EngineDiesWithTheProgram) {
    const auto pid_file = tmp / "pid";
    // What the engine starts (its ffmpeg, in the real one) gets no parent-death signal of its own.
    engine_script("sleep 1000 & echo $$ > '" + pid_file.string() + ".part'; mv '" + pid_file.string() + ".part' '" +
                  pid_file.string() + "'; exec sleep 1000");
    // The program runs in a process of its own: forking the test process instead would copy a
    // process with running threads, whose locks a child can find held for ever.
    testing::ChildProcess program({MIRELO_ENGINE_STARTER, tmp.path().string()}, testing::EnvChanges{},
                                  tmp / "program.out");
    // Stops waiting on whichever comes first: the engine's pid, a recorded start failure, or the
    // program ending.
    const bool started = eventually(
        [&] { return fs::exists(pid_file) || fs::exists(tmp / "start-failed") || !program.running(); }, 60s);
    const pid_t engine = fs::exists(pid_file) ? read_pid(pid_file) : 0;
    // SIGKILL gives the program no chance to stop its engine, so only the parent-death signal can
    // end it.
    program.stop(SIGKILL);
    // The checks come after the kill so that a failed assertion does not leave the program
    // running.
    ASSERT_FALSE(fs::exists(tmp / "start-failed")) << read_text(tmp / "start-failed");
    ASSERT_TRUE(started);
    ASSERT_GT(engine, 0) << read_text(tmp / "program.out");
    EXPECT_TRUE(eventually([&] { return gone(engine); })) << "the parent-death signal ends the engine";
    // The background sleep has no parent-death signal of its own, so it too must be ended for the
    // group to empty.
    EXPECT_TRUE(eventually([&] { return testing::live_group_members(engine).empty(); }))
        << testing::live_group_members(engine).size() << " processes of the engine's group outlived the program";
}

// Each relaunch ends what the launch before it left in its group, the group's guardian too.
TEST_F(Supervisor, ARelaunchLeavesNothingOfTheLaunchBefore) {
    const auto pids = tmp / "pids";
    // Each run leaves a sleep in its group and exits 3; the next relaunch must end that leftover.
    engine_script("sleep 1000 & echo $$ >> '" + pids.string() + "'; exit 3");
    ASSERT_TRUE(start());
    // At least four launches, so several relaunches were checked.
    ASSERT_TRUE(eventually([&] { return read_lines(pids).size() >= 4; }, 20s));
    shutdown_engine(app);
    for (const auto& line : read_lines(pids)) {
        const auto engine = static_cast<pid_t>(std::stol(line));
        EXPECT_TRUE(eventually([&] { return testing::live_group_members(engine).empty(); }))
            << testing::live_group_members(engine).size() << " processes left of the launch " << engine;
    }
}

// What a phone sends to the receiver, forwarded as the receiver forwards it.
edge::Response forward_models(AppHandle& app, const std::shared_ptr<edge::EdgeState>& receiver) {
    // The coroutine runs on the app's executor; get() blocks the calling test thread until it
    // finishes.
    edge::Request request{.method = "GET", .target = "/v1/models", .headers = {}, .body = {}};
    return boost::asio::co_spawn(app.runtime().executor(), edge::proxy_to_engine(receiver, std::move(request)),
                                 boost::asio::use_future)
        .get();
}

// The engine's port taken by another program while the engine is down: the engine comes back
// on the next free port, and the link follows it; meanwhile phones get the receiver's own
// answer, and the other program never sees their requests.
TEST_F(Supervisor, APortTakenWhileTheEngineIsDownMovesTheEngineAndTheLinkFollows) {
    std::vector<int> range;
    // A free range is found and then let go, so that the engine itself can listen there.
    const std::uint16_t first = hold_port_range(range);
    ASSERT_NE(first, 0) << "no ten free ports in a row";
    let_go(range);
    const auto edge_dir = *app.app_data_dir() / "edge";
    auto receiver = testing::running_receiver(edge_dir);
    auto client = HttpClient::create(HttpClientOptions{.use_proxy = false});
    ASSERT_TRUE(client) << client.error();
    receiver->state->client = *client;
    *app.slots().edge.running.lock() = receiver;
    // An earlier run's link names a port that is no longer this engine's.
    write_text(edge_dir / "engine.json", R"({"base":"http://127.0.0.1:9/","key":"an earlier key"})");
    const auto loaded = edge::reload_engine(edge_dir, receiver->state->engine);
    ASSERT_TRUE(loaded && *loaded);

    const auto pids = tmp / "pids";
    const auto requests = tmp / "requests.jsonl";
    engine_script("echo $$ >> '" + pids.string() + "'; exec /usr/bin/python3 '" +
                  (testing::source_dir() / "tests" / "edge" / "stand_in_engine.py").string() + "' '" +
                  (tmp / "port").string() + "' '" + requests.string() + "' \"$8\"");
    // A link counts as naming the port only if both the file on disk and the receiver's loaded
    // link name it.
    const auto link_names = [&](std::uint16_t port) {
        const std::string base = fmt::format("http://127.0.0.1:{}/", port);
        const auto link = receiver->state->engine.lock()->usable();
        return read_text(edge_dir / "engine.json").find(base) != std::string::npos && link && link->base == base;
    };
    const auto phone_requests = [&] {
        std::size_t n = 0;
        for (const auto& line : read_lines(requests)) {
            n += line.find("/v1/models") != std::string::npos ? 1U : 0U;
        }
        return n;
    };
    ASSERT_TRUE(start_engine(app, "sensevoice",
                             EngineTimings{.clock = short_clock.clock(),
                                           .readiness = {.deadline = 30s, .interval = 50ms, .request_timeout = 2s},
                                           .first_port = first}));
    // Checked at once: start_engine takes the earlier link down before it returns.
    EXPECT_FALSE(receiver->state->engine.lock()->usable().has_value()) << "the earlier run's link was taken down";
    ASSERT_TRUE(eventually([&] { return link_names(first); }, 30s)) << read_text(edge_dir / "engine.json");
    const auto key = read_text(key_file_path(root));
    EXPECT_EQ(receiver->state->engine.lock()->usable().value().key, key);
    // The forward reaches the engine, which records exactly one phone request.
    EXPECT_EQ(forward_models(app, receiver->state).status, 200);
    EXPECT_EQ(phone_requests(), 1U);

    // The engine dies; while it is down another program takes its port.
    short_clock.hold();
    // The last pid written is the current engine; exec kept the script's pid.
    ASSERT_EQ(::kill(static_cast<pid_t>(std::stol(read_lines(pids).back())), SIGKILL), 0);
    // Once a wait is held the supervisor has handled the exit, and by then the link must be gone
    // from disk and from the receiver.
    ASSERT_TRUE(eventually([&] { return short_clock.holding(); }));
    EXPECT_FALSE(fs::exists(edge_dir / "engine.json"));
    EXPECT_FALSE(receiver->state->engine.lock()->usable().has_value());
    // The other program only listens and never accepts, so any request sent to it would stay
    // queued there.
    const int stranger = testing::listen_on_loopback(first);
    ASSERT_GE(stranger, 0) << errno_text(errno);
    const auto outage = forward_models(app, receiver->state);
    // With no link the receiver answers on its own, and no phone request reaches the stranger.
    EXPECT_TRUE(outage.status == 502 || outage.status == 503) << outage.status << " " << outage.body;

    // Back on the next port, linked again once it answers there.
    short_clock.release();
    ASSERT_TRUE(eventually([&] { return link_names(first + 1); }, 30s)) << read_text(edge_dir / "engine.json");
    EXPECT_EQ(count_in_log(fmt::format("转写引擎起来了（端口 {}，sherpa-sensevoice）", first + 1)), 1U);
    // One readiness report per launch, two in all.
    EXPECT_EQ(count_in_log("转写引擎就绪："), 2U);
    EXPECT_EQ(forward_models(app, receiver->state).status, 200);
    EXPECT_EQ(phone_requests(), 2U);
    // No connection is queued on the stranger's socket; the EAGAIN expects listen_on_loopback's
    // socket not to block.
    EXPECT_EQ(::accept(stranger, nullptr, nullptr), -1) << "the other program was reached";
    EXPECT_EQ(errno, EAGAIN);
    ::close(stranger);

    // The program quits: the link goes with the engine.
    shutdown_engine(app);
    EXPECT_FALSE(fs::exists(edge_dir / "engine.json"));
    EXPECT_FALSE(receiver->state->engine.lock()->usable().has_value());
}

}  // namespace
}  // namespace mirelo::engine
