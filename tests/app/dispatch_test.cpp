#include <future>

#include <gtest/gtest.h>

#include "app/dispatch.hpp"
#include "support/headless_app.hpp"
#include "support/temp_dir.hpp"

namespace mirelo::app {
namespace {

using namespace std::chrono_literals;
using testing::HeadlessApp;
using testing::TempDir;

struct Answer {
    bool ok;
    std::string value;  // the reply as the page receives it, keys in the order written
};

class Dispatch : public ::testing::Test {
protected:
    // Dispatches and waits for the answer; nothing when the call was not handled.
    std::optional<Answer> call(std::string name, nlohmann::json args = nlohmann::json::object()) {
        auto answered = std::make_shared<std::promise<Answer>>();
        auto future = answered->get_future();
        const bool handled = dispatch_page_command(
            app_, shell::PageCall{std::move(name), std::move(args), [answered](bool ok, nlohmann::ordered_json value) {
                                      answered->set_value({ok, value.dump()});
                                  }});
        if (!handled) {
            EXPECT_EQ(future.wait_for(0ms), std::future_status::timeout) << "an unhandled call was answered";
            return std::nullopt;
        }
        EXPECT_EQ(future.wait_for(5s), std::future_status::ready);
        return future.get();
    }

    TempDir dir_;
    HeadlessApp app_{dir_.path()};
};

TEST_F(Dispatch, OnlyTheNineExactNamesAreHandled) {
    for (const char* name : {"App_info", "app_info ", " app_info", "app_infox", "appinfo", "nope", ""}) {
        EXPECT_FALSE(call(name).has_value()) << name;
    }
}

TEST_F(Dispatch, AppInfoAnswersTheVersionAndUpdateHostAndIgnoresItsArguments) {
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
        EXPECT_EQ(answer->value, nlohmann::json(c.error).dump()) << c.args.dump();
    }
}

// Until their subsystems are built, the other commands say so instead of answering with
// made-up data; in place or as a task, each call still gets its answer.
TEST_F(Dispatch, CommandsWithoutTheirSubsystemAreRejectedWithAPlainText) {
    for (const char* name : {"edge_status", "edge_new_offer", "edge_reload_engine", "engine_view", "check_update",
                             "install_update"}) {
        const auto answer = call(name);
        ASSERT_TRUE(answer) << name;
        EXPECT_FALSE(answer->ok);
        EXPECT_EQ(answer->value, nlohmann::json(fmt::format("这一版还没有「{}」这个功能", name)).dump());
    }
    const auto install = call("engine_install", {{"choice", "sensevoice"}});
    ASSERT_TRUE(install);
    EXPECT_FALSE(install->ok);
}

}  // namespace
}  // namespace mirelo::app
