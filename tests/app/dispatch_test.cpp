/*
 * Exercises dispatch_page_command against a headless app rooted in a temporary directory, checking
 * which command names it accepts and what ok flag and reply text each accepted command delivers.
 * The Dispatch fixture wraps every call by handing the dispatcher a PageCall whose callback
 * fulfils a shared promise, then waiting on the matching future, so each test reads at most one
 * Answer per call. Receiver and engine tests first seed the app's state slots or data directories
 * (a running receiver handle, an engine message, an installed.json file) and then check replies
 * built from that state. Replies are compared as dumped ordered JSON, so key order is part of
 * every expectation.
 */
#include <future>

#include <gtest/gtest.h>

#include "app/dispatch.hpp"
#include "common/json_record.hpp"
#include "common/state_slots.hpp"
#include "engine/commands.hpp"
#include "support/files.hpp"
#include "support/headless_app.hpp"
#include "support/running_receiver.hpp"
#include "support/temp_dir.hpp"

namespace mirelo::app {
namespace {

using namespace std::chrono_literals;
using testing::HeadlessApp;
using testing::TempDir;

// Because ordered_json dumps keys in insertion order, comparing this text as a plain string also
// checks the order of the reply's keys.
struct Answer {
    bool ok;
    std::string value;  // the reply as the page receives it, keys in the order written
};

class Dispatch : public ::testing::Test {
protected:
    // Dispatches and waits for the answer; nothing when the call was not handled.
    std::optional<Answer> call(std::string name, nlohmann::json args = nlohmann::json::object()) {
        // The callback captures the promise through a shared_ptr, so the promise stays valid
        // however long the dispatcher keeps the callback.
        auto answered = std::make_shared<std::promise<Answer>>();
        auto future = answered->get_future();
        const bool handled = dispatch_page_command(
            app_, shell::PageCall{std::move(name), std::move(args), [answered](bool ok, nlohmann::ordered_json value) {
                                      answered->set_value({ok, value.dump()});
                                  }});
        // For an unhandled name, a zero-length wait shows the callback has not already fired; a
        // handled call is expected to answer within five seconds, though get() still blocks until
        // a reply arrives.
        if (!handled) {
            EXPECT_EQ(future.wait_for(0ms), std::future_status::timeout) << "an unhandled call was answered";
            return std::nullopt;
        }
        EXPECT_EQ(future.wait_for(5s), std::future_status::ready);
        return future.get();
    }

    // dir_ is declared before app_ so it is constructed first, since members are built in
    // declaration order and app_ needs a valid path.
    TempDir dir_;
    HeadlessApp app_{dir_.path()};
};

TEST_F(Dispatch, OnlyTheNineExactNamesAreHandled) {
    // Each name is a near miss (different case, a leading or trailing space, an extra or missing
    // character, unknown, or empty), so only exact matches may be handled.
    for (const char* name : {"App_info", "app_info ", " app_info", "app_infox", "appinfo", "nope", ""}) {
        EXPECT_FALSE(call(name).has_value()) << name;
    }
}

TEST_F(Dispatch, AppInfoAnswersTheVersionAndUpdateHostAndIgnoresItsArguments) {
    // Extra arguments are passed to show that app_info ignores them, and the expected text also
    // fixes version before update_host.
    const auto answer = call("app_info", {{"app", 1}, {"slot", "x"}});
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->ok);
    EXPECT_EQ(answer->value, R"({"version":"0.3.0","update_host":"updates.pelmor.dev"})");
}

TEST_F(Dispatch, PageArgumentsAreReadUnderTheirExactKeyAsText) {
    struct Case {
        const char* command;
        nlohmann::json args;
        std::string error;
    };
    // An empty object, null, an array and the snake_case key all produce this same missing-key
    // message, so only an object with the exact camelCase key counts; a present key of the wrong
    // type gets a type error instead.
    const std::string unpair_missing =
        "invalid args `phoneId` for command `edge_unpair`: command edge_unpair missing required key phoneId";
    const std::vector<Case> cases = {
        {"edge_unpair", nlohmann::json::object(), unpair_missing},
        {"edge_unpair", nullptr, unpair_missing},
        {"edge_unpair", nlohmann::json::array({"x"}), unpair_missing},
        {"edge_unpair", {{"phone_id", "x"}}, unpair_missing},
        {"edge_unpair", {{"phoneId", 5}},
         "invalid args `phoneId` for command `edge_unpair`: invalid type: integer `5`, expected a string"},
        {"engine_install", nlohmann::json::object(),
         "invalid args `choice` for command `engine_install`: command engine_install missing required key choice"},
        {"engine_install", {{"choice", nullptr}},
         "invalid args `choice` for command `engine_install`: invalid type: null, expected a string"},
    };
    for (const auto& c : cases) {
        const auto answer = call(c.command, c.args);
        ASSERT_TRUE(answer) << c.command;
        EXPECT_FALSE(answer->ok) << c.command << " " << c.args.dump();
        // The expected message is dumped as a JSON string, so the reply must be the quoted and
        // escaped text.
        EXPECT_EQ(answer->value, nlohmann::json(c.error).dump()) << c.args.dump();
    }
}

// No receiver handle is stored in the edge slot here, so each receiver command must refuse with
// the slot's text instead of running.
TEST_F(Dispatch, ReceiverCommandsAnswerTheSlotsTextBeforeTheReceiverRuns) {
    const std::vector<std::pair<const char*, nlohmann::json>> calls = {
        {"edge_status", nlohmann::json::object()},
        {"edge_unpair", {{"phoneId", "x"}}},
        {"edge_new_offer", nlohmann::json::object()},
        {"edge_reload_engine", nlohmann::json::object()},
    };
    for (const auto& [name, args] : calls) {
        const auto answer = call(name, args);
        ASSERT_TRUE(answer) << name;
        EXPECT_FALSE(answer->ok) << name;
        EXPECT_EQ(answer->value, R"("接收口还在启动，稍等再试")") << name;
    }
}

TEST_F(Dispatch, ReceiverCommandsReplyWithTheirRecordsAndBooleans) {
    // Storing a running handle in the edge slot lets the receiver commands reach it; its pc_id
    // then appears in the status host and the pairing url.
    const auto handle = testing::running_receiver(*app_.app_data_dir() / "edge");
    *app_.slots().edge.running.lock() = handle;

    const auto status = call("edge_status", {{"unused", true}});
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->ok);
    // The ips list depends on the machine's interfaces, so only the prefix and suffix around it
    // are checked.
    EXPECT_TRUE(status->value.starts_with(R"({"port":38212,"host":"mirelo-)" + handle->pc_id + R"(.local","ips":[)"))
        << status->value;
    EXPECT_TRUE(status->value.ends_with(R"(","engine_configured":false,"phones":[]})")) << status->value;

