/*
 * Table-driven tests for the edge receiver's request handling: which peer addresses count as LAN,
 * how route patterns match paths, how a request target splits into path and query, which content
 * types are read as JSON, the shape of error bodies, and what the router decides from a request
 * head. The RouterDecision fixture pairs one phone through the registry functions to get a real
 * bearer token. It then builds an EdgeState that owns the registry and asks a freshly built Router
 * for its decision, so pairing, token checking and routing are exercised together without any
 * network.
 */
#include "edge/router.hpp"

#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

#include "edge/edge.hpp"
#include "edge/lan.hpp"
#include "edge/phone_api.hpp"
#include "support/temp_dir.hpp"

namespace mirelo::edge {
namespace {

TEST(LanPeer, OnlyPrivateLoopbackAndLinkLocalRangesMayConnect) {
    struct Case {
        const char* address;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {"10.1.2.3", true},        {"172.16.0.1", true},     {"172.31.255.255", true},  {"192.168.0.1", true},
        {"127.0.0.1", true},       {"169.254.1.1", true},    {"172.32.0.1", false},     {"172.15.255.255", false},
        {"192.169.0.1", false},    {"100.64.0.1", false},    {"8.8.8.8", false},        {"0.0.0.0", false},
        {"255.255.255.255", false}, {"224.0.0.251", false},  {"::1", true},             {"fd12::1", true},
        {"fc00::1", true},         {"fe80::1", true},        {"febf::1", true},         {"fec0::1", false},
        {"::", false},             {"::2", false},           {"2001:db8::1", false},    {"::ffff:192.168.1.2", true},
        {"::ffff:8.8.8.8", false}, {"::192.168.1.2", false}, {"ff02::fb", false},
    };
    for (const Case& c : cases) {
        // make_address accepts both families, so IPv4, IPv6 and mapped forms all reach the same
        // is_lan_addr call, and streaming the address names the failing row.
        EXPECT_EQ(is_lan_addr(boost::asio::ip::make_address(c.address)), c.allowed) << c.address;
    }
}

// Matching is byte-exact and case-sensitive, with no trailing-slash tolerance; a {id} placeholder
// must take exactly one non-empty segment, so an empty id, a missing id or an id holding a slash
// all fail.
TEST(Routes, PathsMatchExactlyAndTheIdTakesOneWholeSegment) {
    struct Case {
        const char* pattern;
        const char* path;
        bool matches;
    };
    const std::vector<Case> cases = {
        {"/v1/models", "/v1/models", true},
        {"/v1/models", "/v1/models/", false},
        {"/v1/models", "/v1/Models", false},
        {"/v1/models", "/v1", false},
        {"/v1/audio/transcriptions/{id}", "/v1/audio/transcriptions/abc", true},
        {"/v1/audio/transcriptions/{id}", "/v1/audio/transcriptions/", false},
        {"/v1/audio/transcriptions/{id}", "/v1/audio/transcriptions/a/b", false},
        {"/v1/audio/transcriptions/{id}", "/v1/audio/transcriptions", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(path_matches(c.pattern, c.path), c.matches) << c.pattern << " " << c.path;
    }
}

// Targets may be origin-form or absolute-form, and absolute-form drops scheme and authority. With
// an authority and no path, path() gives "/" but path_and_query() gives an empty string, so the
// two need not agree.
TEST(Routes, TheTargetSplitsIntoPathAndQuery) {
    struct Case {
        const char* target;
        const char* path;
        const char* path_and_query;
    };
    const std::vector<Case> cases = {
        {"/v1/models", "/v1/models", "/v1/models"},
        {"/v1/audio/transcriptions/abc?x=1", "/v1/audio/transcriptions/abc", "/v1/audio/transcriptions/abc?x=1"},
        {"/?a", "/", "/?a"},
        {"http://pc:38212/mirelo/hello?x", "/mirelo/hello", "/mirelo/hello?x"},
        {"http://pc:38212", "/", ""},
    };
    for (const Case& c : cases) {
        const Request request{.method = "GET", .target = c.target, .headers = {}, .body = {}};
        EXPECT_EQ(request.path(), c.path) << c.target;
        EXPECT_EQ(request.path_and_query(), c.path_and_query) << c.target;
    }
}

// Case and any parameters after ';' are ignored; a +json suffix counts only with a non-empty
// subtype before it, while jsonx or another top-level type such as text/json does not.
TEST(JsonBody, OnlyJsonContentTypesAreTaken) {
    struct Case {
        const char* value;
        bool json;
    };
    const std::vector<Case> cases = {
        {"application/json", true},        {"application/json; charset=utf-8", true},
        {"Application/JSON", true},        {"application/problem+json", true},
        {"application/+json", false},      {"text/json", false},
        {"application/jsonx", false},      {"text/plain", false},
        {"", false},                       {"application", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_json_content_type(c.value), c.json) << c.value;
    }
}

// The body is compact JSON with code, message and type in that order; here type is the code with
// _error appended, and the non-ASCII message appears unescaped.
TEST(ErrorBody, HasTheThreeKeysInOrder) {
    const Response response = error_response(404, "invalid_request", "路径不存在");
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(response.headers, (Headers{{"Content-Type", "application/json"}}));
    EXPECT_EQ(response.body, R"({"error":{"code":"invalid_request","message":"路径不存在","type":"invalid_request_error"}})");
}

// The receiver's router decides from the head alone; the token gate stands in front of the
// "/v1" group, the wrong-method answer included, and nowhere else.
class RouterDecision : public ::testing::Test {
protected:
    // Pairing happens before the registry is moved into EdgeState: new_offer returns the secret
    // that confirm_pairing needs on the same registry, and the resulting token is what bearer()
    // sends.
    void SetUp() override {
        PhoneRegistry registry{.path = dir / "phones.json", .pc_id = "0123456789ab", .phones = {}, .offer = {}};
        auto secret = new_offer(registry, std::chrono::steady_clock::now());
        auto paired = confirm_pairing(registry, secret, "phone-1", "手机", std::chrono::steady_clock::now());
        ASSERT_TRUE(paired.has_value());
        token = *paired;
        state = std::make_shared<EdgeState>("PC", "0.3.0", nullptr, [](std::string_view) {}, std::move(registry),
                                            std::nullopt);
    }

    // The request carries no body, since the decision is made from method, target and headers
    // alone.
    Router::Decision decide(const char* method, const char* target, Headers headers = {}) {
        const Request request{.method = method, .target = target, .headers = std::move(headers), .body = {}};
        return router.decide(*state, request);
    }

    Headers bearer() const { return {{"Authorization", "Bearer " + token}}; }

    testing::TempDir dir;
    std::string token;
    std::shared_ptr<EdgeState> state;
    // Members are destroyed in reverse order, so dir, holding the registry's file, outlives state.
    Router router = build_router();
};

// An unknown path gives 404 even with a token, and a known path with the wrong method gives 405
// with an empty body. Under /v1 the token is checked first, so a wrong method there is 401 without
// a token and 405 only with one. Outside /v1, such as /mirelo/pair, 405 comes without any token.
TEST_F(RouterDecision, AnswersWithoutAHandlerWhereTheHeadDecides) {
    struct Case {
        const char* method;
        const char* target;
        bool with_token;
        int status;
    };
    const std::vector<Case> cases = {
        {"GET", "/", false, 404},
        {"GET", "/v1/models/", false, 404},
        {"GET", "/v1/audio/transcriptions/a/b", false, 404},
        {"DELETE", "/nothing", true, 404},
        {"GET", "/mirelo/pair", false, 405},
        {"POST", "/mirelo/hello", false, 405},
        {"POST", "/v1/models", false, 401},
        {"POST", "/v1/models", true, 405},
        {"GET", "/v1/models", false, 401},
        {"PUT", "/v1/audio/transcriptions/abc", true, 405},
    };
    for (const Case& c : cases) {
        auto decision = decide(c.method, c.target, c.with_token ? bearer() : Headers{});
        ASSERT_TRUE(decision.answer.has_value()) << c.method << " " << c.target;
        EXPECT_EQ(decision.answer->status, c.status) << c.method << " " << c.target;
        if (c.status == 405) {
            EXPECT_TRUE(decision.answer->body.empty());
        }
    }
}

// No answer plus a route pointer means a handler runs. The two hello rows expect reads_body false
// and every other route true, HEAD is accepted on /mirelo/hello, and a query string does not
// change matching.
TEST_F(RouterDecision, HandsKnownRoutesToTheirHandlers) {
    struct Case {
        const char* method;
        const char* target;
        bool with_token;
        bool reads_body;
    };
    const std::vector<Case> cases = {
        {"GET", "/mirelo/hello", false, false},
        {"HEAD", "/mirelo/hello", false, false},
        {"POST", "/mirelo/pair", false, true},
        {"GET", "/v1/models", true, true},
        {"POST", "/v1/audio/transcriptions", true, true},
        {"GET", "/v1/audio/transcriptions/abc?x=1", true, true},
    };
    for (const Case& c : cases) {
        auto decision = decide(c.method, c.target, c.with_token ? bearer() : Headers{});
        // The streamed status is evaluated only when the assertion fails, that is when an answer
        // exists, so the dereference never touches an empty optional.
        ASSERT_FALSE(decision.answer.has_value()) << c.method << " " << c.target << " " << decision.answer->status;
        ASSERT_NE(decision.route, nullptr);
        EXPECT_EQ(decision.route->reads_body, c.reads_body) << c.target;
    }
}

}  // namespace
}  // namespace mirelo::edge
