/*
 * Checks the PC-mode edge commands against a headless app whose receiver slot is empty, holds an
 * error text, or holds a running receiver put there by start(). The fixture owns a temporary
 * folder and the app rooted in it. start() must run before anything that uses handle_, since
 * pair() and the direct registry locks go through it. Results are checked through the commands'
 * return values and their side effects: the app log read by messages(), phones.json reloaded from
 * disk, engine.json, and the test offer file with its permission bits.
 */
#include "pcmode/commands.hpp"

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "common/state_slots.hpp"
#include "edge/lan.hpp"
#include "pcmode/pairing_link.hpp"
#include "support/files.hpp"
#include "support/headless_app.hpp"
#include "support/running_receiver.hpp"
#include "support/temp_dir.hpp"

namespace mirelo::pcmode {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing::HeadlessApp;
using testing::TempDir;

// The pairing secret a link carries: base64url characters are written as they are.
std::string secret_of(const std::string& link) {
    // rfind takes the last "&s=", so for "...&pf=ab&s=XYZ" the result is "XYZ". A link without the
    // key yields an empty string rather than failing.
    const auto at = link.rfind("&s=");
    return at == std::string::npos ? std::string() : link.substr(at + 3);
}

unsigned mode_of(const fs::path& path) {
    struct stat info {};
    // Masking with 07777 keeps only the permission and special bits, so a regular file written
    // 0600 reads back as 0600. 0xFFFF marks a failed stat and can never equal a masked mode.
    return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0xFFFFu;
}

class Commands : public ::testing::Test {
protected:
    // Puts a running receiver into the slot, as a finished start does.
    void start() {
        // handle_ is kept by the fixture as well as in the slot. Tests reach the receiver's state,
        // pc_id and fingerprint directly, while the commands see the same handle through the slot.
        handle_ = testing::running_receiver(edge_dir());
        *app_.slots().edge.running.lock() = handle_;
    }

    fs::path edge_dir() const { return *app_.app_data_dir() / "edge"; }
    EdgeSlot& slot() { return app_.slots().edge; }

    // The log's messages without their time stamps.
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& line : testing::read_lines(*app_.app_log_dir() / "mirelo.log")) {
            // The first 24 characters are cut as the time stamp. Lines of 24 characters or fewer
            // are kept whole.
            out.push_back(line.size() > 24 ? line.substr(24) : line);
        }
        return out;
    }

    // Pairs a phone straight through the registry, as the pair route does.
    void pair(const std::string& id, const std::string& name) {
        // The lock guard lives to the end of the method, so the new offer and its confirmation
        // happen under one lock.
        auto registry = handle_->state->registry.lock();
        const std::string secret = edge::new_offer(*registry, Clock::now());
        ASSERT_TRUE(edge::confirm_pairing(*registry, secret, id, name, Clock::now()));
    }

    TempDir dir_;
    HeadlessApp app_{dir_.path()};
    std::shared_ptr<edge::EdgeHandle> handle_;
};

// Before anything fills the running slot, every command returns the slot's still-starting text.
// Once an error text is set in the slot, that text is returned instead. Neither state logs
// anything or writes the test offer file.
TEST_F(Commands, EveryEntryPointAnswersTheSlotsTextUntilTheReceiverRuns) {
    // Each entry point, reduced to its error text or "" on success.
    const std::vector<std::pair<const char*, std::function<std::string()>>> entry_points = {
        {"edge_status", [&] { auto r = edge_status(slot()); return r ? "" : r.error(); }},
        {"edge_unpair", [&] { auto r = edge_unpair(app_, slot(), "x"); return r ? "" : r.error(); }},
        {"edge_new_offer", [&] { auto r = edge_new_offer(app_, slot()); return r ? "" : r.error(); }},
        {"edge_reload_engine", [&] { auto r = edge_reload_engine(slot()); return r ? "" : r.error(); }},
        {"reload_engine_from_app", [&] { auto r = reload_engine_from_app(app_); return r ? "" : r.error(); }},
        {"write_test_offer", [&] { auto r = write_test_offer(app_); return r ? "" : r.error(); }},
    };
    for (const auto& [name, run] : entry_points) {
        EXPECT_EQ(run(), "接收口还在启动，稍等再试") << name;
    }
    *slot().error.lock() = "端口 38212 起往后 10 个都被占了";
    for (const auto& [name, run] : entry_points) {
        EXPECT_EQ(run(), "端口 38212 起往后 10 个都被占了") << name;
    }
    EXPECT_TRUE(messages().empty());
    EXPECT_FALSE(fs::exists(edge_dir() / test_offer_file_name));
}

