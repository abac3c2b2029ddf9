/*
 * Checks how the engine link is read from engine.json and swapped into the shared slot.
 * read_engine_config yields no engine for a missing file, an engine for a valid one, and otherwise
 * an error. "读不了：" marks a read fault and "读不懂：" marks a parse fault, followed by the cause.
 * json::write_compact produces the form that the reader accepts back. reload_engine reads the file
 * in the given folder and then replaces the slot under its lock. It reports whether a link is now
 * present, and on any failure it leaves the slot as it was, including when the slot is poisoned.
 */
#include "edge/engine_link.hpp"

#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace mirelo::edge {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;
using testing::TempDir;

// Binary mode with truncation, so each case's bytes, including a NUL, are exactly the file's
// contents.
void put(const fs::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Two links that differ in port and key, so a reload that replaces the slot can be told apart from
// one that keeps it.
const Engine engine_a{"http://127.0.0.1:38213/", "key-a"};
const Engine engine_b{"http://127.0.0.1:38215/", "key-b"};

// Accepted forms are an object with base and key in either order, where extra keys are skipped, or
// a two-element array. A missing, repeated or mistyped field is an error that reports its
// position, and base is taken as given, without checks.
TEST(EngineLink, ReadsTheFileByTheRecordRules) {
    struct Case {
        const char* name;
        std::string_view bytes;
        std::optional<Engine> engine;  // when the read succeeds
        const char* error_start;       // otherwise the error begins with this
    };
    // The last row passes its length explicitly so that the NUL and the bytes after it reach the
    // file. Built from a const char*, the view would stop at the NUL.
    const Case cases[] = {
        {"compact", R"({"base":"http://127.0.0.1:38213/","key":"key-a"})", engine_a, ""},
        {"spaced, keys swapped", "{\n  \"key\": \"key-a\",\n  \"base\": \"http://127.0.0.1:38213/\"\n}\n", engine_a,
         ""},
        {"extra key skipped", R"({"base":"http://127.0.0.1:38213/","port":38213,"key":"key-a"})", engine_a, ""},
        {"array form", R"(["http://127.0.0.1:38213/","key-a"])", engine_a, ""},
        {"base not checked here", R"({"base":"not a url","key":""})", Engine{"not a url", ""}, ""},
        {"only base", R"({"base":"http://127.0.0.1:38213/"})", std::nullopt,
         "engine.json 读不懂：missing field `key` at line 1 column "},
        {"only key", R"({"key":"key-a"})", std::nullopt, "engine.json 读不懂：missing field `base` at line 1 column "},
        {"key twice", R"({"base":"a","key":"b","key":"c"})", std::nullopt,
         "engine.json 读不懂：duplicate field `key` at line 1 column "},
        {"base a number", R"({"base":38213,"key":"key-a"})", std::nullopt,
         "engine.json 读不懂：invalid type: integer `38213`, expected a string at line 1 column "},
        {"array too short", R"(["http://127.0.0.1:38213/"])", std::nullopt, "engine.json 读不懂：invalid length 1"},
        {"array too long", R"(["a","b","c"])", std::nullopt, "engine.json 读不懂：invalid length 3"},
        // The wording of syntax faults is the JSON parser's own.
        {"empty file", "", std::nullopt, "engine.json 读不懂："},
        {"not json", "base=x", std::nullopt, "engine.json 读不懂："},
        {"a bare string", R"("http://127.0.0.1:38213/")", std::nullopt, "engine.json 读不懂：invalid type: string"},
        {"a NUL byte and more after the object",
         std::string_view("{\"base\":\"http://127.0.0.1:38213/\",\"key\":\"key-a\"}\0garbage {", 59), std::nullopt,
         "engine.json 读不懂：syntax error while parsing value - invalid literal; expected end of input at line 1 column 49"},
    };
    TempDir dir;
    const fs::path file = dir / "engine.json";
    // The same file is rewritten for every row.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        put(file, c.bytes);
        const auto read = read_engine_config(file);
        if (c.engine) {
            ASSERT_TRUE(read.has_value()) << read.error();
            EXPECT_EQ(*read, c.engine);
        } else {
            // The streamed message is only built when the read unexpectedly succeeded, so
            // dereferencing read there has a value.
            ASSERT_FALSE(read.has_value()) << "read " << (*read ? (*read)->base : "nothing");
            EXPECT_THAT(read.error(), StartsWith(c.error_start));
        }
    }
}

// A missing file and a missing parent folder both mean "no engine". A directory where the file
// should be is a read error that carries the system's text.
TEST(EngineLink, AnAbsentFileIsNoEngineAndAnUnreadableOneIsAnError) {
    TempDir dir;
    const auto absent = read_engine_config(dir / "engine.json");
    ASSERT_TRUE(absent.has_value()) << absent.error();
    EXPECT_EQ(*absent, std::nullopt);

    const auto no_folder = read_engine_config(dir / "edge" / "engine.json");
    ASSERT_TRUE(no_folder.has_value()) << no_folder.error();
    EXPECT_EQ(*no_folder, std::nullopt);

    fs::create_directory(dir / "engine.json");
    const auto folder = read_engine_config(dir / "engine.json");
    ASSERT_FALSE(folder.has_value());
    EXPECT_EQ(folder.error(), "engine.json 读不了：Is a directory");
}

// Checks that the writer puts base before key and escapes the quote inside the key, and that the
// reader turns that text back into an equal Engine.
TEST(EngineLink, IsWrittenCompactWithBaseThenKey) {
    const std::string text = json::write_compact(Engine{"http://127.0.0.1:38213/", "k\"ey"});
    EXPECT_EQ(text, R"({"base":"http://127.0.0.1:38213/","key":"k\"ey"})");

    TempDir dir;
    put(dir / "engine.json", text);
    const auto back = read_engine_config(dir / "engine.json");
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, (Engine{"http://127.0.0.1:38213/", "k\"ey"}));
}

// The slot as the forwarder would see it.
std::optional<Engine> current(EngineLink& slot) {
    // The lock is held only while usable() produces the copy, and it is released before the caller
    // compares.
    auto guard = slot.lock();
    return guard->usable();
}

// One slot goes through these steps in turn: no file, a first link, a replacing link, two unusable
// files that keep the last good link, and a deleted file that clears it.
TEST(EngineLink, ReloadReplacesTheSlotWithWhatTheFileHoldsNow) {
    TempDir dir;
    const fs::path file = dir / "engine.json";
    EngineLink slot;

    auto reload = reload_engine(dir.path(), slot);
    ASSERT_TRUE(reload.has_value()) << reload.error();
    // The value is false here because no file means no link, which is not an error.
    EXPECT_FALSE(*reload);
    EXPECT_EQ(current(slot), std::nullopt);

    put(file, json::write_compact(engine_a));
    reload = reload_engine(dir.path(), slot);
    ASSERT_TRUE(reload.has_value()) << reload.error();
    EXPECT_TRUE(*reload);
    EXPECT_EQ(current(slot), engine_a);

    // The engine came back on another port: the new link replaces the old one whole.
    put(file, json::write_compact(engine_b));
    reload = reload_engine(dir.path(), slot);
    ASSERT_TRUE(reload.has_value()) << reload.error();
    EXPECT_TRUE(*reload);
    EXPECT_EQ(current(slot), engine_b);

    // A file that cannot be used leaves the receiver with the link it had.
    put(file, R"({"base":"http://127.0.0.1:38217/"})");
    reload = reload_engine(dir.path(), slot);
    ASSERT_FALSE(reload.has_value());
    EXPECT_THAT(reload.error(), StartsWith("engine.json 读不懂：missing field `key`"));
    EXPECT_EQ(current(slot), engine_b);

    fs::remove(file);
    fs::create_directory(file);
    reload = reload_engine(dir.path(), slot);
    ASSERT_FALSE(reload.has_value());
    EXPECT_EQ(reload.error(), "engine.json 读不了：Is a directory");
    EXPECT_EQ(current(slot), engine_b);

    // Deleting the file and reloading is how the link is taken away.
    fs::remove(file);
    reload = reload_engine(dir.path(), slot);
    ASSERT_TRUE(reload.has_value()) << reload.error();
    EXPECT_FALSE(*reload);
    EXPECT_EQ(current(slot), std::nullopt);
}

// A guard that is destroyed while an exception unwinds leaves the slot poisoned. After that, both
// setting and clearing fail with "内部状态坏了" and the old link stays.
TEST(EngineLink, APoisonedSlotRefusesTheReloadAndKeepsItsValue) {
    TempDir dir;
    EngineLink slot(EngineLinkState{.engine = engine_a, .owner = std::nullopt, .owned_only = false});
    try {
        auto guard = slot.lock();
        throw std::runtime_error("a holder failed");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(slot.is_poisoned());

    put(dir / "engine.json", json::write_compact(engine_b));
    auto reload = reload_engine(dir.path(), slot);
    ASSERT_FALSE(reload.has_value());
    EXPECT_EQ(reload.error(), "内部状态坏了");
    EXPECT_EQ(current(slot), engine_a);

    // Clearing is refused the same way.
    fs::remove(dir / "engine.json");
    reload = reload_engine(dir.path(), slot);
    ASSERT_FALSE(reload.has_value());
    EXPECT_EQ(reload.error(), "内部状态坏了");
    EXPECT_EQ(current(slot), engine_a);

    // The file is read before the lock is taken, so its own fault is what the caller hears.
    put(dir / "engine.json", "{");
    reload = reload_engine(dir.path(), slot);
    ASSERT_FALSE(reload.has_value());
    EXPECT_THAT(reload.error(), StartsWith("engine.json 读不懂："));
}

}  // namespace
}  // namespace mirelo::edge
