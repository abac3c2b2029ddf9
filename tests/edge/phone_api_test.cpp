/*
 * Tests the phone-facing handlers without a network: the hello answer, pairing, the bearer-token
 * check and the mapping of a phone's target onto the engine's URL. Each fixture test builds an
 * EdgeState over a registry loaded from its own temporary folder and gathers every log line the
 * state writes, under a mutex. Tests that take an offer must do so before pairing, since the
 * secret comes from the same registry. Poisoning the registry shows how each handler behaves once
 * that lock is broken: hello answers with an empty id, pairing gives 500 and the token check
 * refuses.
 */
#include "edge/phone_api.hpp"

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "edge/edge.hpp"
#include "support/temp_dir.hpp"

namespace mirelo::edge {
namespace {

using Clock = std::chrono::steady_clock;

// A receiver's shared state over a registry in a folder of its own, without a network.
class PhoneApi : public ::testing::Test {
protected:
    // Loads a registry from the fixture's own folder, keeps its pc_id for comparing with the
    // answers, and builds the state with the name "DESKTOP-7", version "0.3.0" and a log sink that
    // appends each line under log_mutex.
    void SetUp() override {
        auto loaded = load_registry(dir / "phones.json");
        ASSERT_TRUE(loaded.has_value()) << loaded.error();
        pc_id = loaded->pc_id;
        state = std::make_shared<EdgeState>(
            "DESKTOP-7", "0.3.0", nullptr,
            [this](std::string_view line) {
                std::lock_guard lock(log_mutex);
                log.emplace_back(line);
            },
            std::move(*loaded), std::nullopt);
    }

    // The registry lock is held only while the offer is made, and released before the caller
    // pairs.
    std::string offer() {
        auto registry = state->registry.lock();
        return new_offer(*registry, Clock::now());
    }

    // Throws while the registry lock is held; unwinding with the lock held poisons it, which the
    // assertion confirms.
    void poison_registry() {
        try {
            auto registry = state->registry.lock();
            throw std::runtime_error("fault while holding the lock");
        } catch (const std::runtime_error&) {
        }
        ASSERT_TRUE(state->registry.is_poisoned());
    }

    // Builds a POST to /mirelo/pair with a JSON Content-Type and the body serialised, and passes
    // it straight to handle_pair.
    Response pair(const nlohmann::json& body) {
        const Request request{.method = "POST",
                              .target = "/mirelo/pair",
                              .headers = {{"Content-Type", "application/json"}},
                              .body = body.dump()};
        return handle_pair(*state, request);
    }

    // Pairs "phone-1" under a fresh offer and returns the token, or an empty string if the reply
    // has none.
    std::string paired_token() {
        const std::string secret = offer();
        const Response response = pair({{"secret", secret}, {"phone_id", "phone-1"}, {"phone_name", "小米"}});
        EXPECT_EQ(response.status, 200) << response.body;
        return nlohmann::json::parse(response.body).value("token", "");
    }

