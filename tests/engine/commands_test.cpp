// The engine card's two commands: what engine_view reports from the disk and the slot, and
// engine_install's one-at-a-time installation and start.

#include "engine/commands.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json_record.hpp"
#include "common/state_slots.hpp"
#include "engine/catalogue.hpp"
#include "engine/supervisor.hpp"
#include "platform/profile.hpp"
#include "support/files.hpp"
#include "support/headless_app.hpp"
#include "support/process.hpp"
#include "support/running_receiver.hpp"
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

// Writes the file, making its folders first.
void put(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    testing::write_text(file, text);
}

// Each test gets its own temporary folder and headless app; `tmp` is declared before `app`, so the
// folder exists when the app is built and outlives it when both are destroyed.
class EngineCommands : public ::testing::Test {
protected:
    // The catalogue is restored both before and after each test, so a catalogue set by
    // `set_catalogue_for_tests` never reaches the next test.
    void SetUp() override { restore_catalogue_for_tests(); }

    void TearDown() override {
        // The engine is shut down first, then the fixture waits up to 20 s for every supervisor to
        // end, so a started engine cannot outlive the temporary folder.
        shutdown_engine(app);
        EXPECT_TRUE(eventually([] { return live_supervisors() == 0; }, 20s)) << "a supervisor did not end";
        restore_catalogue_for_tests();
    }

    // These dereference the app's folder lookups, so a test that breaks the folders must take its
    // paths before calling `break_folders`.
    fs::path root() { return *app.app_local_data_dir() / "engine"; }
    fs::path source() { return *app.resource_dir() / "engine"; }
    fs::path engine_link() { return *app.app_data_dir() / "edge" / "engine.json"; }

    // What a finished installation of the environment leaves: an interpreter that stands in
    // for the engine (it only waits), and the dependency marker equal to the requirements.
    void prepare_python_env() {
        // The same text goes into the requirements file and the marker; the tests rely on the two
        // being equal.
        const std::string requirements = "sherpa-onnx==1.12.0\nfastapi\n";
        put(source() / platform::profile::current.requirements_file, requirements);
        const auto python = venv_python_path(root());
        fs::create_directories(python.parent_path());
        // The script only sleeps, so an engine started from it keeps running until
        // `shutdown_engine` in TearDown ends it; `owner_all` makes it executable.
        std::ofstream(python) << "#!/bin/sh\nexec sleep 1000\n";
        fs::permissions(python, fs::perms::owner_all);
        put(deps_marker_path(root()), requirements);
        fs::create_directories(ffmpeg_folder_path(root()));
        std::ofstream(ffmpeg_folder_path(root()) / "ffmpeg-linux64-v7.0") << "stand-in";
    }

    // Runs engine_install as the page's task would; the future holds its outcome.
    std::future<Result<>> install(std::string choice, DownloadLimits limits = {}) {
        // The promise is shared with the spawned coroutine, so it stays alive after `install`
        // returns; the future is taken before spawning.
        auto outcome = std::make_shared<std::promise<Result<>>>();
        auto future = outcome->get_future();
        // `choice` is moved into the capture and `limits` is copied, so the coroutine owns
        // everything it reads.
        app.runtime().spawn([this, outcome, choice = std::move(choice), limits]() -> Task<void> {
            auto installing = engine_install(app, app.slots().engine, choice, limits);
            // The value is set only when `engine_install` finishes, so callers bound their waits
            // on the future.
            outcome->set_value(co_await std::move(installing));
        });
        return future;
    }

    Result<> install_and_wait(std::string choice) {
        auto future = install(std::move(choice));
        // EXPECT rather than ASSERT, so a late outcome is reported as a failure and `get()` is
        // still reached.
        EXPECT_EQ(future.wait_for(30s), std::future_status::ready);
        return future.get();
    }

