/*
 * Checks the engine catalogue: the two built-in tiers and their page texts, each tier's model
 * files and the uv archive, lookup by id, swapping the catalogue for tests, the JSON that reaches
 * the page, reading "installed.json", and the engine folder layout resolved through the app
 * handle. The fixture puts the built-in catalogue back around each of its tests, so a swap made by
 * one test cannot change what a later test sees. Most checks compare exact bytes, so a wrong
 * punctuation mark, key order or line end fails.
 */
#include "engine/catalogue.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/json_record.hpp"
#include "platform/profile.hpp"
#include "support/headless_app.hpp"
#include "support/temp_dir.hpp"

namespace mirelo::engine {
namespace {

namespace fs = std::filesystem;
using testing::HeadlessApp;
using testing::TempDir;

// Every test starts from the built-in catalogue, whatever a test before it swapped in.
class Catalogue : public ::testing::Test {
protected:
    // Restoring before as well as after covers a swap left by a test that does not use this
    // fixture and so never ran its TearDown.
    void SetUp() override { restore_catalogue_for_tests(); }
    void TearDown() override { restore_catalogue_for_tests(); }
};

// The page texts, with the non-ideograph punctuation spelled as code points so that a
// half-width look-alike cannot pass.
struct PageTexts {
    const char* id;
    const char* title;
    const char* detail;
    const char* accuracy;
    const char* download;
    const char* backend;
};

// Kept in the catalogue's own order: entry i is compared with engine_choices()[i], and the page
// JSON test below builds its expected text from these entries in the same order.
const PageTexts expected_texts[] = {
    {"sensevoice", "快 \u00B7 SenseVoice",
     "任何电脑都能跑\uFF08只用 CPU\uFF09\uFF0C不分说话人\u3002办公电脑实测\uFF1A7 分半的录音约 10 "
     "秒转完\u3002和手机本机转写是同一个模型\u3002",
     "实测每 100 个字约 41 个和火山转的不一样", "下载约 280MB\uFF0C占磁盘约 520MB", "sherpa-sensevoice"},
    {"firered", "准 \u00B7 FireRedASR2",
     "任何电脑都能跑\uFF08只用 CPU\uFF09\uFF0C不分说话人\uFF0C比\u300C快\u300D慢 10 倍左右\u3002办公电脑实测\uFF1A7 "
     "分半的录音约 1 分 46 秒转完\u3002",
     "实测每 100 个字约 34 个和火山转的不一样", "下载约 950MB\uFF0C占磁盘约 1.5GB", "sherpa-firered"},
};

TEST_F(Catalogue, HoldsTheTwoTiersWithTheirTextsByteForByte) {
    const auto choices = engine_choices();
    // Checked first so that the loop's index into expected_texts never goes past its end.
    ASSERT_EQ(choices.size(), std::size(expected_texts));
    for (std::size_t i = 0; i < choices.size(); ++i) {
        SCOPED_TRACE(expected_texts[i].id);
        EXPECT_EQ(choices[i].id, expected_texts[i].id);
        EXPECT_EQ(choices[i].title, expected_texts[i].title);
        EXPECT_EQ(choices[i].detail, expected_texts[i].detail);
        EXPECT_EQ(choices[i].accuracy, expected_texts[i].accuracy);
        EXPECT_EQ(choices[i].download, expected_texts[i].download);
        EXPECT_EQ(choices[i].backend, expected_texts[i].backend);
    }
    // The middle dot is the two UTF-8 bytes of U+00B7 between two blanks.
    EXPECT_NE(choices[0].title.find(" \xC2\xB7 "), std::string::npos);
}

// Exactly 64 characters from 0-9 and a-f: an upper-case digest such as "9E24…" fails, and so does
// a 63-character one.
bool is_lower_hex_digest(const std::string& text) {
    return text.size() == 64 && std::ranges::all_of(text, [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// order indexes the tier's files list; save_as is compared as given, so std::nullopt means the
// file must carry no save name at all.
struct ExpectedFile {
    const char* tier;
    std::size_t order;
    const char* asset;
    std::uint64_t size;
    std::optional<std::string> save_as;
    const char* sha256;  // as published beside the asset
};

TEST_F(Catalogue, ModelFilesAreTheReleaseAssetsInInstallOrder) {
    const ExpectedFile expected[] = {
        {"sensevoice", 0, "silero_vad.onnx", 643854, "silero_vad.onnx",
         "9e2449e1087496d8d4caba907f23e0bd3f78d91fa552479bb9c23ac09cbb1fd6"},
        {"sensevoice", 1, "sherpa-onnx-sense-voice-zh-en-ja-ko-yue-int8-2024-07-17.tar.bz2", 163002883, std::nullopt,
         "7d1efa2138a65b0b488df37f8b89e3d91a60676e416f515b952358d83dfd347e"},
        {"firered", 0, "silero_vad.onnx", 643854, "silero_vad.onnx",
         "9e2449e1087496d8d4caba907f23e0bd3f78d91fa552479bb9c23ac09cbb1fd6"},
        {"firered", 1, "sherpa-onnx-fire-red-asr2-zh_en-int8-2026-02-26.tar.bz2", 838589068, std::nullopt,
         "43015b3f1643a5688b4821e8ed323473d38b798c4ec291471fe00df1bcfc4f1c"},
    };
    for (const auto& want : expected) {
        SCOPED_TRACE(want.asset);
        const EngineChoice* choice = find_choice(want.tier);
        ASSERT_NE(choice, nullptr);
        // Every tier must have exactly two files, which also keeps want.order, 0 or 1, inside the
        // list.
        ASSERT_EQ(choice->files.size(), 2u);
        const RemoteFile& file = choice->files[want.order];
        EXPECT_EQ(file.url, std::string("https://github.com/k2-fsa/sherpa-onnx/releases/download/asr-models/") + want.asset);
        // asset_name is taken from the URL, so this holds only when the asset is the URL's last
        // segment.
        EXPECT_EQ(file.asset_name(), want.asset);
        EXPECT_EQ(file.size, want.size);
        EXPECT_EQ(file.save_as, want.save_as);
        EXPECT_TRUE(is_lower_hex_digest(file.sha256)) << file.sha256;
        // Kept apart from the exact match below so that a failure reports this case on its own
        // line.
        EXPECT_NE(file.sha256, unpublished_sha256);
        EXPECT_EQ(file.sha256, want.sha256);
    }
}

// Element 0 of each tier is compared field by field, so a change to the shared first file has to
// be made in both tiers.
TEST_F(Catalogue, BothTiersShareTheSameVoiceActivityModel) {
    const auto& first = engine_choices()[0].files[0];
    const auto& second = engine_choices()[1].files[0];
    EXPECT_EQ(first.url, second.url);
    EXPECT_EQ(first.sha256, second.sha256);
    EXPECT_EQ(first.size, second.size);
    EXPECT_EQ(first.save_as, second.save_as);
}

TEST_F(Catalogue, UvArchiveIsThisPlatformsReleaseAssetOfUv0137) {
    const RemoteFile& uv = uv_archive();
    EXPECT_EQ(uv.url, "https://github.com/astral-sh/uv/releases/download/0.13.7/uv-x86_64-unknown-linux-gnu.tar.gz");
    // Ties the URL's last segment to the platform profile this build uses, rather than to a fixed
    // text.
    EXPECT_EQ(uv.asset_name(), platform::profile::current.uv_archive);
    EXPECT_EQ(uv.save_as, std::optional<std::string>("uv.tar.gz"));
    // The release's published asset: a download of it can be checked and finished.
    EXPECT_EQ(uv.size, 16671812U);
    EXPECT_EQ(uv.sha256, "c5221ff41b7892bfc223543883600125f6a47fe845093e0f5bdff4f359196d83");
}

// Cases: a trailing slash leaves an empty name, and a text with no slash is returned whole.
TEST(RemoteFileAssetName, IsTheTextAfterTheLastSlash) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://example.test/a/b/model.tar.bz2", "model.tar.bz2"},
        {"https://example.test/a/", ""},
        {"no-slash-at-all", "no-slash-at-all"},
    };
    for (const auto& [url, name] : cases) {
        // The digest and size play no part in asset_name, so empty and zero values are enough
        // here.
        const RemoteFile file{.url = url, .sha256 = "", .size = 0, .save_as = std::nullopt};
        EXPECT_EQ(file.asset_name(), name) << url;
    }
}

TEST_F(Catalogue, FindChoiceMatchesIdsByteForByte) {
    // No case folding and no trimming: a capital letter, a blank on either side or an empty id
    // finds nothing.
    const std::pair<const char*, std::optional<std::size_t>> cases[] = {
        {"sensevoice", 0}, {"firered", 1}, {"SenseVoice", std::nullopt}, {" sensevoice", std::nullopt},
        {"sensevoice ", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& [id, index] : cases) {
        SCOPED_TRACE(id);
        const EngineChoice* found = find_choice(id);
        if (index) {
            // Compared by address, which proves find_choice hands back the element inside
            // engine_choices() and not a copy of it.
            EXPECT_EQ(found, &engine_choices()[*index]);
        } else {
            EXPECT_EQ(found, nullptr);
        }
    }
}

TEST_F(Catalogue, TestsCanSwapTheCatalogueAndPutTheBuiltInOneBack) {
    RemoteFile served{.url = "http://127.0.0.1:1/tiny.onnx", .sha256 = std::string(64, 'a'), .size = 3,
                      .save_as = "tiny.onnx"};
    // One call replaces both the tier list and the uv archive; both are checked below.
    set_catalogue_for_tests({EngineChoice{.id = "tiny", .title = "小", .detail = "", .accuracy = "", .download = "",
                                          .backend = "stand-in", .files = {served}}},
                            RemoteFile{.url = "http://127.0.0.1:1/uv.tar.gz", .sha256 = std::string(64, 'b'),
                                       .size = 7, .save_as = "uv.tar.gz"});
    ASSERT_EQ(engine_choices().size(), 1u);
    ASSERT_NE(find_choice("tiny"), nullptr);
    EXPECT_EQ(find_choice("tiny")->files[0].url, served.url);
    EXPECT_EQ(find_choice("sensevoice"), nullptr);
    EXPECT_EQ(uv_archive().url, "http://127.0.0.1:1/uv.tar.gz");

    // Restored inside the test as well, so that the restore itself is checked and not only left to
    // TearDown.
    restore_catalogue_for_tests();
    EXPECT_EQ(engine_choices().size(), 2u);
    EXPECT_EQ(find_choice("tiny"), nullptr);
    EXPECT_NE(find_choice("sensevoice"), nullptr);
    EXPECT_EQ(uv_archive().size, 16671812u);
    EXPECT_EQ(uv_archive().asset_name(), platform::profile::current.uv_archive);
}

// --- What reaches the page -------------------------------------------------------------------

TEST_F(Catalogue, PageGetsFiveTextsOfEachTierAndNeverBackendOrFiles) {
    // The tiers are copied into a vector and written as one JSON array; each object must hold id,
    // title, detail, accuracy and download, in that order.
    const std::vector<EngineChoice> choices(engine_choices().begin(), engine_choices().end());
    const std::string expected =
        std::string(R"([{"id":"sensevoice","title":")") + expected_texts[0].title + R"(","detail":")" +
        expected_texts[0].detail + R"(","accuracy":")" + expected_texts[0].accuracy + R"(","download":")" +
        expected_texts[0].download + R"("},{"id":"firered","title":")" + expected_texts[1].title +
        R"(","detail":")" + expected_texts[1].detail + R"(","accuracy":")" + expected_texts[1].accuracy +
        R"(","download":")" + expected_texts[1].download + R"("}])";
    const std::string written = json::write_compact(choices);
    EXPECT_EQ(written, expected);
    // Both built-in backend values contain "sherpa", so this catches a backend value leaking out
    // under any key, and the next two lines catch the keys themselves.
    EXPECT_EQ(written.find("sherpa"), std::string::npos);
    EXPECT_EQ(written.find("backend"), std::string::npos);
    EXPECT_EQ(written.find("files"), std::string::npos);
}

// An empty view still writes every key, with null, false or an empty array, and in a fixed order,
// so the page never has to test whether a key is present.
TEST(EngineViewJson, WithNothingSetStillCarriesAllSixKeys) {
    EXPECT_EQ(json::write_compact(EngineView{}),
              R"({"choices":[],"installed":null,"external":null,"running":false,"installing":null,"message":null})");
}

TEST(EngineViewJson, WritesItsKeysInOrderWithTheirValues) {
    // The choice carries a backend and a file only to show that neither appears inside "choices"
    // in the written text.
    const EngineView view{
        .choices = {EngineChoice{.id = "a", .title = "t", .detail = "d", .accuracy = "x", .download = "w",
                                 .backend = "hidden",
                                 .files = {RemoteFile{.url = "http://127.0.0.1/f", .sha256 = std::string(64, 'c'),
                                                      .size = 1, .save_as = std::nullopt}}}},
        .installed = "firered",
        .external = "http://127.0.0.1:38213/",
        .running = true,
        .installing = "sensevoice",
        .message = "转写引擎就绪：准",
    };
    EXPECT_EQ(json::write_compact(view),
              R"({"choices":[{"id":"a","title":"t","detail":"d","accuracy":"x","download":"w"}],)"
              R"("installed":"firered","external":"http://127.0.0.1:38213/","running":true,)"
              R"("installing":"sensevoice","message":"转写引擎就绪：准"})");
}

// The largest 64-bit value must come out as its full decimal 18446744073709551615, not rounded or
// cut down.
TEST(EngineProgressJson, AlwaysCarriesLabelDownloadedAndTotal) {
    EXPECT_EQ(json::write_compact(EngineProgress{}), R"({"label":"","downloaded":0,"total":0})");
    const EngineProgress big{.label = "silero_vad.onnx", .downloaded = std::numeric_limits<std::uint64_t>::max(),
                             .total = 838589068};
    EXPECT_EQ(json::write_compact(big),
              R"({"label":"silero_vad.onnx","downloaded":18446744073709551615,"total":838589068})");
}

// Compared with no trailing newline, so a writer that ends with a line end fails here.
TEST(InstalledJson, IsWrittenCompactWithoutLineEnd) {
    EXPECT_EQ(json::write_compact(Installed{.choice = "firered"}), R"({"choice":"firered"})");
}

// --- "installed.json" ------------------------------------------------------------------------

void write_file(const fs::path& path, const std::string& bytes) {
    // Parent folders are made first; binary mode with truncation writes the bytes exactly as
    // given, line ends and NUL bytes included. The ASSERT only leaves this helper, but gtest still
    // records the failure against the test.
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    ASSERT_TRUE(out.good()) << path;
}

TEST(ReadInstalled, ReadsOnlyOneObjectWithATextChoice) {
    using namespace std::string_view_literals;
    // Accepted: one object whose "choice" is text, with blanks around it and other keys, repeated
    // ones included, allowed. Rejected: a non-text choice, no choice, a top level that is not an
    // object, text after the object, a repeated "choice" key, an unclosed object, a leading
    // byte-order mark and anything after a NUL. The sv literals keep their embedded NUL, which a
    // plain C string would end at.
    const std::pair<std::string_view, std::optional<std::string>> cases[] = {
        {R"({"choice":"firered"})", "firered"},
        {R"({"choice":"firered","since":1700000000})", "firered"},
        {R"({"note":"x","choice":"sensevoice","note":"y"})", "sensevoice"},
        {" \n{\"choice\" : \"firered\"}\r\n\t ", "firered"},
        // Not checked against the catalogue: the engine start reports an unknown tier.
        {R"({"choice":"whisper-large"})", "whisper-large"},
        {R"({"choice":""})", ""},
        {"", std::nullopt},
        {"   \n", std::nullopt},
        {R"({"choice":5})", std::nullopt},
        {R"({"choice":null})", std::nullopt},
        {R"({"choice":["firered"]})", std::nullopt},
        {R"({})", std::nullopt},
        {R"({"other":"firered"})", std::nullopt},
        {"5", std::nullopt},
        {R"("firered")", std::nullopt},
        {"[]", std::nullopt},
        {R"(["firered"])", std::nullopt},
        {R"( ["firered"])", std::nullopt},
        {R"({"choice":"firered"} x)", std::nullopt},
        {R"({"choice":"firered"}{})", std::nullopt},
        {R"({"choice":"firered","choice":"sensevoice"})", std::nullopt},
        {R"({"choice":"firered")", std::nullopt},
        {"\xEF\xBB\xBF{\"choice\":\"firered\"}", std::nullopt},
        // Nothing hides behind a NUL byte.
        {"{\"choice\":\"sensevoice\"}\0garbage {"sv, std::nullopt},
        {"{\"choice\":\"sensevoice\"}\0"sv, std::nullopt},
    };
    for (const auto& [content, want] : cases) {
        SCOPED_TRACE(content);
        // A fresh root for each case, so no file from an earlier case is read.
        TempDir root;
        write_file(installed_file_path(root.path()), std::string(content));
        const auto got = read_installed(root.path());
        // Asserted so that got is dereferenced below only when a value is expected and present.
        ASSERT_EQ(got.has_value(), want.has_value());
        if (want) {
            EXPECT_EQ(got->choice, *want);
        }
    }
}

TEST(ReadInstalled, MissingOrUnreadableFileReadsAsNothingInstalled) {
    TempDir root;
    EXPECT_EQ(read_installed(root.path()), std::nullopt);
    EXPECT_EQ(read_installed(root / "no-such-folder"), std::nullopt);
    // A folder at the file's path must read as nothing installed, like a missing file.
    fs::create_directories(installed_file_path(root.path()));  // a folder where the file belongs
    EXPECT_EQ(read_installed(root.path()), std::nullopt);
}

// --- Folders ---------------------------------------------------------------------------------

TEST(EnginePaths, AreTheEngineRootLayout) {
    // Pure path joins: the root does not have to exist for these to hold.
    const fs::path root = "/data/engine";
    const std::pair<fs::path, fs::path> cases[] = {
        {deps_marker_path(root), "/data/engine/venv/mirelo-deps.txt"},
        {uv_exe_path(root), "/data/engine/uv/uv"},
        {venv_python_path(root), "/data/engine/venv/bin/python"},
        {ffmpeg_folder_path(root), "/data/engine/venv/lib/python3.12/site-packages/imageio_ffmpeg/binaries"},
        {models_path(root), "/data/engine/models"},
        {key_file_path(root), "/data/engine/key.txt"},
        {installed_file_path(root), "/data/engine/installed.json"},
    };
    for (const auto& [got, want] : cases) {
        EXPECT_EQ(got, want);
    }
}

TEST(EngineDirs, AreTheLocalDataAndResourceFoldersJoinedWithEngine) {
    TempDir temp;
    HeadlessApp app(temp.path());
    // The root is the app's local data folder joined with "engine", and the source is its resource
    // folder joined with "engine".
    const auto dirs = engine_dirs(app);
    ASSERT_TRUE(dirs) << dirs.error();
    EXPECT_EQ(dirs->root, *app.app_local_data_dir() / "engine");
    EXPECT_EQ(dirs->source, *app.resource_dir() / "engine");
    // Nothing is made on disk.
    EXPECT_FALSE(fs::exists(dirs->root));
    EXPECT_FALSE(fs::exists(dirs->source));
}

// A shell whose path resolver fails for chosen folders, and which remembers what was asked.
class FolderFaults final : public AppHandle {
public:
    explicit FolderFaults(HeadlessApp& app) : app_(app) {}