    testing::TempDir dir;
    std::string pc_id;
    std::shared_ptr<EdgeState> state;
    std::mutex log_mutex;
    std::vector<std::string> log;
};

// hello must not depend on the registry: with it poisoned, only the id is empty, and nothing is
// logged.
TEST_F(PhoneApi, HelloNamesThisPcAndStillAnswersWithABrokenRegistry) {
    const Response hello = handle_hello(*state);
    EXPECT_EQ(hello.status, 200);
    EXPECT_EQ(hello.body,
              R"({"id":")" + pc_id + R"(","name":"DESKTOP-7","service":"mirelo-pc","version":"0.3.0"})");

    poison_registry();
    EXPECT_EQ(handle_hello(*state).body, R"({"id":"","name":"DESKTOP-7","service":"mirelo-pc","version":"0.3.0"})");
    EXPECT_TRUE(log.empty());
}

// The limits count UTF-8 bytes, not characters: each of these characters takes 3 bytes, so 66 of
// them make 198 bytes and pass, and one more makes 201 and fails, while 200 ASCII bytes still
// pass.
TEST_F(PhoneApi, PairingChecksTheFieldLengthsInBytes) {
    std::string name66;
    std::string name67;
    for (int i = 0; i < 66; ++i) {
        name66 += "岚";
    }
    name67 = name66 + "栖";
    ASSERT_EQ(name66.size(), 198u);
    ASSERT_EQ(name67.size(), 201u);
    struct Case {
        std::string phone_id;
        std::string phone_name;
        bool accepted;
    };
    // A phone_id of 128 bytes passes and 129 fails; an empty id fails, but an empty name passes.
    const std::vector<Case> cases = {
        {std::string(128, 'a'), "手机", true},
        {std::string(129, 'a'), "手机", false},
        {"", "手机", false},
        {"phone", "", true},
        {"phone", name66, true},
        {"phone", name67, false},
        {"phone", std::string(200, 'n'), true},
    };
    for (const Case& c : cases) {
        // Every case takes a fresh offer, so a refusal is caused by the field lengths and not by a
        // used secret.
        const std::string secret = offer();
        const Response response = pair({{"secret", secret}, {"phone_id", c.phone_id}, {"phone_name", c.phone_name}});
        if (c.accepted) {
            EXPECT_EQ(response.status, 200) << c.phone_id.size() << "/" << c.phone_name.size() << " " << response.body;
        } else {
            EXPECT_EQ(response.status, 400) << c.phone_id.size() << "/" << c.phone_name.size();
            EXPECT_EQ(response.body,
                      R"({"error":{"code":"invalid_request","message":"手机编号或名字不对","type":"invalid_request_error"}})");
        }
    }
}

TEST_F(PhoneApi, ASuccessfulPairingAnswersTheTokenAndLogsNameThenId) {
    const std::string secret = offer();
    const Response response = pair({{"secret", secret}, {"phone_id", "phone-1"}, {"phone_name", "小米 14"}});
    ASSERT_EQ(response.status, 200) << response.body;
    // The headers must be exactly the one Content-Type, with nothing else.
    EXPECT_EQ(response.headers, (Headers{{"Content-Type", "application/json"}}));
    const auto reply = nlohmann::ordered_json::parse(response.body);
    std::vector<std::string> keys;
    for (const auto& [key, value] : reply.items()) {
        keys.push_back(key);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"model", "name", "pc_id", "token"}));
    EXPECT_EQ(reply["model"], "mirelo-local");
    EXPECT_EQ(reply["name"], "DESKTOP-7");
    EXPECT_EQ(reply["pc_id"], pc_id);
    EXPECT_EQ(reply["token"].get<std::string>().size(), 43u);
    // One log line per pairing, with the phone name first and the id after it in parentheses.
    EXPECT_EQ(log, (std::vector<std::string>{"手机配对成功：小米 14（phone-1）"}));
}

TEST_F(PhoneApi, ARefusedPairingIsLoggedAndAnswered403WithTheReason) {
    // An offer exists, so the refusal comes from the wrong secret and not from the lack of one.
    offer();
    const Response response = pair({{"secret", "AAAAAAAAAAAAAAAAAAAAAA"}, {"phone_id", "p"}, {"phone_name", "n"}});
    EXPECT_EQ(response.status, 403);
    EXPECT_EQ(response.body,
              R"({"error":{"code":"pairing_refused","message":"配对码不对","type":"invalid_request_error"}})");
    // The refusal reason appears both in the 403 body and in the log line.
    EXPECT_EQ(log, (std::vector<std::string>{"手机配对没成：配对码不对"}));
}

TEST_F(PhoneApi, PairingWithABrokenRegistryIsAnInternalError) {
    const std::string secret = offer();
    // The secret was valid before the poisoning, so the 500 comes from the broken registry alone,
    // and nothing is logged.
    poison_registry();
    const Response response = pair({{"secret", secret}, {"phone_id", "p"}, {"phone_name", "n"}});
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(response.body,
              R"({"error":{"code":"internal_error","message":"电脑内部状态坏了，请重开岚栖","type":"invalid_request_error"}})");
    EXPECT_TRUE(log.empty());
}

