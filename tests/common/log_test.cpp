/*
 * Tests the appender that writes one line per call: a 23-character local-time stamp, a blank, the
 * escaped and length-capped message and a line feed, into mirelo.log under the given folder. Past
 * the size threshold it moves that file to mirelo.1.log first. Each test runs in a fresh TempDir
 * through the LogTest fixture and reads results back with read_text or read_lines. Concurrency
 * tests release threads together through a latch and join them by clearing their jthread vector.
 * The last tests check where log_line and log_line_early put the folder: under a HeadlessApp's
 * data folder, or under XDG_DATA_HOME or HOME.
 */
#include "common/log.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <latch>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/files.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/headless_app.hpp"
#include "support/temp_dir.hpp"

namespace mirelo {
namespace {

namespace fs = std::filesystem;
using testing::ScopedCwd;
using testing::ScopedEnv;
using testing::TempDir;

// 5 × 1024 × 1024 bytes; rotation is expected only when the current file is strictly larger, so
// tests probe threshold − 1, threshold and threshold + 1.
constexpr std::uintmax_t threshold = 5'242'880;
// The stamp is always the first 23 characters of a line; tests cut it off with substr(0, 23) and
// compare the rest on its own.
const std::regex stamp_pattern(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3})");

using testing::read_lines;
using testing::read_text;

// A file of exactly `size` bytes.
void make_file(const fs::path& path, std::uintmax_t size) {
    // One byte makes the file exist; resize_file then zero-fills or truncates it to exactly `size`
    // bytes.
    std::ofstream(path, std::ios::binary).put('x');
    fs::resize_file(path, size);
}

// The stamp as milliseconds since the epoch, read as local time.
std::chrono::milliseconds parse_stamp(const std::string& stamp) {
    std::tm local{};
    int millis = 0;
    // sscanf fills the fields in calendar form; the lines below shift them to the conventions
    // mktime expects.
    const int fields = std::sscanf(stamp.c_str(), "%d-%d-%d %d:%d:%d.%d", &local.tm_year,
                                   &local.tm_mon, &local.tm_mday, &local.tm_hour, &local.tm_min,
                                   &local.tm_sec, &millis);
    EXPECT_EQ(fields, 7) << stamp;
    // tm_year counts from 1900 and tm_mon from 0, so "2024-03-05" becomes tm_year 124, tm_mon 2.
    local.tm_year -= 1900;
    local.tm_mon -= 1;
    // -1 lets mktime work out daylight saving itself instead of shifting a summer-time stamp by an
    // hour.
    local.tm_isdst = -1;
    // mktime reads the fields in the zone set by TZ, so under CST-8 a stamp written in UTC lands
    // eight hours early and fails the before/after bounds.
    return std::chrono::seconds(std::mktime(&local)) + std::chrono::milliseconds(millis);
}

// Wall-clock time cut to milliseconds, the same resolution as the stamp's last field.
std::chrono::milliseconds now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
}

// A time zone far from UTC, so that a stamp in UTC would not pass for local time.
class ScopedTimeZone {
public:
    // tzset makes the C library reread TZ; without it, local-time conversions could keep the old
    // zone.
    explicit ScopedTimeZone(const char* zone) {
        env_.emplace("TZ", zone);
        ::tzset();
    }
    ~ScopedTimeZone() {
        // Resetting the optional restores the previous TZ before the second tzset, so that call
        // picks up the restored zone for later tests.
        env_.reset();
        ::tzset();
    }

private:
    std::optional<ScopedEnv> env_;
};

// Members initialize in declaration order, so logs is built after dir exists.
class LogTest : public ::testing::Test {
protected:
    TempDir dir;
    fs::path logs = dir / "data" / "dev.pelmor.mirelo" / "logs";
    fs::path current = logs / "mirelo.log";
    fs::path older = logs / "mirelo.1.log";
};

