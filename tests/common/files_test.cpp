/*
 * Tests the file helpers: reading a whole file into a string or an errc, replacing a file
 * atomically through a temporary file with a given mode, and making an owner-only folder. Each
 * test runs in its own temporary directory under a fixed umask. The write tests check what is left
 * on disk after success, after concurrent writers and after each kind of failure: the target's
 * content and mode, whether the temporary file remains, and how many entries the directory holds.
 */
#include "common/files.hpp"

#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <string>

#include <atomic>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace mirelo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using namespace std::string_literals;

// Binary mode lets embedded NULs and high bytes through unchanged, and the temporary stream
// flushes and closes at the end of the statement.
void put(const fs::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

using testing::read_text;

// Masks with 07777 so the setuid, setgid and sticky bits count along with the permissions. If stat
// fails it returns 0xFFFF, which lies outside that mask, so no expected mode can match a missing
// path.
unsigned mode_of(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0xFFFFu;
}

// The umask takes part in the mode a new file gets; fix it for the test.
class FilesTest : public ::testing::Test {
protected:
    // With a mask of 022 a requested 0644 or 0700 reaches the disk intact. umask returns the
    // previous mask, and the destructor puts it back.
    FilesTest() : saved_umask_(::umask(022)) {}
    ~FilesTest() override { ::umask(saved_umask_); }

    TempDir dir;

private:
    mode_t saved_umask_;
};

TEST_F(FilesTest, ReadWholeFile) {
    // The "s" suffix keeps the embedded NUL, which a plain C string would cut off, and the 200000
    // trailing bytes make the read span many kilobytes.
    const std::string binary = "a\0b\xff 中文"s + std::string(200'000, 'z');
    put(dir / "binary", binary);
    put(dir / "empty", "");
    fs::create_directory(dir / "folder");

    struct Case {
        const char* name;
        std::optional<std::string> bytes;
        std::errc error;
        const char* text;
    };
    // Each case has either the expected bytes or the expected errc together with its text. The
    // empty file must read as a present, empty string, not as an error.
    const Case cases[] = {
        {"binary", binary, {}, ""},
        {"empty", "", {}, ""},
        {"missing", std::nullopt, std::errc::no_such_file_or_directory,
         "No such file or directory"},
        {"folder", std::nullopt, std::errc::is_a_directory, "Is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto read = read_whole_file(dir / c.name);
        if (c.bytes) {
            // On an unexpected failure the assertion message shows why the read failed.
            ASSERT_TRUE(read.has_value()) << error_text(read.error());
            EXPECT_EQ(*read, *c.bytes);
        } else {
            ASSERT_FALSE(read.has_value());
            EXPECT_EQ(read.error(), c.error);
            EXPECT_EQ(error_text(read.error()), c.text);
        }
    }
}

TEST_F(FilesTest, AtomicWriteReplacesTheTargetWithTheGivenMode) {
    // Two different modes show that the mode comes from the argument and not from a default. Both
    // rounds reuse the same target and temporary path.
    for (const fs::perms mode : {fs::perms(0600), fs::perms(0644)}) {
        SCOPED_TRACE(static_cast<unsigned>(mode));
        const auto target = dir / "state.json";
        const auto temp = dir / "state.json.tmp";
        put(target, "old");
        // A temporary file left by an earlier failed write, open to everyone.
        put(temp, "stale");
        // A stale temporary file that is readable and writable by everyone must neither pass its
        // 0666 mode on to the target nor leave its content behind.
        fs::permissions(temp, fs::perms(0666));

        const auto written = write_file_atomic(target, "{\"new\":true}", temp, mode);
        ASSERT_TRUE(written.has_value()) << written.error();
        EXPECT_EQ(read_text(target), "{\"new\":true}");
        EXPECT_EQ(mode_of(target), static_cast<unsigned>(mode));
        // After a successful write the temporary file is gone, renamed onto the target.
        EXPECT_FALSE(fs::exists(temp));
    }
}

TEST_F(FilesTest, AtomicWriteCreatesMissingParents) {
    const auto target = dir / "a" / "b" / "phones.json";
    // Neither a nor a/b exists beforehand, so the write must create both.
    const auto written = write_file_atomic(target, "[]", dir / "a" / "b" / "phones.json.tmp",
                                           fs::perms(0600));
    ASSERT_TRUE(written.has_value()) << written.error();
    EXPECT_EQ(read_text(target), "[]");
}

TEST_F(FilesTest, ConvenienceOverloadIsOwnerOnlyAndLeavesNoTemporaryFile) {
    const auto target = dir / "engine.json";
    // The overload without a temporary path or a mode gives 0600. The later call shows that a mode
    // given on an existing target replaces the old mode.
    ASSERT_TRUE(write_file_atomic(target, "one").has_value());
    EXPECT_EQ(read_text(target), "one");
    EXPECT_EQ(mode_of(target), 0600u);
    ASSERT_TRUE(write_file_atomic(target, "two", fs::perms(0644)).has_value());
    EXPECT_EQ(mode_of(target), 0644u);
    // Exactly one directory entry means no temporary file remains from either write.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// Writers of one path at once each land whole: whoever renames last wins, nobody's bytes are
// mixed into another's file, and every writer that reports success had its file in place.
TEST_F(FilesTest, ConcurrentWritersOfOnePathNeverMixTheirBytes) {
    const auto target = dir / "engine.json";
    // Eight threads each write 50 times, 400 writes in all. Every text is 4096 copies of one
    // letter, 'a' through 'h', so the letter shows which writer a file came from.
    constexpr int writers = 8;
    constexpr int rounds = 50;
    std::vector<std::thread> threads;
    std::atomic<int> failures = 0;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            const std::string text(4096, static_cast<char>('a' + w));
            for (int r = 0; r < rounds; ++r) {
                // A false result counts as a failure, and any failure fails the test.
                if (!write_file_atomic(target, text)) {
                    ++failures;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures, 0);
    const std::string last = read_text(target);
    ASSERT_EQ(last.size(), 4096u);
    // A file made of one letter repeated throughout, at the full length, shows that no two
    // writers' bytes were mixed.
    EXPECT_EQ(last, std::string(4096, last.front()));
    // One entry left means that no writer's temporary file outlived the race.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST_F(FilesTest, AtomicWriteFailuresLeaveTheTargetAlone) {
    put(dir / "plain-file", "x");

    struct Case {
        const char* label;
        fs::path target;
        fs::path temp;
        const char* error;
        bool temp_left;
    };
    // In the first case the temporary file cannot be created, and in the second the parent folders
    // cannot be, so nothing is written at all. In the third, only the final rename onto a folder
    // fails.
    const Case cases[] = {
        {"temp under a regular file", dir / "target", dir / "plain-file" / "target.tmp",
         "Not a directory", false},
        {"parent folder under a regular file", dir / "plain-file" / "sub" / "target",
         dir / "target.tmp", "Not a directory", false},
        // The rename is the last step: the written temporary file stays for inspection.
        {"target is a folder", dir / "folder-target", dir / "folder-target.tmp", "Is a directory",
         true},
    };
    // The target holds "before", so the final check can show that no failed write touched it.
    put(dir / "target", "before");
    fs::create_directories(dir / "folder-target" / "keep");

    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const auto written = write_file_atomic(c.target, "after", c.temp, fs::perms(0600));
        ASSERT_FALSE(written.has_value());
        // The error is compared as its text, so the exact wording is part of what is checked.
        EXPECT_EQ(written.error(), c.error);
        if (c.temp_left) {
            EXPECT_EQ(read_text(c.temp), "after");
        } else {
            EXPECT_FALSE(fs::exists(c.temp));
        }
    }
    EXPECT_EQ(read_text(dir / "target"), "before");
    EXPECT_TRUE(fs::is_directory(dir / "folder-target" / "keep"));
    EXPECT_EQ(read_text(dir / "plain-file"), "x");
}

TEST_F(FilesTest, CreatePrivateDir) {
    const auto nested = dir / "a" / "b" / "secret";
    // The missing parents a and b are created along with the folder itself.
    ASSERT_TRUE(create_private_dir(nested).has_value());
    EXPECT_TRUE(fs::is_directory(nested));
    // Owner-only access, 0700, even though the umask of 022 would allow 0755.
    EXPECT_EQ(mode_of(nested), 0700u);

    // A folder that exists already is kept as it is, its mode included.
    for (const unsigned mode : {0755u, 0500u}) {
        SCOPED_TRACE(mode);
        const auto existing = dir / fmt::format("existing-{:o}", mode);
        fs::create_directory(existing);
        put(existing / "kept", "k");
        // 0500 removes the owner's write bit. Success here with the mode unchanged shows that an
        // existing folder is accepted as it is, not recreated or reset to 0700.
        fs::permissions(existing, fs::perms(mode));
        ASSERT_TRUE(create_private_dir(existing).has_value());
        EXPECT_EQ(mode_of(existing), mode);
        EXPECT_EQ(read_text(existing / "kept"), "k");
        fs::permissions(existing, fs::perms(0755));  // for the clean-up
    }

    put(dir / "plain-file", "x");
    // Both the regular file itself and a path beneath it fail with the same text.
    for (const auto& path : {dir / "plain-file", dir / "plain-file" / "sub"}) {
        SCOPED_TRACE(path.string());
        const auto made = create_private_dir(path);
        ASSERT_FALSE(made.has_value());
        EXPECT_EQ(made.error(), "Not a directory");
    }
}

}  // namespace
}  // namespace mirelo