    // The messages of the program's log, without their time stamps.
    std::vector<std::string> log() {
        std::vector<std::string> messages;
        for (const auto& line : read_lines(*app.app_log_dir() / "mirelo.log")) {
            // The first 24 characters of each line are taken as its time stamp; a line of 30
            // characters keeps its last 6, and a line of 24 or fewer is kept whole.
            messages.push_back(line.size() > 24 ? line.substr(24) : line);
        }
        return messages;
    }
    bool logged(const std::string& message) {
        const auto messages = log();
        // Only a whole message matches, not part of one.
        return std::ranges::find(messages, message) != messages.end();
    }

    // The guard from `lock()` lives only for this expression, so the field is copied out under the
    // lock and the slot is free again afterwards.
    std::optional<std::string> installing() { return app.slots().engine.lock()->installing; }

    TempDir tmp;
    HeadlessApp app{tmp.path()};
};

// --- engine_view ------------------------------------------------------------------------------

TEST_F(EngineCommands, ViewReportsTheInstalledTierElseABaseOfAnEngineLinkMadeElsewhere) {
    struct Case {
        const char* name;
        std::optional<std::string> installed_json;  // none: no file
        std::optional<std::string> engine_json;
        std::optional<std::string> installed;
        std::optional<std::string> external;
    };
    const std::string link = R"({"base":"http://127.0.0.1:38215/","key":"k"})";
    // Reading `engine.json` is strict: trailing text, a second value, an array, a byte-order mark
    // or an empty file all leave `external` empty. `installed.json` wins whenever it parses.
    const std::vector<Case> cases = {
        {"installed wins over a link", R"({"choice":"firered"})", link, "firered", std::nullopt},
        {"installed is not checked against the catalogue", R"({"choice":"gone"})", std::nullopt, "gone",
         std::nullopt},
        {"a link alone", std::nullopt, link, std::nullopt, "http://127.0.0.1:38215/"},
        {"only base is read", std::nullopt, R"( {"base":"anything at all","key":5} )", std::nullopt,
         "anything at all"},
        {"a broken installed.json counts as none", "{\"choice\":", link, std::nullopt, "http://127.0.0.1:38215/"},
        {"base a number", std::nullopt, R"({"base":5,"key":"k"})", std::nullopt, std::nullopt},
        {"no base", std::nullopt, R"({"key":"k"})", std::nullopt, std::nullopt},
        {"trailing garbage", std::nullopt, link + "x", std::nullopt, std::nullopt},
        {"two values", std::nullopt, link + link, std::nullopt, std::nullopt},
        {"the record as an array", std::nullopt, R"(["http://127.0.0.1:38215/","k"])", std::nullopt,
         std::nullopt},
        {"a byte-order mark", std::nullopt, "\xEF\xBB\xBF" + link, std::nullopt, std::nullopt},
        {"empty", std::nullopt, "", std::nullopt, std::nullopt},
        {"nothing at all", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both files are removed before each case, so no case sees the previous case's files;
        // removing a missing file is not an error.
        fs::remove(installed_file_path(root()));
        fs::remove(engine_link());
        if (c.installed_json) {
            put(installed_file_path(root()), *c.installed_json);
        }
        if (c.engine_json) {
            put(engine_link(), *c.engine_json);
        }
        const EngineView view = engine_view(app, app.slots().engine);
        EXPECT_EQ(view.installed, c.installed);
        EXPECT_EQ(view.external, c.external);
        // No engine was started, so `running` stays false in every case.
        EXPECT_FALSE(view.running);
    }
}

TEST_F(EngineCommands, ViewCopiesTheSlotUnlessItIsPoisonedAndAlwaysListsTheWholeCatalogue) {
    put(engine_link(), R"({"base":"http://127.0.0.1:38214/","key":"k"})");
    {
        // The guard's scope closes before `engine_view`, which takes the same lock itself.
        auto guard = app.slots().engine.lock();
        guard->installing = "firered";
        guard->message = "转写引擎就绪：快 · SenseVoice";
        // Three null pointers are enough, because the view only asks whether `running` holds a
        // value.
        guard->running.emplace(nullptr, nullptr, nullptr);
    }
    const EngineView view = engine_view(app, app.slots().engine);
    EXPECT_EQ(view.installing, "firered");
    EXPECT_EQ(view.message, "转写引擎就绪：快 · SenseVoice");
    EXPECT_TRUE(view.running);
    std::vector<std::string> ids;
    for (const auto& choice : view.choices) {
        ids.push_back(choice.id);
    }
    // The default catalogue has these two tiers, in this order.
    EXPECT_EQ(ids, (std::vector<std::string>{"sensevoice", "firered"}));

    // After poisoning, the fields copied from the slot come back empty, while the disk-based link
    // and the catalogue are still reported.
    testing::poison(app.slots().engine);
    const EngineView broken = engine_view(app, app.slots().engine);
    EXPECT_EQ(broken.installing, std::nullopt);
    EXPECT_EQ(broken.message, std::nullopt);
    EXPECT_FALSE(broken.running);
    EXPECT_EQ(broken.external, "http://127.0.0.1:38214/") << "the link does not depend on the slot";
    EXPECT_EQ(broken.choices.size(), 2U);
}

TEST_F(EngineCommands, ViewWithoutFoldersHasNeitherInstalledNorExternal) {
    put(installed_file_path(root()), R"({"choice":"firered"})");
    put(engine_link(), R"({"base":"http://127.0.0.1:38214/","key":"k"})");
    // The files are written first, so any missing `installed` or `external` comes from the folder
    // lookup and not from absent files.
    app.break_folders("找不到用户目录");
    const EngineView view = engine_view(app, app.slots().engine);
    EXPECT_EQ(view.installed, std::nullopt);
    EXPECT_EQ(view.external, std::nullopt);
    // The first 12 characters of `{"choices":[` show that the view still serialises, with
    // `choices` as its first key.
    EXPECT_EQ(json::write_compact(view).substr(0, 12), R"({"choices":[)");
}

// --- engine_install ---------------------------------------------------------------------------

TEST_F(EngineCommands, AnIdOutsideTheCatalogueFailsWithTheInstallationsTextAndFreesTheSlot) {
    const auto outcome = install_and_wait("nope");
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "没有这一档：nope");
    EXPECT_EQ(installing(), std::nullopt);
    EXPECT_TRUE(logged("转写引擎没装成：没有这一档：nope")) << testing::read_text(*app.app_log_dir() / "mirelo.log");
    // The failure text goes into the slot's message with the same prefix as the log line.
    EXPECT_EQ(app.slots().engine.lock()->message, "转写引擎没装成：没有这一档：nope");
    EXPECT_FALSE(app.slots().engine.lock()->running.has_value());

    // The slot is free again: the next call is not refused as a second installation.
    const auto again = install_and_wait("nope either");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "没有这一档：nope either");
}

TEST_F(EngineCommands, APoisonedSlotRefusesAtOnceAndLogsNothing) {
    testing::poison(app.slots().engine);
    const auto outcome = install_and_wait("sensevoice");
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "内部状态坏了，请重开岚栖");
    EXPECT_EQ(log(), std::vector<std::string>{}) << "nothing was started, so nothing is logged";
    // The refusal comes before any work, so not even the engine folder is created.
    EXPECT_FALSE(fs::exists(root()));
}