TEST_F(LogTest, FirstLineCreatesTheFolderAndItsParents) {
    // The test starts with no data folder, so the first call has to create every level down to
    // logs.
    ASSERT_FALSE(fs::exists(dir / "data"));
    append_log(logs, "启动");
    ASSERT_TRUE(fs::is_regular_file(current));
    const auto lines = read_lines(current);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with(" 启动"));

    append_log(logs, "第二行");
    EXPECT_EQ(read_lines(current).size(), 2u);
}

TEST_F(LogTest, LineIsLocalTimeBlankMessageLineFeed) {
    // POSIX TZ syntax for a zone eight hours east of UTC.
    ScopedTimeZone zone("CST-8");
    struct Case {
        const char* label;
        std::string message;
        std::string written;
    };
    const Case cases[] = {
        {"text", "转给引擎失败：connection refused", "转给引擎失败：connection refused"},
        {"empty", "", ""},
        {"blanks kept, tab escaped", "  two  blanks\tand a tab ", "  two  blanks\\tand a tab "},
        // Written as it is, the continuation would pass for a line of its own.
        {"embedded line break", "first\nsecond", "first\\nsecond"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Removing the file first leaves only this case's line, so the first 23 characters are its
        // stamp.
        fs::remove(current);
        const auto before = now_ms();
        append_log(logs, c.message);
        const auto after = now_ms();

        const std::string text = read_text(current);
        // Even the empty message leaves the stamp, a blank and the line feed.
        ASSERT_GE(text.size(), 23u) << text;
        const std::string stamp = text.substr(0, 23);
        EXPECT_TRUE(std::regex_match(stamp, stamp_pattern)) << stamp;
        EXPECT_EQ(text.substr(23), " " + c.written + "\n");
        const auto at = parse_stamp(stamp);
        // The stamp has to fall between clock readings taken on either side of the call.
        EXPECT_LE(before, at) << stamp;
        EXPECT_LE(at, after) << stamp;
    }
}

// Text from peers and engines reaches log lines as it came; none of it may start a line that
// looks like one of ours or steer a terminal that shows the log.
TEST_F(LogTest, ControlCharactersAreWrittenEscapedSoEachCallIsOneLine) {
    using namespace std::string_literals;
    struct Case {
        const char* label;
        std::string message;
        std::string written;
    };
    const Case cases[] = {
        {"CR", "name\rforged", "name\\rforged"},
        {"LF", "iPhone\n2024-01-01 00:00:00.000 配对成功", "iPhone\\n2024-01-01 00:00:00.000 配对成功"},
        {"CRLF", "a\r\nb", "a\\r\\nb"},
        {"NUL", "before\0after"s, "before\\x00after"},
        {"ESC", "\x1B[2J\x1B[31mred", "\\x1B[2J\\x1B[31mred"},
        {"other C0", "\x01\x08\x0B\x0C\x1F", "\\x01\\x08\\x0B\\x0C\\x1F"},
        {"DEL", "x\x7Fy", "x\\x7Fy"},
        {"U+2028 and U+2029", "a\u2028b\u2029c", "a\\u2028b\\u2029c"},
        {"U+0085", "a\u0085b", "a\\u0085b"},
        {"C1 bounds", "\u0080\u009B\u009F", "\\u0080\\u009B\\u009F"},
        {"plain Chinese", "小米的手机已配对", "小米的手机已配对"},
        // Neighbours of the escaped characters that are not controls stay as they are.
        {"U+00A0 and U+2027", "a\u00A0b\u2027c\u202Ad", "a\u00A0b\u2027c\u202Ad"},
        {"backslash text left alone", R"(C:\new\x41 \u2028 \n)", R"(C:\new\x41 \u2028 \n)"},
        // Invalid UTF-8 is written byte for byte: a lone lead, a cut-off separator, a stray
        // continuation byte and bytes no encoding uses.
        {"invalid UTF-8", "\xC2 \xE2\x80 \x85 \xFF\xFE \xC0\x85 \xE2\x80", "\xC2 \xE2\x80 \x85 \xFF\xFE \xC0\x85 \xE2\x80"},
        {"controls after invalid bytes", "\xE2\xC2\x85\xF0\n", "\xE2\\u0085\xF0\\n"},
    };
    for (const Case& c : cases) {
        // All cases go into one file, so line i can match case i only if every call adds exactly
        // one line.
        append_log(logs, c.message);
    }

    const std::string text = read_text(current);
    EXPECT_EQ(text.find('\r'), std::string::npos);
    std::vector<std::string> lines;
    // The text is split by hand so that a missing final line feed fails the test instead of being
    // dropped.
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        ASSERT_NE(end, std::string::npos) << "the file does not end with a line feed";
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    ASSERT_EQ(lines.size(), std::size(cases)) << text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(cases[i].label);
        // 24 covers the stamp and its blank.
        ASSERT_GE(lines[i].size(), 24u) << lines[i];
        EXPECT_TRUE(std::regex_match(lines[i].substr(0, 23), stamp_pattern)) << lines[i];
        EXPECT_EQ(lines[i].substr(23), " " + cases[i].written);
    }
}