// A fresh receiver reports port 38212, the host mirelo-<pc_id>.local, this machine's LAN IPv4 list
// and its own fingerprint, with no engine and no phones.
TEST_F(Commands, WithoutPhonesTheStatusListsNoneAndUnpairingAnyIdIsFalse) {
    start();
    const auto status = edge_status(slot());
    ASSERT_TRUE(status) << status.error();
    const std::string host = "mirelo-" + handle_->pc_id + ".local";
    EXPECT_EQ(status->port, 38212);
    EXPECT_EQ(status->host, host);
    EXPECT_EQ(status->ips, edge::lan_ipv4_strings());
    EXPECT_EQ(status->fingerprint, handle_->fingerprint);
    EXPECT_FALSE(status->engine_configured);
    EXPECT_TRUE(status->phones.empty());
    // The JSON fixes the key order port, host, ips, fingerprint, engine_configured, phones. ips is
    // spliced in through the same JSON writer, so the check holds however many addresses the
    // machine has.
    EXPECT_EQ(json::write_compact(*status), "{\"port\":38212,\"host\":\"" + host + "\",\"ips\":" +
                                                json::dump_compact(json::to_json(status->ips)) + ",\"fingerprint\":\"" +
                                                handle_->fingerprint +
                                                "\",\"engine_configured\":false,\"phones\":[]}");

    // Unpairing an unknown id is a successful call whose value is false, and it is still logged
    // with that result.
    EXPECT_EQ(edge_unpair(app_, slot(), "x"), false);
    EXPECT_EQ(messages(), std::vector<std::string>{"取消配对 x：false"});
}

TEST_F(Commands, PairedPhonesAreListedInOrderWithoutTheirTokensAndUnpairedForGood) {
    start();
    pair("iphone-a", "小明的 iPhone");
    pair("iphone-b", "iPad");
    const auto status = edge_status(slot());
    ASSERT_TRUE(status);
    ASSERT_EQ(status->phones.size(), 2u);
    EXPECT_EQ(status->phones[0].id, "iphone-a");
    EXPECT_EQ(status->phones[0].name, "小明的 iPhone");
    EXPECT_EQ(status->phones[1].id, "iphone-b");
    const auto summary = json::write_compact(status->phones[0]);
    // paired_at is matched as any run of digits because it comes from the clock. A full match also
    // proves that no token field is written.
    EXPECT_TRUE(std::regex_match(summary, std::regex(R"(\{"id":"iphone-a","name":"小明的 iPhone","paired_at":\d+\})")))
        << summary;
    EXPECT_NE(status->phones[0].paired_at, 0u);

    EXPECT_EQ(edge_unpair(app_, slot(), "iphone-a"), true);
    // A second unpair of the same id returns false, and both calls are logged.
    EXPECT_EQ(edge_unpair(app_, slot(), "iphone-a"), false);
    EXPECT_EQ(messages(), (std::vector<std::string>{"取消配对 iphone-a：true", "取消配对 iphone-a：false"}));
    const auto after = edge_status(slot());
    ASSERT_EQ(after->phones.size(), 1u);
    EXPECT_EQ(after->phones[0].id, "iphone-b");
    // On disk as well: the next start does not bring it back.
    auto reloaded = edge::load_registry(edge_dir() / "phones.json");
    ASSERT_TRUE(reloaded);
    ASSERT_EQ(reloaded->phones.size(), 1u);
    EXPECT_EQ(reloaded->phones[0].id, "iphone-b");
}

// Each new offer replaces the previous one. The first link's secret is then refused as
// WrongSecret, while the second one pairs.
TEST_F(Commands, OnlyTheLatestOfferPairs) {
    start();
    const auto first = edge_new_offer(app_, slot());
    const auto second = edge_new_offer(app_, slot());
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->expires_in_seconds, 600u);
    const std::string secret = secret_of(second->url);
    // The secret is 22 base64url characters and differs between two offers.
    EXPECT_TRUE(std::regex_match(secret, std::regex("[A-Za-z0-9_-]{22}"))) << second->url;
    EXPECT_NE(secret_of(first->url), secret);

    const auto addresses = edge::lan_ipv4_strings();
    // The URL is exactly what pairing_link builds from the receiver's id, port and fingerprint,
    // the current LAN addresses, and the PC name DESKTOP-7 that the headless app supplies.
    EXPECT_EQ(second->url, pairing_link({.pc_id = handle_->pc_id,
                                         .pc_name = "DESKTOP-7",
                                         .addresses = addresses,
                                         .port = 38212,
                                         .fingerprint = handle_->fingerprint,
                                         .secret = secret}));
    // qr_svg_for returns an expected value, so this equality also requires that drawing succeeded.
    EXPECT_EQ(second->qr_svg, qr_svg_for(second->url));

    auto registry = handle_->state->registry.lock();
    const auto refused = edge::confirm_pairing(*registry, secret_of(first->url), "p1", "手机", Clock::now());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, edge::PairError::Kind::WrongSecret);
    EXPECT_EQ(refused.error().text(), "配对码不对");
    EXPECT_TRUE(edge::confirm_pairing(*registry, secret, "p1", "手机", Clock::now()));
    // Each offer logs the same fixed text, which never contains the secret.
    EXPECT_EQ(messages(), (std::vector<std::string>{"显示了一张新的配对二维码", "显示了一张新的配对二维码"}));
}