// A port on 127.0.0.1 that takes connections into its backlog and never answers them.
class SilentListener {
public:
    SilentListener() {
        // The address is zeroed, so port 0 lets the kernel pick a free port, which `getsockname`
        // reads back. If any step fails, `port_` stays 0, which the test asserts against.
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // After `listen`, the kernel completes the handshakes into the backlog without `accept`,
        // so a client connects and then waits for a reply that never comes.
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), length) == 0 && ::listen(fd_, 16) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            port_ = ntohs(address.sin_port);
        }
    }
    ~SilentListener() { close(); }
    // Resets the waiting connections and refuses new ones.
    void close() {
        if (fd_ >= 0) {
            ::close(fd_);
            // Setting `fd_` to -1 makes the destructor's second call to `close` do nothing.
            fd_ = -1;
        }
    }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

TEST_F(EngineCommands, ASecondInstallIsRefusedAtOnceWhileTheFirstGoesOn) {
    SilentListener silent;
    ASSERT_NE(silent.port(), 0);
    const std::string server = "http://127.0.0.1:" + std::to_string(silent.port());
    // The digest and size are never checked, because no byte of the body ever arrives.
    const RemoteFile model{.url = server + "/slow-model.tar.bz2", .sha256 = std::string(64, 'a'), .size = 4096,
                           .save_as = std::nullopt};
    set_catalogue_for_tests({EngineChoice{.id = "slow", .title = "慢", .detail = "", .accuracy = "", .download = "",
                                          .backend = "stand-in", .files = {model}}},
                            RemoteFile{.url = server + "/uv.tar.gz", .sha256 = std::string(64, 'b'), .size = 7,
                                       .save_as = std::nullopt});
    prepare_python_env();
    // One byte per second over 30 s keeps the speed check from ending the first attempt during the
    // test; a 1 ms pause unit makes the retries after the hang-up quick.
    const DownloadLimits slow{.connect_timeout = 5s, .low_speed_limit = 1, .low_speed_time = 30s, .pause_unit = 1ms};

    auto first = install("slow", slow);
    // The second call starts only after the first has both set the installing mark and logged its
    // start.
    ASSERT_TRUE(eventually([&] { return installing() == "slow"; }, 5s));
    ASSERT_TRUE(eventually([&] { return logged("开始装转写引擎：slow"); }, 5s));

    // `sensevoice` is not in the replaced catalogue, yet the error names the running installation,
    // so the busy check comes before the catalogue lookup.
    auto second = install("sensevoice");
    ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
    const auto refused = second.get();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "正在装 slow，等它装完");
    // 300 ms with no outcome shows the refusal did not end or disturb the first call.
    EXPECT_EQ(first.wait_for(300ms), std::future_status::timeout) << "the first installation went on";
    EXPECT_EQ(installing(), "slow") << "the refusal leaves the running installation's mark";
    EXPECT_EQ(engine_view(app, app.slots().engine).installing, "slow");

    // Hanging up ends the first one with its download error.
    silent.close();
    ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
    const auto outcome = first.get();
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().starts_with("下载模型 slow-model.tar.bz2：")) << outcome.error();
    // Four attempts in all, the later ones against the closed port.
    EXPECT_TRUE(outcome.error().ends_with("（试了 4 次）")) << outcome.error();
    EXPECT_EQ(installing(), std::nullopt);
    EXPECT_TRUE(logged("转写引擎没装成：" + outcome.error())) << read_text(*app.app_log_dir() / "mirelo.log");
    for (const auto& line : log()) {
        EXPECT_EQ(line.find("sensevoice"), std::string::npos) << "the refused call logged: " << line;
    }
    // A failed installation leaves no `installed.json` behind.
    EXPECT_FALSE(fs::exists(installed_file_path(root())));
}