TEST_F(LogTest, RotatesOnlyAboveFiveMebibytes) {
    struct Case {
        std::uintmax_t size;
        bool rotated;
    };
    // The older file's size shows whether the current file was moved over it.
    for (const Case c : {Case{threshold - 1, false}, Case{threshold, false},
                         Case{threshold + 1, true}, Case{threshold + 4096, true}}) {
        SCOPED_TRACE(c.size);
        fs::remove_all(logs);
        fs::create_directories(logs);
        make_file(current, c.size);
        std::ofstream(older, std::ios::binary) << "older generation\n";

        append_log(logs, "new line");

        if (c.rotated) {
            // After rotation the older generation is the whole former current file, and the new
            // file holds only the new line.
            EXPECT_EQ(fs::file_size(older), c.size);
            const auto lines = read_lines(current);
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_TRUE(lines[0].ends_with(" new line"));
        } else {
            EXPECT_EQ(read_text(older), "older generation\n");
            const std::string text = read_text(current);
            EXPECT_GT(text.size(), c.size);
            EXPECT_TRUE(text.ends_with(" new line\n"));
        }
    }
}

TEST_F(LogTest, FailedRenameAppendsToTheLargeFileAndRetriesNextTime) {
    // A non-empty directory at mirelo.1.log makes moving the current file onto it fail.
    fs::create_directories(older / "busy");
    make_file(current, threshold + 1);

    append_log(logs, "into the large file");
    const auto large = fs::file_size(current);
    // The line still lands in the oversized file rather than being dropped.
    EXPECT_GT(large, threshold + 1);
    EXPECT_TRUE(read_text(current).ends_with(" into the large file\n"));
    EXPECT_TRUE(fs::is_directory(older / "busy"));

    // With the obstacle gone, the next call rotates, taking the grown file of size `large`.
    fs::remove_all(older);
    append_log(logs, "after the rotation");
    EXPECT_EQ(fs::file_size(older), large);
    const auto lines = read_lines(current);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with(" after the rotation"));
}

TEST_F(LogTest, UnusableFolderOrFileDropsTheLine) {
    std::ofstream(dir / "plain-file") << "x";
    // plain-file is a file, so the folder below it can't be created; the call must neither throw
    // nor touch the file.
    append_log(dir / "plain-file" / "logs", "lost");
    EXPECT_EQ(read_text(dir / "plain-file"), "x");

    // A directory where mirelo.log belongs makes the file unopenable; it must not be moved aside
    // as a rotation either.
    fs::create_directories(current / "inside");
    append_log(logs, "lost too");
    EXPECT_TRUE(fs::is_directory(current / "inside"));
    EXPECT_FALSE(fs::exists(older));
}