    const auto unpaired = call("edge_unpair", {{"phoneId", "x"}});
    ASSERT_TRUE(unpaired);
    EXPECT_TRUE(unpaired->ok);
    // Unpairing an unknown phone id answers ok with false rather than an error.
    EXPECT_EQ(unpaired->value, "false");

    const auto reloaded = call("edge_reload_engine");
    ASSERT_TRUE(reloaded);
    EXPECT_TRUE(reloaded->ok);
    EXPECT_EQ(reloaded->value, "false");

    const auto offer = call("edge_new_offer");
    ASSERT_TRUE(offer);
    EXPECT_TRUE(offer->ok);
    // Parsing as ordered_json keeps the written key order, which the keys vector below relies on.
    const auto reply = nlohmann::ordered_json::parse(offer->value);
    std::vector<std::string> keys;
    for (const auto& item : reply.items()) {
        keys.push_back(item.key());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"url", "qr_svg", "expires_in_seconds"}));
    EXPECT_TRUE(reply["url"].get<std::string>().starts_with("mirelo://pair?v=1&id=" + handle->pc_id + "&"));
    EXPECT_TRUE(reply["qr_svg"].get<std::string>().starts_with("<?xml"));
    EXPECT_EQ(reply["expires_in_seconds"], 600);

    // A broken registry reaches the page as the bare text.
    testing::poison(handle->state->registry);
    const auto refused = call("edge_unpair", {{"phoneId", "x"}});
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->ok);
    EXPECT_EQ(refused->value, R"("内部状态坏了")");
}

TEST_F(Dispatch, EngineViewRepliesWithTheViewsRecord) {
    const auto root = *app_.app_local_data_dir() / "engine";
    std::filesystem::create_directories(root);
    // Writing installed.json under the local data dir's engine folder makes the view report
    // firered as installed, and the slot message is echoed back unchanged.
    testing::write_text(root / "installed.json", R"({"choice":"firered"})");
    app_.slots().engine.lock()->message = "开始装转写引擎：firered";

    const auto answer = call("engine_view", {{"ignored", 1}});
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->ok);
    // The reply must equal the direct engine_view serialization, so dispatch adds nothing to the
    // record; the prefix and suffix checks pin its field order.
    EXPECT_EQ(answer->value, json::to_json(engine::engine_view(app_, app_.slots().engine)).dump());
    EXPECT_TRUE(answer->value.starts_with(R"({"choices":[{"id":"sensevoice","title":)")) << answer->value;
    EXPECT_TRUE(answer->value.ends_with(
        R"(],"installed":"firered","external":null,"running":false,"installing":null,"message":"开始装转写引擎：firered"})"))
        << answer->value;
}

TEST_F(Dispatch, EngineInstallRepliesWithTheInstallationsBareError) {
    const auto answer = call("engine_install", {{"choice", "nope"}});
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(answer->value, R"("没有这一档：nope")");
    // A rejected choice must leave installing unset, so a bad request never marks an install as in
    // progress.
    EXPECT_EQ(app_.slots().engine.lock()->installing, std::nullopt);
}

// Without a check that offered an update there is nothing to install: rejected before any
// network access, with nothing logged.
TEST_F(Dispatch, InstallUpdateWithoutAnOfferAsksForACheckFirst) {
    const auto answer = call("install_update");
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(answer->value, R"("先点「检查更新」")");
}

}  // namespace
}  // namespace mirelo::app
