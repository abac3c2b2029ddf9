// The update check, the installation and the two unattended runs against a scripted HTTPS
// server of the test's own on 127.0.0.1 (its certificate trusted explicitly), with packages
// signed by a throwaway minisign key that the test makes and the headless shell trusts. The
// running version is the built-in 0.3.0.

#include "update/check.hpp"
#include "update/install.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/state_slots.hpp"
#include "support/files.hpp"
#include "support/headless_app.hpp"
#include "support/minisign_key.hpp"
#include "support/process.hpp"
#include "support/scripted_server.hpp"
#include "support/temp_dir.hpp"

namespace mirelo::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::read_lines;
using testing::read_text;
using testing::write_text;

constexpr std::string_view feed_path = "/linux/latest.json";

// Every test runs inside a fresh temporary folder holding a scripted HTTPS server, a throwaway
// minisign key and a headless app. Members initialise in declaration order, so dir_ exists before
// the server, key and app that are placed inside it.
class Updater : public ::testing::Test {
public:
    // The app is told to trust the key before anything runs. The install folder gets the old
    // program plus a file that only the old tree has, so a test can tell a replaced folder from
    // one the package was merely unpacked over.
    void SetUp() override {
        app_.use_updater_key(key_.public_key());
        fs::create_directories(install_dir());
        write_text(install_dir() / program_, "old program");
        write_text(install_dir() / "old-only.txt", "gone after the update");

        // The new installed tree, packed as a release is.
        const fs::path tree = dir_ / "tree";
        fs::create_directories(tree / "engine");
        write_text(tree / program_, "new program");
        // Mode 0744 makes the packed program owner-executable. The install test checks that
        // owner_exec survives unpacking.
        fs::permissions(tree / program_, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
        write_text(tree / "engine" / "app.py", "print('new')\n");
        // Random bytes that gzip cannot shrink, so that the package arrives in many pieces.
        const std::string command = fmt::format("head -c 200000 /dev/urandom > '{}' && tar czf '{}' -C '{}' '{}' engine",
                                                (tree / "engine" / "weights.bin").string(),
                                                (server_.folder() / "package.tar.gz").string(), tree.string(), program_);
        // tar runs with -C, so the archive holds the program at its top level next to engine/.
        // Without -C it would hold the temporary path. The 200000 random bytes keep the package
        // large enough that download progress arrives as more than one event.
        testing::run_shell(command);
    }

    UpdateSource source() const {
        return UpdateSource{.feed_address = server_.url(feed_path),
                            .tls_ca_file = server_.certificate().string(),
                            .use_proxy = false};
    }

    // Dereferences unchecked, so the headless app must always have a resource folder. That folder
    // is what the updater replaces.
    fs::path install_dir() const { return *app_.resource_dir(); }

    // A feed offering `version` with a package signed for it (trusted comment `comment`).
    void offer(const std::string& version, const std::string& package_path = "/package.tar.gz",
               std::string comment = "") {
        // The default trusted comment carries the version. Installation compares that version with
        // the offered one, as the "signed for another version" case shows, so a hand-made comment
        // must keep a matching version.
        if (comment.empty()) {
            comment = "timestamp:1\tfile:package.tar.gz\tversion:" + version;
        }
        // The signature covers the package bytes as they are now. Any test that rewrites
        // package.tar.gz must call offer (or sign again) afterwards, or the old signature no
        // longer matches.
        const std::string signature = key_.sign(server_.folder() / "package.tar.gz", comment);
        // A later route for the same path takes over from an earlier one, which the case loops
        // rely on. The only platform entry is linux-x86_64; package_path lets a feed point its
        // package somewhere else.
        server_.route(std::string(feed_path),
                      {{"status", 200},
                       {"body", json{{"version", version},
                                     {"notes", "修了些问题"},
                                     {"pub_date", "2026-12-01T08:00:00Z"},
                                     {"platforms", {{"linux-x86_64", {{"url", server_.url(package_path)},
                                                                      {"signature", signature}}}}}}
                                    .dump()}});
        // The package is served from the file in the server folder, so rewriting that file changes
        // what is downloaded without changing the route.
        server_.route("/package.tar.gz", {{"status", 200}, {"body_file", "package.tar.gz"}});
    }

    // Spawns the task on the app's own executor and blocks the test thread on the future. An
    // exception escaping the task is rethrown by get(), so it fails the test instead of being
    // lost.
    template <class T>
    T run(Task<T> task) {
        return boost::asio::co_spawn(app_.runtime().executor(), std::move(task), boost::asio::use_future).get();
    }

    // Drops each line's first two space-separated fields, keeping the message. For "a b 检查更新" this
    // leaves "检查更新". A line with fewer than two spaces comes back whole, because the npos + 1
    // offset wraps to 0.
    std::vector<std::string> log() const {
        std::vector<std::string> out;
        const fs::path file = *app_.app_log_dir() / "mirelo.log";
        // No log file yet means no lines. The test of a quiet refusal depends on this returning
        // empty rather than failing.
        if (!fs::exists(file)) {
            return out;
        }
        for (const auto& line : read_lines(file)) {
            out.push_back(line.substr(line.find(' ', line.find(' ') + 1) + 1));
        }
        return out;
    }

    // Keeps the app's event order. Each payload is reparsed from its dump so it can be compared
    // with nlohmann::json values.
    std::vector<json> events(std::string_view name) const {
        std::vector<json> out;
        for (const auto& [event, payload] : app_.events()) {
            if (event == name) {
                out.push_back(json::parse(payload.dump()));
            }
        }
        return out;
    }

    // check_update fills this slot and install_update empties it. The tests read it through lock()
    // to see what an offer left behind.
    PendingUpdate& pending() { return app_.slots().pending_update; }

    // Puts 0.4.0 with this signature in the slot, as a check that found it would.
    void store_offer(std::string signature) {
        store_pending_update(pending(), OfferedUpdate{.current_version = "0.3.0",
                                                      .version = "0.4.0",
                                                      .notes = std::nullopt,
                                                      .download_url = server_.url("/package.tar.gz"),
                                                      .signature = std::move(signature)});
    }

    // An offer that is only stored and never downloaded. Only whether it survives in the slot
    // matters.
    OfferedUpdate some_update() const {
        return OfferedUpdate{.current_version = "0.3.0",
                             .version = "0.2.0",
                             .notes = std::nullopt,
                             .download_url = "https://127.0.0.1:1/earlier",
                             .signature = "x"};
    }

    // The file name this test program was started as: the restart after an update starts that
    // name again, so it is the one a package must hold.
    const std::string program_ = fs::read_symlink("/proc/self/exe").filename().string();
    // Root of everything the test makes: server folder, key, app folder and extra package trees.
    testing::TempDir dir_;
    testing::ScriptedServer server_{dir_ / "server", true};
    testing::MinisignKey key_{dir_ / "key"};
    // The app lives under app/, and its resource folder is the installation the updater replaces.
    testing::HeadlessApp app_{dir_ / "app"};
};

TEST_F(Updater, CheckOffersOnlyAStrictlyNewerVersion) {
    struct Case {
        std::string version;
        std::optional<std::string> offered;
    };
    const std::vector<Case> cases = {
        {"0.3.0", std::nullopt},         {"0.2.9", std::nullopt},      {"v0.4.0", "0.4.0"},
        {"0.3.0-beta.1", std::nullopt},  {"0.3.1-beta.1", "0.3.1-beta.1"}, {"0.3.0+build.2", "0.3.0+build.2"},
    };
    for (const Case& c : cases) {
        // offer re-routes the feed each pass, so every case sees only its own version.
        offer(c.version);
        const auto checked = run(check_for_update(app_, source()));
        ASSERT_TRUE(checked) << c.version << ": " << checked.error();
        EXPECT_EQ(checked->has_value(), c.offered.has_value()) << c.version;
        if (*checked && c.offered) {
            EXPECT_EQ((*checked)->version, *c.offered);
            EXPECT_EQ((*checked)->current_version, "0.3.0");
            EXPECT_EQ((*checked)->notes, "修了些问题");
            EXPECT_EQ((*checked)->download_url, server_.url("/package.tar.gz"));
        }
    }
    // The feed request: GET with the two headers of the updater.
    const auto requests = server_.requests();
    ASSERT_FALSE(requests.empty());
    const json expected_headers = {"Accept", "application/json"};
    bool accept = false;
    bool agent = false;
    for (const auto& header : requests.front()["headers"]) {
        accept = accept || header == expected_headers;
        agent = agent || header == json{"User-Agent", "mirelo-updater/0.3.0"};
    }
    EXPECT_TRUE(accept && agent) << requests.front().dump();
}

// A 204 means no update even when it has a body. A 404 and a 500 fail with the same message. A
// feed without this platform is fine while it is not newer, but an error once it is. A top-level
// url and signature with "name" instead of "version" counts as a newer release.
TEST_F(Updater, CheckAnswersWithoutAReleaseAsTheFeedSays) {
    struct Case {
        std::string name;
        json answer;
        Result<bool> outcome;  // whether an update is offered
    };
    const std::string older_without_linux =
        json{{"version", "0.2.0"}, {"platforms", {{"windows-x86_64", {{"url", "https://x/y"}, {"signature", "s"}}}}}}
            .dump();
    const std::string newer_without_linux =
        json{{"version", "0.4.0"}, {"platforms", {{"windows-x86_64", {{"url", "https://x/y"}, {"signature", "s"}}}}}}
            .dump();
    const std::vector<Case> cases = {
        {"204 with a body", {{"status", 204}, {"body", "{\"version\": \"9.0.0\"}"}}, false},
        {"404", {{"status", 404}}, fail("Could not fetch a valid release JSON from the remote")},
        {"500", {{"status", 500}, {"body", "{}"}}, fail("Could not fetch a valid release JSON from the remote")},
        {"older, no package for this platform", {{"status", 200}, {"body", older_without_linux}}, false},
        {"newer, no package for this platform",
         {{"status", 200}, {"body", newer_without_linux}},
         fail("None of the fallback platforms `[\"linux-x86_64\"]` were found in the response `platforms` object")},
        {"top-level package", {{"status", 200}, {"body", R"({"name":"0.5.0","url":"https://x/p","signature":"s"})"}}, true},
    };
    for (const Case& c : cases) {
        server_.route(std::string(feed_path), c.answer);
        const auto checked = run(check_for_update(app_, source()));
        // For failures the whole Result is compared, message included, so a change to the wording
        // of an error fails this test.
        if (!c.outcome) {
            EXPECT_EQ(checked, (Result<std::optional<OfferedUpdate>>(fail(c.outcome.error())))) << c.name;
            continue;
        }
        ASSERT_TRUE(checked) << c.name << ": " << checked.error();
        EXPECT_EQ(checked->has_value(), *c.outcome) << c.name;
    }
}

// The scheme is refused before any request is made. The scripted server, which is not even the
// address here, records nothing.
TEST_F(Updater, CheckRefusesAFeedThatIsNotHttps) {
    const auto checked =
        run(check_for_update(app_, UpdateSource{.feed_address = "http://127.0.0.1:9/linux/latest.json", .use_proxy = false}));
    EXPECT_EQ(checked, (Result<std::optional<OfferedUpdate>>(
                           fail("The configured updater endpoint must use a secure protocol like `https`."))));
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(Updater, TheFeedStaysOnHttpsAndWithinItsSize) {
    // A redirect to plain http is not followed: the feed is never read in the clear.
    testing::ScriptedServer plain(dir_ / "plain", false);
    // The plain server would offer 9.0.0. The check failing and the empty request list show the
    // redirect was never followed.
    plain.route(std::string(feed_path), {{"status", 200}, {"body", R"({"version":"9.0.0","url":"https://u/p","signature":"s"})"}});
    server_.route(std::string(feed_path), {{"status", 302}, {"headers", {{"Location", plain.url(feed_path)}}}});
    const auto redirected = run(check_for_update(app_, source()));
    ASSERT_FALSE(redirected);
    EXPECT_TRUE(plain.requests().empty());

    // A document past 1 MiB is cut off.
    write_text(server_.folder() / "huge.json", std::string(2 << 20, ' '));
    server_.route(std::string(feed_path), {{"status", 200}, {"body_file", "huge.json"}, {"chunked", true}});
    EXPECT_EQ(run(check_for_update(app_, source())),
              (Result<std::optional<OfferedUpdate>>(fail("the release JSON is larger than 1048576 bytes"))));
}

// check_update wraps check_for_update. It also stores the offer in the slot, sets the tray
// indicator and writes the log; a failed check leaves the slot and tray as they were.
TEST_F(Updater, CheckUpdateKeepsTheTrayAndTheSlotInStepWithTheLastCheckThatWorked) {
    offer("0.4.0");
    auto found = run(check_update(app_, pending(), source()));
    ASSERT_TRUE(found && *found);
    // The event form of an update holds only the version and the notes.
    EXPECT_EQ(json::parse(mirelo::json::to_json(**found).dump()), (json{{"version", "0.4.0"}, {"notes", "修了些问题"}}));
    EXPECT_EQ(pending().lock()->value().version, "0.4.0");

    // A failed check changes neither.
    server_.route(std::string(feed_path), {{"status", 500}});
    EXPECT_EQ(run(check_update(app_, pending(), source())),
              (Result<std::optional<UpdateAvailable>>(fail("Could not fetch a valid release JSON from the remote"))));
    EXPECT_TRUE(pending().lock()->has_value());

    // Nothing newer empties the slot and puts the tray back.
    offer("0.3.0");
    const auto nothing = run(check_update(app_, pending(), source()));
    ASSERT_TRUE(nothing);
    EXPECT_FALSE(nothing->has_value());
    EXPECT_FALSE(pending().lock()->has_value());

    // One entry per tray change: shown for 0.4.0, then cleared by the check that found nothing.
    // The failed check in between adds no entry.
    EXPECT_EQ(app_.update_indicators(), (std::vector<std::optional<std::string>>{"0.4.0", std::nullopt}));
    EXPECT_EQ(log(), (std::vector<std::string>{"检查更新", "有新版本 0.4.0", "检查更新",
                                               "检查更新失败：Could not fetch a valid release JSON from the remote",
                                               "检查更新", "已是最新版本"}));
    // The slot was emptied by the last check, so installation has nothing to install and is
    // refused.
    EXPECT_EQ(run(install_update(app_, pending(), source())), Result<>(fail("先点「检查更新」")));
}

// The guard is destroyed while an exception unwinds, which poisons the slot. From then on a store
// is dropped and a take yields nothing.
TEST_F(Updater, APoisonedSlotDropsWhatItIsGivenAndHoldsNothing) {
    try {
        auto guard = pending().lock();
        throw std::runtime_error("held while failing");
    } catch (const std::runtime_error&) {
    }
    store_pending_update(pending(), some_update());
    EXPECT_EQ(take_pending_update(pending()), std::nullopt);
}

// A refusal without an offer writes no log line and emits no event, unlike a failed installation.
TEST_F(Updater, InstallWithoutAnOfferIsRefusedQuietly) {
    EXPECT_EQ(run(install_update(app_, pending(), source())), Result<>(fail("先点「检查更新」")));
    EXPECT_TRUE(log().empty());
    EXPECT_TRUE(app_.events().empty());
}

TEST_F(Updater, ASignedPackageIsInstalledOverTheProgramsFolderAndTheProgramRestarts) {
    offer("0.4.0");
    ASSERT_TRUE(run(check_update(app_, pending(), source())));
    // install_update returns success only after it has replaced the folder and asked for a
    // restart. The checks below read the result straight from disk.
    ASSERT_EQ(run(install_update(app_, pending(), source())), Result<>{});

    EXPECT_EQ(read_text(install_dir() / program_), "new program");
    EXPECT_EQ(read_text(install_dir() / "engine" / "app.py"), "print('new')\n");
    // The old-only file is gone, so the folder was replaced as a whole rather than unpacked over.
    EXPECT_FALSE(fs::exists(install_dir() / "old-only.txt"));
    EXPECT_TRUE((fs::status(install_dir() / program_).permissions() & fs::perms::owner_exec) != fs::perms::none);
    // Nothing is left beside the folder.
    std::vector<std::string> siblings;
    // Collects the names of the install folder's parent to check that the folder is still there
    // exactly once after the swap.
    for (const auto& entry : fs::directory_iterator(install_dir().parent_path())) {
        siblings.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(std::count(siblings.begin(), siblings.end(), install_dir().filename().string()), 1);
    // The headless app counts restart requests instead of restarting. Exactly one is expected
    // after a successful install.
    EXPECT_EQ(app_.restarts(), 1);
    const auto lines = log();
    EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()),
              (std::vector<std::string>{"开始更新：0.3.0 → 0.4.0", "更新装好了，重开岚栖"}));
    // A finished installation empties the slot, so a second install needs a new check.
    EXPECT_FALSE(pending().lock()->has_value());

    // The package request asked for bytes, and every chunk was reported with the size.
    const auto requests = server_.requests();
    bool octet_stream = false;
    // The last recorded request is the package download, which comes after the feed GET.
    for (const auto& header : requests.back()["headers"]) {
        octet_stream = octet_stream || header == json{"Accept", "application/octet-stream"};
    }
    EXPECT_TRUE(octet_stream);
    const auto size = fs::file_size(server_.folder() / "package.tar.gz");
    const auto progress = events("update-progress");
    ASSERT_GT(progress.size(), 1U);
    // Each progress event must carry the full size as its total, and a downloaded count greater
    // than the one before. The last event must equal the file size, so no bytes are reported twice
    // or left out.
    std::uint64_t before = 0;
    for (const auto& event : progress) {
        EXPECT_EQ(event["total"], size);
        EXPECT_GT(event["downloaded"].get<std::uint64_t>(), before);
        before = event["downloaded"].get<std::uint64_t>();
    }
    EXPECT_EQ(progress.back()["downloaded"], size);
}

// The offer is stored directly because the feed still points at the HTTPS package. The plain
// server copy is sent chunked, with no Content-Length.
TEST_F(Updater, APackageWithoutItsLengthReportsNoTotal) {
    offer("0.4.0");
    // Served without Content-Length, in chunks, and over plain HTTP: the signature is what
    // makes a package trusted.
    testing::ScriptedServer plain(dir_ / "plain", false);
    fs::copy_file(server_.folder() / "package.tar.gz", plain.folder() / "package.tar.gz");
    plain.route("/package.tar.gz", {{"status", 200}, {"body_file", "package.tar.gz"}, {"chunked", true}});
    // The trusted comment holds only "version:0.4.0", which shows that the version is the part
    // installation checks.
    store_pending_update(pending(), OfferedUpdate{.current_version = "0.3.0",
                                                  .version = "0.4.0",
                                                  .notes = std::nullopt,
                                                  .download_url = plain.url("/package.tar.gz"),
                                                  .signature = key_.sign(server_.folder() / "package.tar.gz",
                                                                         "version:0.4.0")});
    ASSERT_EQ(run(install_update(app_, pending(), source())), Result<>{});
    const auto progress = events("update-progress");
    ASSERT_GT(progress.size(), 1U);
    for (const auto& event : progress) {
        // Without a Content-Length the total stays null in every event, while the downloaded count
        // still reaches the file size.
        EXPECT_TRUE(event["total"].is_null());
    }
    EXPECT_EQ(progress.back()["downloaded"], fs::file_size(server_.folder() / "package.tar.gz"));
    EXPECT_EQ(read_text(install_dir() / program_), "new program");
}

// Each case makes a fresh offer and check, then breaks one thing. The install must then fail with
// that exact error, log it, leave the old program, not restart, and empty the slot.
TEST_F(Updater, AFailedInstallationLeavesTheProgramAsItWasAndNeedsANewCheck) {
    struct Case {
        std::string name;
        std::function<void(Updater&)> arrange;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"404", [](Updater& t) { t.server_.route("/package.tar.gz", {{"status", 404}}); },
         "Download request failed with status: `404 Not Found`"},
        {"another key",
         [](Updater& t) {
             // The other key lives in its own subfolder. Its signature replaces the one the check
             // stored, so only the key differs.
             testing::MinisignKey other(t.dir_ / "other-key");
             t.store_offer(other.sign(t.server_.folder() / "package.tar.gz", "version:0.4.0"));
         },
         "The signature was created with a different key than the one provided"},
        {"signed for another version",
         [](Updater& t) { t.store_offer(t.key_.sign(t.server_.folder() / "package.tar.gz", "version:0.4.1")); },
         "The update was signed for version 0.4.1 but the update endpoint announced version 0.4.0. The endpoint "
         "response may have been tampered with to force installing a different release."},
        {"unknown kind",
         [](Updater& t) {
             // The script is validly signed with the trusted key, so it passes the signature check
             // and fails only on its format. As the last case, its rewrite of the package cannot
             // affect other cases.
             write_text(t.server_.folder() / "package.tar.gz", "#!/bin/sh\necho not a package\n");
             t.store_offer(t.key_.sign(t.server_.folder() / "package.tar.gz", "version:0.4.0"));
         },
         "invalid updater binary format"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // offer signs the current package bytes again and restores both routes. This undoes the
        // previous case's 404 route and swapped signature.
        offer("0.4.0");
        ASSERT_TRUE(run(check_update(app_, pending(), source())));
        c.arrange(*this);
        EXPECT_EQ(run(install_update(app_, pending(), source())), Result<>(fail(c.error)));
        EXPECT_EQ(log().back(), "更新失败：" + c.error);
        EXPECT_EQ(read_text(install_dir() / program_), "old program");
        EXPECT_EQ(app_.restarts(), 0);
        // A failed install has already emptied the slot, so a retry without a new check is
        // refused.
        EXPECT_EQ(run(install_update(app_, pending(), source())), Result<>(fail("先点「检查更新」")));
    }
}

TEST_F(Updater, TheTimedCheckRunsAtOnceAndAgainAfterEachPeriod) {
    // Unreachable at first: logged, nothing else changes.
    server_.route(std::string(feed_path), {{"status", 503}});
    // The 300 ms period keeps later passes inside the test's wait. The first pass runs without
    // waiting.
    app_.runtime().spawn(update_timer_task(app_, UpdateTimerSettings{.source = source(), .period = 300ms}));
    // Waits for two log lines, that is two failing passes, then checks the first one's text.
    // Failing passes leave the tray untouched.
    ASSERT_TRUE(testing::eventually([&] { return log().size() >= 2; }));
    EXPECT_EQ(log()[0], "定时检查失败：Could not fetch a valid release JSON from the remote");
    EXPECT_TRUE(app_.update_indicators().empty());

    // Each pass that finds the update logs, shows, tells the page and stores it.
    offer("0.4.0");
    // Two update-available events are only possible if two passes after the new offer each found
    // it, so every pass repeats the full work.
    ASSERT_TRUE(testing::eventually([&] { return events("update-available").size() >= 2; }));
    const auto lines = log();
    EXPECT_GE(std::count(lines.begin(), lines.end(), "定时检查：有新版本 0.4.0"), 2);
    EXPECT_EQ(events("update-available").front(), (json{{"version", "0.4.0"}, {"notes", "修了些问题"}}));
    EXPECT_EQ(app_.update_indicators().front(), "0.4.0");
    EXPECT_EQ(pending().lock()->value().version, "0.4.0");
}

// With a one-hour period only the first pass can run during the test. The 500 ms sleep gives time
// for any extra line to show up, so the log must hold exactly one.
TEST_F(Updater, TheTimedCheckDoesNotWaitForItsFirstPeriod) {
    offer("0.3.0");
    app_.runtime().spawn(update_timer_task(app_, UpdateTimerSettings{.source = source(), .period = 1h}));
    ASSERT_TRUE(testing::eventually([&] { return !log().empty(); }, 5s));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(log(), std::vector<std::string>{"定时检查：已是最新版本"});
    // Nothing newer changes neither the tray nor the slot.
    EXPECT_TRUE(app_.update_indicators().empty());
}

// The exit code tells what happened: 0 for nothing newer, 2 for a failed check, 3 for a failed
// install. It is nullopt when the update was installed, because the restarted program goes on.
TEST_F(Updater, TheHeadlessRunEndsWithTheCodeOfWhatHappened) {
    struct Case {
        std::string name;
        std::function<void(Updater&)> arrange;
        std::optional<int> code;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"nothing newer", [](Updater& t) { t.offer("0.3.0"); }, 0,
         {"无界面检查：已是最新版本", "无界面模式结束，退出码 0"}},
        {"feed failing", [](Updater& t) { t.server_.route(std::string(feed_path), {{"status", 502}}); }, 2,
         {"无界面检查失败：Could not fetch a valid release JSON from the remote", "无界面模式结束，退出码 2"}},
        // Offered nothing: a package address that could never be fetched is the feed's fault.
        {"package address not http(s)",
         [](Updater& t) {
             // The ftp package address is rejected while the feed is parsed, so it counts as a
             // check failure with code 2. The message includes the column where parsing stopped.
             t.server_.route(
                 std::string(feed_path),
                 {{"status", 200},
                  {"body",
                   R"({"version":"0.4.0","platforms":{"linux-x86_64":{"url":"ftp://127.0.0.1/package.tar.gz","signature":"s"}}})"}});
         },
         2,
         {R"(无界面检查失败：invalid value: string "ftp://127.0.0.1/package.tar.gz", expected an absolute http(s) URL at line 1 column 86)",
          "无界面模式结束，退出码 2"}},
        {"download failing",
         [](Updater& t) {
             t.offer("0.4.0");
             t.server_.route("/package.tar.gz", {{"status", 404}});
         },
         3,
         {"开始更新：0.3.0 → 0.4.0", "更新失败：Download request failed with status: `404 Not Found`",
          "无界面模式结束，退出码 3"}},
        // Installed: the restarted program carries on; this run writes no end line.
        {"installed", [](Updater& t) { t.offer("0.4.0"); }, std::nullopt,
         {"开始更新：0.3.0 → 0.4.0", "更新装好了，重开岚栖"}},
    };
    // The log accumulates across cases. seen is the number of lines before the current case, so
    // each case compares only its own new lines.
    std::size_t seen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange(*this);
        EXPECT_EQ(run(run_update_now(app_, source())), c.code);
        const auto lines = log();
        // The ptrdiff_t cast keeps the iterator offset signed. seen never exceeds the size the log
        // had at the end of the previous case.
        EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(seen), lines.end()), c.lines);
        seen = lines.size();
    }
    // The headless run never touches the slot or the tray.
    EXPECT_FALSE(pending().lock()->has_value());
    EXPECT_TRUE(app_.update_indicators().empty());
    // Only the installed case restarts, and the headless run leaves the slot and the tray
    // untouched in every case.
    EXPECT_EQ(app_.restarts(), 1);
}

// The restart starts the running program's own file name again from the updated folder. A
// package without an executable of that name (only the release's own name, for a program the
// user renamed) is refused before the swap: the installed tree stays and nothing is restarted.
TEST_F(Updater, APackageWithoutTheRunningProgramLeavesTheInstalledTree) {
    // If the test program were itself named mirelo, the first case would pack the running name and
    // prove nothing.
    ASSERT_NE(program_, "mirelo");
    struct Case {
        std::string name;
        std::string program;
        fs::perms perms;
    };
    // The two cases cover a package without the running name at all, and a package with the
    // running name but no execute permission. Both are refused.
    const std::vector<Case> cases = {
        {"the release's name", "mirelo", fs::perms(0755)},
        {"the running name, not executable", program_, fs::perms(0644)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path tree = dir_ / "other-tree";
        // Clears the previous case's tree so the archive holds only this case's program.
        fs::remove_all(tree);
        fs::create_directories(tree / "engine");
        write_text(tree / c.program, "new program");
        fs::permissions(tree / c.program, c.perms);
        write_text(tree / "engine" / "app.py", "print('new')\n");
        // Repacks the package, and offer then signs the new bytes, so the signature is valid and
        // only the archive's content is wrong.
        testing::run_shell(fmt::format("tar czf '{}' -C '{}' '{}' engine", (server_.folder() / "package.tar.gz").string(),
                                       tree.string(), c.program));
        offer("0.4.0");

        // Code 3 is an installation failure. The check succeeded, since 0.4.0 is newer.
        EXPECT_EQ(run(run_update_now(app_, source())), 3);
        const auto lines = log();
        ASSERT_GE(lines.size(), 2U);
        EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()),
                  (std::vector<std::string>{"更新失败：binary for the current target not found in the archive",
                                            "无界面模式结束，退出码 3"}));
        // The old program and the old-only file remain, and nothing from the package is added, so
        // the refusal happened before the swap.
        EXPECT_EQ(read_text(install_dir() / program_), "old program");
        EXPECT_EQ(read_text(install_dir() / "old-only.txt"), "gone after the update");
        EXPECT_FALSE(fs::exists(install_dir() / "mirelo"));
        EXPECT_FALSE(fs::exists(install_dir() / "engine"));
        // The unpacked folder is gone from beside the installation.
        for (const auto& entry : fs::directory_iterator(install_dir().parent_path())) {
            // Unpacking appears to use a sibling named after the install folder plus a dot; none
            // may remain after a refusal.
            EXPECT_FALSE(entry.path().filename().string().starts_with(install_dir().filename().string() + "."))
                << entry.path();
        }
    }
    // Neither refusal requests a restart.
    EXPECT_EQ(app_.restarts(), 0);
}

}  // namespace
}  // namespace mirelo::update