TEST_F(PhoneApi, ABodyThatIsNoPairRequestGetsTheServersOwnAnswer) {
    struct Case {
        Headers headers;
        std::string body;
        int status;
        std::string starts_with;
    };
    // The Content-Type name matches in any case, and the 422 names the missing field; a secret
    // that is a number is refused too, only its fixed start checked.
    const std::vector<Case> cases = {
        {{}, "{}", 415, "Expected request with `Content-Type: application/json`"},
        {{{"Content-Type", "text/plain"}}, "{}", 415, "Expected request with `Content-Type: application/json`"},
        {{{"content-type", "application/json"}}, "{", 400, "Failed to parse the request body as JSON: "},
        {{{"Content-Type", "application/json"}}, R"({"secret":"s","phone_id":"p"})", 422,
         "Failed to deserialize the JSON body into the target type: missing field `phone_name`"},
        {{{"Content-Type", "application/json"}}, R"({"secret":1,"phone_id":"p","phone_name":"n"})", 422,
         "Failed to deserialize the JSON body into the target type: "},
        // Nothing hides behind a NUL byte: the body is refused as any trailing text would be.
        {{{"Content-Type", "application/json"}},
         std::string(R"({"secret":"s","phone_id":"p","phone_name":"n"})") + '\0' + "garbage {", 400,
         "Failed to parse the request body as JSON: syntax error while parsing value - invalid literal; expected end of "
         "input at line 1 column 47"},
    };
    // Handlers are called directly, so these answers are those of handle_pair itself, with no
    // server in between.
    for (const Case& c : cases) {
        const Request request{.method = "POST", .target = "/mirelo/pair", .headers = c.headers, .body = c.body};
        const Response response = handle_pair(*state, request);
        EXPECT_EQ(response.status, c.status) << c.body;
        EXPECT_TRUE(response.body.starts_with(c.starts_with)) << response.body;
    }
    EXPECT_TRUE(log.empty());
}

TEST_F(PhoneApi, OnlyAnExactBearerTokenOfAPairedPhonePasses) {
    const std::string token = paired_token();
    ASSERT_EQ(token.size(), 43u);
    struct Case {
        const char* what;
        Headers headers;
        bool passes;
    };
    // The header name matches in any case, but the "Bearer" scheme, the single blank and the token
    // must match byte for byte; only the first Authorization header counts.
    const std::vector<Case> cases = {
        {"valid", {{"Authorization", "Bearer " + token}}, true},
        {"name in any case", {{"authorization", "Bearer " + token}}, true},
        {"missing", {}, false},
        {"empty", {{"Authorization", ""}}, false},
        {"lower-case scheme", {{"Authorization", "bearer " + token}}, false},
        {"scheme without blank", {{"Authorization", "Bearer"}}, false},
        {"scheme alone", {{"Authorization", "Bearer "}}, false},
        {"two blanks", {{"Authorization", "Bearer  " + token}}, false},
        {"trailing blank", {{"Authorization", "Bearer " + token + " "}}, false},
        {"byte above 0x7E", {{"Authorization", "Bearer " + token + "\xC3\xA9"}}, false},
        {"unknown token", {{"Authorization", "Bearer " + std::string(43, 'A')}}, false},
        {"first header counts", {{"Authorization", "Bearer x"}, {"Authorization", "Bearer " + token}}, false},
        {"first header valid", {{"Authorization", "Bearer " + token}, {"Authorization", "Bearer x"}}, true},
    };
    for (const Case& c : cases) {
        const Request request{.method = "GET", .target = "/v1/models", .headers = c.headers, .body = {}};
        // require_token returns nothing when the request may pass, and the 401 answer otherwise.
        const auto refused = require_token(*state, request);
        EXPECT_EQ(!refused.has_value(), c.passes) << c.what;
        if (refused) {
            EXPECT_EQ(refused->status, 401);
            EXPECT_EQ(refused->body, R"({"error":{"code":"invalid_api_key","message":"这台手机还没和电脑配对，或已被取消配对","type":"invalid_request_error"}})");
        }
    }

    // With the registry poisoned, even the valid token is refused with 401.
    poison_registry();
    const Request request{.method = "GET", .target = "/v1/models", .headers = {{"Authorization", "Bearer " + token}}, .body = {}};
    const auto refused = require_token(*state, request);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->status, 401);
}