TEST_F(EngineCommands, AnInstalledTierIsRecordedAndStarted) {
    prepare_python_env();
    const EngineChoice* tier = find_choice("sensevoice");
    ASSERT_NE(tier, nullptr);
    for (const auto& file : tier->files) {
        // Each marker holds its file's digest under the asset name plus `.ok`. No server runs in
        // this test, so the installation has to accept these markers in place of downloads.
        put(models_path(root()) / (file.asset_name() + ".ok"), file.sha256);
    }

    const auto outcome = install_and_wait("sensevoice");
    ASSERT_TRUE(outcome) << outcome.error();
    // The record is written compactly, with only the choice.
    EXPECT_EQ(read_text(installed_file_path(root())), R"({"choice":"sensevoice"})");
    {
        auto guard = app.slots().engine.lock();
        // Success leaves a running engine in the slot and clears the installing mark.
        EXPECT_TRUE(guard->running.has_value());
        EXPECT_EQ(guard->installing, std::nullopt);
    }
    EXPECT_TRUE(logged("开始装转写引擎：sensevoice"));
    for (const auto& line : log()) {
        EXPECT_FALSE(line.starts_with("转写引擎没装成")) << line;
    }
    const EngineView view = engine_view(app, app.slots().engine);
    EXPECT_EQ(view.installed, "sensevoice");
    EXPECT_TRUE(view.running);
    // TearDown shuts the engine down.
}

}  // namespace
}  // namespace mirelo::engine