TEST_F(LogTest, ConcurrentWritersNeverInterleave) {
    constexpr int threads = 16;
    constexpr int per_thread = 500;
    // The latch holds all 16 threads until each has arrived, so their writes start together and
    // contend.
    std::latch start(threads);
    std::vector<std::jthread> writers;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int n = 0; n < per_thread; ++n) {
                append_log(logs, fmt::format("writer {:02} line {:03}", t, n));
            }
        });
    }
    // Destroying each jthread joins it, so every line is written before the file is read.
    writers.clear();

    const std::regex line_pattern(
        R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} (writer \d{2} line \d{3}))");
    const auto lines = read_lines(current);
    // 16 × 500 = 8,000 short lines, far below the threshold, so no rotation splits them.
    EXPECT_EQ(lines.size(), std::size_t{threads * per_thread});
    std::set<std::string> seen;
    for (const auto& line : lines) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, line_pattern)) << line;
        // insert fails on a repeated message; together with the counts, every line appears exactly
        // once.
        EXPECT_TRUE(seen.insert(match[1]).second) << "twice: " << line;
    }
    EXPECT_EQ(seen.size(), std::size_t{threads * per_thread});
}

TEST_F(LogTest, ConcurrentWritersCrossingTheThresholdRotateOnce) {
    // The race is narrow; many rounds give it many chances to show.
    constexpr int rounds = 40;
    constexpr int threads = 16;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        fs::remove_all(logs);
        fs::create_directories(logs);
        // One byte above the threshold, so the first writer has to rotate and every later writer
        // has to see the fresh small file.
        make_file(current, threshold + 1);
        std::latch start(threads);
        std::vector<std::jthread> writers;
        for (int t = 0; t < threads; ++t) {
            writers.emplace_back([&, t] {
                start.arrive_and_wait();
                append_log(logs, fmt::format("writer {}", t));
            });
        }
        writers.clear();

        // A second rotation would have moved the fresh small file over the large one and
        // taken its lines along.
        ASSERT_EQ(fs::file_size(older), threshold + 1);
        // All 16 lines end up in the new current file.
        ASSERT_EQ(read_lines(current).size(), std::size_t{threads});
    }
}

// Whatever size a message has, its line is a few KiB: the cut comes after escaping, ends in "…"
// and never splits a character.
TEST_F(LogTest, LongMessagesAreCutSoThatRotationHolds) {
    constexpr std::size_t longest = 4096;
    struct Case {
        const char* label;
        std::string message;
        std::string written;
    };
    const std::string han = "配";  // three bytes
    std::string han_text;
    while (han_text.size() < 10000) {
        han_text += han;
    }
    const Case cases[] = {
        {"exactly the longest", std::string(longest, 'a'), std::string(longest, 'a')},
        {"one byte more", std::string(longest + 1, 'a'), std::string(longest, 'a') + "…"},
        {"50 MB", std::string(50'000'000, 'b'), std::string(longest, 'b') + "…"},
        // 4,096 bytes of escapes come from 1,024 controls.
        {"controls, cut after escaping", std::string(50'000'000, '\x01'), [] {
             std::string out;
             for (int i = 0; i < 1024; ++i) {
                 out += "\\x01";
             }
             // 1,024 × 4-byte escapes = 4,096 bytes.
             return out + "…";
         }()},
        // 4,096 = 3 × 1,365 + 1: the cut goes back to the start of the character it falls in.
        {"Chinese text", han_text, han_text.substr(0, 3 * 1365) + "…"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove(current);
        append_log(logs, c.message);
        const std::string text = read_text(current);
        ASSERT_GE(text.size(), 24u);
        EXPECT_EQ(text.substr(23), " " + c.written + "\n");
    }

    // Two 50 MB messages among ordinary lines leave both generations near the threshold.
    fs::remove_all(logs);
    for (int i = 0; i < 2; ++i) {
        // A 50 MB message is cut to about 4 KiB, so it can't push a file far past the threshold.
        append_log(logs, std::string(50'000'000, 'x'));
        for (int n = 0; n < 2000; ++n) {
            // About 3,045 bytes per line with stamp and line feed; 2,000 of them make about 6 MB,
            // so each round rotates.
            append_log(logs, fmt::format("line {} of round {} ", n, i) + std::string(3000, 'y'));
        }
    }
    // A file can pass the threshold by one capped line before the next call rotates it, which
    // stays within 8,192 bytes.
    EXPECT_LE(fs::file_size(current), threshold + 8192);
    EXPECT_LE(fs::file_size(older), threshold + 8192);
}

// With every descriptor of the process in use, a line is still written: the file is held open.
// A log that is moved away or deleted meanwhile gives way to a new file at the path.
TEST_F(LogTest, LinesNeedNoNewDescriptorAndFollowThePath) {
    append_log(logs, "first");
    // The original limit is restored before any assertion can leave the test early.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    std::vector<int> taken;
    {
        rlimit low = saved;
        // A soft limit of at most 256 keeps the loop that exhausts descriptors short.
        low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 256);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
        // Opens /dev/null until open fails, leaving the process no free descriptor.
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
            taken.push_back(fd);
        }
        // EMFILE confirms the loop stopped at the per-process limit rather than for another
        // reason.
        EXPECT_EQ(errno, EMFILE);
        // This call can only succeed through a descriptor kept open since the "first" call.
        append_log(logs, "接收口收连接出错：Too many open files");
        for (const int fd : taken) {
            ::close(fd);
        }
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    }
    ASSERT_FALSE(taken.empty());
    auto lines = read_lines(current);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[1].ends_with(" 接收口收连接出错：Too many open files"));

    // The held file now sits at another path; the next call has to notice and open a new
    // mirelo.log.
    fs::rename(current, logs / "moved.log");
    append_log(logs, "after the move");
    // moved.log keeps exactly its two earlier lines: nothing more goes to the old file.
    EXPECT_EQ(read_lines(logs / "moved.log").size(), 2u);
    lines = read_lines(current);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with(" after the move"));

    // With the whole folder gone, the next call has to recreate it.
    fs::remove_all(logs);
    append_log(logs, "after the deletion");
    lines = read_lines(current);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with(" after the deletion"));
}