TEST(EngineUrl, ThePhonesPathAndQueryGoToTheEnginesOrigin) {
    struct Case {
        const char* base;
        const char* target;
        std::optional<std::string> url;
    };
    // The target replaces the base's path, query and fragment; an empty target gives "/". Bytes
    // not allowed in a URL are percent-escaped, a valid escape stays as it is and a broken one has
    // its "%" written as %25. A base that is not an absolute hierarchical URL gives no URL at all.
    const std::vector<Case> cases = {
        {"http://127.0.0.1:38213/", "/v1/audio/transcriptions/abc?x=1", "http://127.0.0.1:38213/v1/audio/transcriptions/abc?x=1"},
        {"http://127.0.0.1:38213/engine/", "/v1/models", "http://127.0.0.1:38213/v1/models"},
        {"http://127.0.0.1:38213", "", "http://127.0.0.1:38213/"},
        // What the phone's HTTP stack let through but a URL cannot hold is escaped; valid escapes stay.
        {"http://127.0.0.1:1/", "/v1/audio/transcriptions/a|b{c}^", "http://127.0.0.1:1/v1/audio/transcriptions/a%7Cb%7Bc%7D%5E"},
        {"http://127.0.0.1:1/", "/v1/models?x=%zz&y=%41&z=\xC3\xA9", "http://127.0.0.1:1/v1/models?x=%25zz&y=%41&z=%C3%A9"},
        {"http://127.0.0.1:1/", "/v1/models?x=%4", "http://127.0.0.1:1/v1/models?x=%254"},
        // Escapes and dot segments stay: the engine must see the path the route matched.
        {"http://127.0.0.1:1/", "/v1/audio/transcriptions/..%2F..%2F..%2Fhealthz",
         "http://127.0.0.1:1/v1/audio/transcriptions/..%2F..%2F..%2Fhealthz"},
        {"http://127.0.0.1:1/", "/v1/audio/transcriptions/%2e%2e", "http://127.0.0.1:1/v1/audio/transcriptions/%2e%2e"},
        {"http://127.0.0.1:1/", "/v1/audio/transcriptions/../.", "http://127.0.0.1:1/v1/audio/transcriptions/../."},
        {"http://127.0.0.1:1/", "/v1/models?next=/../x%2F", "http://127.0.0.1:1/v1/models?next=/../x%2F"},
        // A path that looks like an authority stays a path under the engine's own.
        {"http://127.0.0.1:1/", "//elsewhere.example/v1", "http://127.0.0.1:1//elsewhere.example/v1"},
        {"http://127.0.0.1:1/", "?x=1", "http://127.0.0.1:1/?x=1"},
        // The base's scheme and authority stay; its path, query and fragment give way.
        {"https://engine.local:8443/a/b?k=v#top", "/v1/models", "https://engine.local:8443/v1/models"},
        {"not a url", "/v1/models", std::nullopt},
        {"", "/v1/models", std::nullopt},
        {"mailto:someone@example.com", "/v1/models", std::nullopt},
        {"urn:x:y", "/v1/models", std::nullopt},
        {"http:relative", "/v1/models", std::nullopt},
        {"/engine/", "/v1/models", std::nullopt},
    };
    // std::optional compares equal when both are empty, or when both hold the same string.
    for (const Case& c : cases) {
        EXPECT_EQ(engine_url(c.base, c.target), c.url) << c.base << " " << c.target;
    }
}

}  // namespace
}  // namespace mirelo::edge