    // When set, the matching resolver fails with exactly this text; otherwise it forwards to the
    // wrapped app. asked is mutable because the resolvers are const, and it records the order of
    // the calls.
    std::optional<std::string> local_error;
    std::optional<std::string> resource_error;
    mutable std::vector<std::string> asked;

    // Every member except the two resolvers above forwards unchanged to the wrapped HeadlessApp.
    Result<fs::path> app_data_dir() const override { return app_.app_data_dir(); }
    Result<fs::path> app_local_data_dir() const override {
        asked.emplace_back("local");
        return local_error ? Result<fs::path>(fail(*local_error)) : app_.app_local_data_dir();
    }
    Result<fs::path> app_log_dir() const override { return app_.app_log_dir(); }
    Result<fs::path> resource_dir() const override {
        asked.emplace_back("resource");
        return resource_error ? Result<fs::path>(fail(*resource_error)) : app_.resource_dir();
    }
    const config::Context& context() const override { return app_.context(); }
    StateSlots& slots() override { return app_.slots(); }
    void emit(std::string_view event, const nlohmann::ordered_json& payload) override { app_.emit(event, payload); }
    void set_update_indicator(const std::optional<std::string>& version) override {
        app_.set_update_indicator(version);
    }
    void run_on_main(std::function<void()> fn) override { app_.run_on_main(std::move(fn)); }
    void request_exit(int code) override { app_.request_exit(code); }
    void restart() override { app_.restart(); }
    Autostart& autostart() override { return app_.autostart(); }
    Runtime& runtime() override { return app_.runtime(); }

private:
    HeadlessApp& app_;
};

TEST(EngineDirs, PassOnTheResolversOwnErrorTextAskingLocalDataFirst) {
    struct Case {
        std::optional<std::string> local_error;
        std::optional<std::string> resource_error;
        std::string expected;
        std::vector<std::string> asked;
    };
    // A local-data failure stops engine_dirs before the resource folder is asked for; when both
    // fail, the local error is the one reported.
    const Case cases[] = {
        {"找不到本地数据文件夹", std::nullopt, "找不到本地数据文件夹", {"local"}},
        {std::nullopt, "no resource folder", "no resource folder", {"local", "resource"}},
        {"找不到本地数据文件夹", "no resource folder", "找不到本地数据文件夹", {"local"}},
    };
    TempDir temp;
    HeadlessApp inner(temp.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        // A new wrapper for each case, so asked starts empty, while all cases share the one inner
        // app.
        FolderFaults app(inner);
        app.local_error = c.local_error;
        app.resource_error = c.resource_error;
        const auto dirs = engine_dirs(app);
        ASSERT_FALSE(dirs);
        EXPECT_EQ(dirs.error(), c.expected);
        EXPECT_EQ(app.asked, c.asked);
    }
}

TEST(EngineDirs, FailWithTheTextOfAResolverThatKnowsNoFolder) {
    TempDir temp;
    HeadlessApp app(temp.path());
    // engine_dirs must pass on the text given to break_folders unchanged, with nothing added in
    // front of it.
    app.break_folders("unknown HOME");
    const auto dirs = engine_dirs(app);
    ASSERT_FALSE(dirs);
    EXPECT_EQ(dirs.error(), "unknown HOME");
}

}  // namespace
}  // namespace mirelo::engine