// engine_configured follows engine.json at each reload. A valid file turns it on, and a missing
// file makes the app-level reload return false. An unparsable file is an error whose text starts
// with the file name. None of these log.
TEST_F(Commands, ReloadingTheEngineFollowsTheFile) {
    start();
    const fs::path file = edge_dir() / "engine.json";
    std::ofstream(file) << R"({"base":"http://127.0.0.1:38213/","key":"k"})";
    EXPECT_EQ(edge_reload_engine(slot()), true);
    EXPECT_TRUE(edge_status(slot())->engine_configured);

    fs::remove(file);
    EXPECT_EQ(reload_engine_from_app(app_), false);
    EXPECT_FALSE(edge_status(slot())->engine_configured);

    // A lone brace is truncated JSON, so parsing fails instead of yielding an empty config.
    std::ofstream(file) << "{";
    const auto broken = edge_reload_engine(slot());
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().starts_with("engine.json 读不懂：")) << broken.error();
    EXPECT_TRUE(messages().empty());
}

// With the registry mutex poisoned, the status still succeeds and keeps its fingerprint, but it
// lists no phones. Every registry-changing command returns the internal-state text, and leaves no
// log and no offer file.
TEST_F(Commands, APoisonedRegistryShowsNoPhonesAndRefusesChanges) {
    start();
    pair("iphone-a", "手机");
    testing::poison(handle_->state->registry);

    const auto status = edge_status(slot());
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->phones.empty());
    EXPECT_EQ(status->fingerprint, handle_->fingerprint);
    EXPECT_EQ(edge_unpair(app_, slot(), "iphone-a").error(), "内部状态坏了");
    EXPECT_EQ(edge_new_offer(app_, slot()).error(), "内部状态坏了");
    EXPECT_EQ(write_test_offer(app_).error(), "内部状态坏了");
    EXPECT_TRUE(messages().empty());
    EXPECT_FALSE(fs::exists(edge_dir() / test_offer_file_name));
}

// A poisoned engine slot reads as unconfigured in the status, but it makes a reload fail with the
// internal-state text.
TEST_F(Commands, APoisonedEngineSlotCountsAsNoEngine) {
    start();
    std::ofstream(edge_dir() / "engine.json") << R"({"base":"http://127.0.0.1:38213/","key":"k"})";
    ASSERT_EQ(edge_reload_engine(slot()), true);
    testing::poison(handle_->state->engine);
    EXPECT_FALSE(edge_status(slot())->engine_configured);
    EXPECT_EQ(edge_reload_engine(slot()).error(), "内部状态坏了");
}

// The file first gets longer old content and mode 0644. The checks thus show that write_test_offer
// leaves only the link and narrows the mode to 0600.
TEST_F(Commands, TheTestOfferIsOneLinkReadableByItsOwnerOnly) {
    start();
    const fs::path file = edge_dir() / test_offer_file_name;
    std::ofstream(file) << "an older, longer link that must not survive\n";
    fs::permissions(file, fs::perms(0644));

    ASSERT_TRUE(write_test_offer(app_));
    const std::string link = testing::read_text(file);
    // The ip value allows digits, dots, % and C. That covers comma-separated IPv4 addresses once
    // each comma is escaped as %2C.
    EXPECT_TRUE(std::regex_match(link, std::regex("mirelo://pair\\?v=1&id=" + handle_->pc_id +
                                                  "&n=DESKTOP-7&h=mirelo-" + handle_->pc_id +
                                                  "\\.local&ip=[0-9.%C]*&p=38212&pf=" + handle_->fingerprint +
                                                  "&s=[A-Za-z0-9_-]{22}")))
        << link;
    EXPECT_EQ(mode_of(file), 0600u);
    // Nothing is logged on success, and the link's secret is the pending offer's.
    EXPECT_TRUE(messages().empty());
    auto registry = handle_->state->registry.lock();
    EXPECT_TRUE(edge::confirm_pairing(*registry, secret_of(link), "p1", "手机", Clock::now()));
}

// write_test_offer does not create the edge folder. With the folder removed, the error is the
// standard missing-path text and the folder stays absent. When the app's folders cannot be
// resolved, that reason is passed through unchanged.
TEST_F(Commands, TheTestOfferPassesOnFolderFailures) {
    start();
    fs::remove_all(edge_dir());
    EXPECT_EQ(write_test_offer(app_).error(), error_text(std::make_error_code(std::errc::no_such_file_or_directory)));
    EXPECT_FALSE(fs::exists(edge_dir())) << "the folder is the receiver start's to make";

    app_.break_folders("没有 HOME");
    EXPECT_EQ(write_test_offer(app_).error(), "没有 HOME");
}

}  // namespace
}  // namespace mirelo::pcmode