TEST_F(LogTest, LogLineWritesToTheShellsLogFolder) {
    // The app's data folder resolves under dir, so log_line writes to the same path as the
    // fixture's current.
    testing::HeadlessApp app(dir.path());
    log_line(app, "托盘已就绪");
    const auto lines = read_lines(current);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with(" 托盘已就绪"));
}

TEST_F(LogTest, LogLineWithoutFoldersWritesNothing) {
    testing::HeadlessApp app(dir.path());
    // break_folders makes the folder lookup fail; log_line must then create nothing, not even
    // folders.
    app.break_folders("找不到用户数据文件夹：测试");
    log_line(app, "lost");
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST_F(LogTest, LogLineEarlyFindsTheFolderFromTheEnvironment) {
    fs::create_directory(dir / "cwd");
    // A relative XDG_DATA_HOME would resolve under this working directory, which is checked to
    // stay empty.
    ScopedCwd cwd(dir / "cwd");
    struct Case {
        const char* label;
        std::optional<std::string> xdg;
        std::optional<std::string> home;
        std::optional<fs::path> folder;  // nothing: no line anywhere
    };
    const Case cases[] = {
        {"xdg data home", (dir / "xdg").string(), (dir / "home").string(),
         dir / "xdg" / "dev.pelmor.mirelo" / "logs"},
        {"home", std::nullopt, (dir / "home").string(),
         dir / "home" / ".local" / "share" / "dev.pelmor.mirelo" / "logs"},
        {"relative xdg, no home", "xdg", std::nullopt, std::nullopt},
        {"neither", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
        ScopedEnv home("HOME", c.home);

        log_line_early("启动失败：测试");

        std::vector<fs::path> written;
        // Every regular file under dir is collected to prove exactly one was written, and where.
        for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
            if (entry.is_regular_file()) {
                written.push_back(entry.path());
            }
        }
        if (c.folder) {
            ASSERT_EQ(written, std::vector<fs::path>{*c.folder / "mirelo.log"});
            EXPECT_TRUE(read_text(written[0]).ends_with(" 启动失败：测试\n"));
        } else {
            EXPECT_TRUE(written.empty());
        }
        // All but cwd is cleared so the next case starts from an empty tree.
        for (const auto& entry : fs::directory_iterator(dir.path())) {
            if (entry.path().filename() != "cwd") {
                fs::remove_all(entry.path());
            }
        }
        EXPECT_TRUE(fs::is_empty(dir / "cwd"));
    }
}

}  // namespace
}  // namespace mirelo
