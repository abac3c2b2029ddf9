// Forwarding from a phone (curl) through the receiver to the engine's stand-in, and what the
// phone gets back when the engine or its link is not as it should be.

#include <algorithm>
#include <cctype>
#include <iterator>

#include <strings.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "edge/receiver_fixture.hpp"

namespace mirelo::edge::testing {
namespace {

// Checks what a request sent with curl_as_phone carries when Receiver forwards it to a
// StandInEngine, and what the phone gets back. Forwarding tests share one fixture, and each looks
// at engine_.requests() to see the method, target and header list the engine received. The
// ForwardingWithoutEngine and ForwardingEngineBase tests build a Receiver for each case from a
// link text, a missing link or an odd base. They compare the phone's 502 or 503 bodies byte for
// byte with lan_error, which writes code, message and type in that fixed order, and they count log
// lines that start with the failed-send prefix.
std::string lan_error(std::string_view code, std::string_view message) {
    return nlohmann::ordered_json{
        {"error", {{"code", code}, {"message", message}, {"type", "invalid_request_error"}}}}
        .dump();
}

// Lowercases a copy of the name and matches the two framing fields, so the comparisons below skip
// them in any letter case; for example "Content-Length" becomes "content-length" and is skipped.
bool protocol_header(const std::string& name) {
    std::string lower = name;
    std::ranges::transform(lower, lower.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
    return lower == "host" || lower == "content-length";
}

// engine_ is declared before receiver_, so it is constructed first and its base() is ready when
// receiver_'s initializer reads it.
class Forwarding : public ::testing::Test {
protected:
    StandInEngine engine_;
    Receiver receiver_{engine_link_text(engine_.base())};
};

// The phone sends Prefer twice, an unforwarded X-Other, and names in mixed case, in an order
// unlike the expected one; the engine must get Authorization, Content-Type, Prefer and
// Idempotency-Key in that order, with the first Prefer value only.
TEST_F(Forwarding, SendsTheTargetTheEngineKeyAndOnlyTheThreeHeadersInTheirOrder) {
    const CurlResult got = receiver_.curl_as_phone(
        {
            "-H", "PREFER: respond-async",
            "-H", "X-Other: never forwarded",
            "-H", "Idempotency-Key: k-1",
            "-H", "content-TYPE: audio/wav",
            "-H", "Prefer: second value",
        },
        "/v1/audio/transcriptions/abc?x=1");
    ASSERT_EQ(got.exit_code, 0) << got.output;
    EXPECT_EQ(got.status, 200) << got.body;

    const auto seen = engine_.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["method"], "GET");
    EXPECT_EQ(seen[0]["target"], "/v1/audio/transcriptions/abc?x=1");
    // Keeps the engine's field order, since the order itself is under test.
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& field : seen[0]["headers"]) {
        if (!protocol_header(field[0])) {
            headers.emplace_back(field[0], field[1]);
        }
    }
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Authorization", fmt::format("Bearer {}", engine_key)},
        {"content-type", "audio/wav"},
        {"prefer", "respond-async"},
        {"idempotency-key", "k-1"},
    };
    // On a count mismatch the engine's whole header list is printed, framing fields included.
    ASSERT_EQ(headers.size(), expected.size()) << seen[0]["headers"].dump();
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // Names match in any case, but values must match exactly, so "second value" in place of
        // "respond-async" fails here.
        EXPECT_TRUE(strcasecmp(headers[i].first.c_str(), expected[i].first.c_str()) == 0)
            << i << ": " << headers[i].first;
        EXPECT_EQ(headers[i].second, expected[i].second) << i;
    }
    // curl sends a GET without a body, so the engine's echo reports 0 bytes for the path it saw.
    EXPECT_EQ(got.body, R"({"path": "/v1/audio/transcriptions/abc?x=1", "bytes": 0})");
}

TEST_F(Forwarding, WithoutTheOptionalHeadersOnlyTheKeyGoes) {
    // User-Agent is not one of the forwarded fields, so Authorization is the only name left once
    // the framing fields are skipped.
    const CurlResult got = receiver_.curl_as_phone({"-H", "User-Agent: phone/1"}, "/v1/models");
    ASSERT_EQ(got.status, 200) << got.output;
    const auto seen = engine_.requests();
    ASSERT_EQ(seen.size(), 1u);
    std::vector<std::string> names;
    for (const auto& field : seen[0]["headers"]) {
        if (!protocol_header(field[0])) {
            names.push_back(field[0]);
        }
    }
    EXPECT_EQ(names, std::vector<std::string>{"Authorization"}) << seen[0]["headers"].dump();
}

TEST_F(Forwarding, TheEnginesAnswerComesBackWithItsStatusBodyAndTypeOnly) {
    struct Case {
        std::string target;
        int status;
        std::string content_type;
        std::string body;
    };
    // Each target makes the engine answer with the status, type and body of its case.
    const std::vector<Case> cases = {
        {"/v1/audio/transcriptions/accepted", 202, "application/json", R"({"id":"job-1","status":"queued"})"},
        {"/v1/audio/transcriptions/untyped", 200, "application/octet-stream", "raw engine bytes"},
        // Any three-digit status is the engine's to give, even one HTTP does not define.
        {"/v1/audio/transcriptions/status-600", 600, "text/plain", "engine says 600"},
        {"/v1/audio/transcriptions/status-999", 999, "text/plain", "engine says 999"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const CurlResult got = receiver_.curl_as_phone({}, c.target);
        ASSERT_EQ(got.exit_code, 0) << got.output;
        EXPECT_EQ(got.status, c.status);
        EXPECT_EQ(got.header("Content-Type"), c.content_type);
        // Content-Type must appear exactly once, so the engine's value is not sent alongside one
        // that the receiver adds.
        EXPECT_EQ(got.count_header("Content-Type"), 1u);
        EXPECT_EQ(got.body, c.body);
        EXPECT_EQ(got.count_header("Location"), 0u);
        // A Server value that starts with BaseHTTP would mean the engine's own header was copied
        // to the phone.
        EXPECT_FALSE(got.header("Server").value_or("").starts_with("BaseHTTP")) << "the engine's own headers stay behind";
    }
    // Each case reaches the engine exactly once, and none of them, not even 600 or 999, is logged
    // as a failed send.
    EXPECT_EQ(engine_.requests().size(), cases.size());
    EXPECT_EQ(receiver_.count_log("转给引擎失败："), 0u);
}

// 204 and 304 carry no body; the phone's answer says no length either (HTTP forbids one on a
// 204).
TEST_F(Forwarding, BodilessEngineAnswersCarryNoLength) {
    for (const int status : {204, 304}) {
        SCOPED_TRACE(status);
        const CurlResult got = receiver_.curl_as_phone(
            {}, fmt::format("/v1/audio/transcriptions/status-{}", status));
        ASSERT_EQ(got.exit_code, 0) << got.output;
        EXPECT_EQ(got.status, status);
        // Neither length framing may appear, so the phone's client cannot wait for body bytes that
        // will not come.
        EXPECT_EQ(got.count_header("Content-Length"), 0u);
        EXPECT_EQ(got.count_header("Transfer-Encoding"), 0u);
        EXPECT_EQ(got.body, "");
    }
}

TEST_F(Forwarding, TheEngineGetsThePhonesPathAndQueryByteForByte) {
    struct Case {
        std::string target;  // as the phone sends it
        std::string seen;    // as the engine must receive it
    };
    const std::vector<Case> cases = {
        {"/v1/audio/transcriptions/..%2F..%2F..%2Fhealthz", "/v1/audio/transcriptions/..%2F..%2F..%2Fhealthz"},
        {"/v1/audio/transcriptions/a%2Fb", "/v1/audio/transcriptions/a%2Fb"},
        {"/v1/audio/transcriptions/%2e%2e", "/v1/audio/transcriptions/%2e%2e"},
        {"/v1/audio/transcriptions/..", "/v1/audio/transcriptions/.."},
        {"/v1/audio/transcriptions/.", "/v1/audio/transcriptions/."},
        {"/v1/audio/transcriptions/abc?x=1&y=%2F..%2F", "/v1/audio/transcriptions/abc?x=1&y=%2F..%2F"},
        {"/v1/models?next=/../../healthz&a=%41", "/v1/models?next=/../../healthz&a=%41"},
        // Only what cannot stand in a URL is escaped, and an escape the engine decodes back.
        {"/v1/audio/transcriptions/a|b", "/v1/audio/transcriptions/a%7Cb"},
        {"/v1/models?x=%zz", "/v1/models?x=%25zz"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        // The count before the call lets each case check exactly one new request, since the
        // engine's list grows across cases.
        const std::size_t before = engine_.requests().size();
        // curl must not squash the dot segments on the phone's side either.
        const CurlResult got = receiver_.curl_as_phone({"--path-as-is"}, c.target);
        ASSERT_EQ(got.exit_code, 0) << got.output;
        EXPECT_EQ(got.status, 200) << got.body;
        const auto seen = engine_.requests();
        ASSERT_EQ(seen.size(), before + 1);
        EXPECT_EQ(seen.back()["method"], "GET");
        // Compared verbatim: dot segments and %2F pass untouched, while "a|b" must reach the
        // engine as "a%7Cb" and "%zz" as "%25zz".
        EXPECT_EQ(seen.back()["target"], c.seen);
    }
    EXPECT_EQ(receiver_.count_log("转给引擎失败："), 0u);
}

// libcurl 7.88 refuses a status line whose code is not three digits from 100 up, so such an
// answer never reaches the relay: to the receiver it is an engine that did not answer.
TEST_F(Forwarding, AStatusTheClientCannotReadCountsAsAFailedSend) {
    // "099" is below 100 and "1000" has four digits, so the client rejects both status lines.
    const std::vector<std::string> codes = {"099", "1000"};
    for (const std::string& code : codes) {
        SCOPED_TRACE(code);
        const CurlResult got = receiver_.curl_as_phone({}, "/v1/audio/transcriptions/status-" + code);
        ASSERT_EQ(got.exit_code, 0) << got.output;
        EXPECT_EQ(got.status, 502);
        EXPECT_EQ(got.body, lan_error("engine_unreachable", "转写引擎没响应，请看电脑上的岚栖"));
    }
    const auto seen = engine_.requests();
    // The engine did receive both requests, which shows that the failure lies in reading the
    // answer, not in sending.
    ASSERT_EQ(seen.size(), codes.size());
    EXPECT_EQ(seen[0]["target"], "/v1/audio/transcriptions/status-099");
    EXPECT_EQ(seen[1]["target"], "/v1/audio/transcriptions/status-1000");
    std::vector<std::string> failures;
    std::ranges::copy_if(receiver_.log_lines(), std::back_inserter(failures),
                         [](const std::string& line) { return line.starts_with("转给引擎失败："); });
    const std::string line = "转给引擎失败：Unsupported protocol (Unsupported response code in HTTP response)";
    // One identical log line per case, with the client's error text in it.
    EXPECT_EQ(failures, (std::vector<std::string>{line, line}));
}

TEST_F(Forwarding, AnAnswerCutShortIs502WithoutALogLine) {
    // Cut inside the body, and right after the head: either way the engine did answer.
    for (const char* path : {"/v1/audio/transcriptions/broken", "/v1/audio/transcriptions/headless-body"}) {
        SCOPED_TRACE(path);
        // Taken per case, so a log line from the first path cannot hide one from the second.
        const std::size_t log_before = receiver_.log_lines().size();
        const CurlResult got = receiver_.curl_as_phone({}, path);
        ASSERT_EQ(got.exit_code, 0) << got.output;
        EXPECT_EQ(got.status, 502);
        const auto body = nlohmann::ordered_json::parse(got.body);
        EXPECT_EQ(body["error"]["code"], "engine_unreachable");
        const std::string message = body["error"]["message"];
        // The message must carry detail after the fixed prefix, not the prefix alone.
        EXPECT_TRUE(message.starts_with("转写引擎回包没收全：") &&
                    message.size() > std::string("转写引擎回包没收全：").size())
            << message;
        // Unlike a failed send, a cut answer adds no log line.
        EXPECT_EQ(receiver_.log_lines().size(), log_before);
    }
}

// Each case has a receiver of its own, since the engine link is read at start.
TEST(ForwardingWithoutEngine, LinkMissingWrongOrDead) {
    std::uint16_t closed_port = 0;
    {
        boost::asio::io_context io;
        boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::address_v4::loopback(), 0});
        closed_port = probe.local_endpoint().port();
    }
    struct Case {
        std::string name;
        std::optional<std::string> engine_json;
        int status;
        std::string body;
        std::size_t failure_lines;
    };
    // A missing link and an unparseable base are both engine_missing (503) with different messages
    // and no failure line; a closed port is engine_unreachable (502) and is logged once.
    const std::vector<Case> cases = {
        {"no engine.json", std::nullopt, 503, lan_error("engine_missing", "这台电脑还没装好转写引擎"), 0},
        {"base not a url", engine_link_text("not a url"), 503, lan_error("engine_missing", "转写引擎地址写错了"), 0},
        {"closed port", engine_link_text(fmt::format("http://127.0.0.1:{}/", closed_port)), 502,
         lan_error("engine_unreachable", "转写引擎没响应，请看电脑上的岚栖"), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // std::nullopt is the case named "no engine.json": the Receiver gets no engine link text.
        Receiver receiver(c.engine_json);
        const CurlResult got = receiver.curl_as_phone({"-X", "POST", "--data-binary", "audio"}, "/v1/audio/transcriptions");
        ASSERT_EQ(got.exit_code, 0) << got.output;
        EXPECT_EQ(got.status, c.status);
        EXPECT_EQ(got.body, c.body);
        // Even without an engine, the error answer is labelled JSON.
        EXPECT_EQ(got.header("Content-Type"), "application/json");
        EXPECT_EQ(receiver.count_log("转给引擎失败："), c.failure_lines);
    }
}

// Only the base's scheme and authority count; a base that cannot carry the phone's absolute
// path is a wrong address, and nothing is sent for it.
TEST(ForwardingEngineBase, KeepsTheOriginAndRefusesABaseThatCannotCarryAPath) {
    // One engine serves every case, so its request list holds the requests of all earlier
    // receivers.
    const StandInEngine engine;
    struct Case {
        std::string base;
        int status;
        std::string code;
        std::vector<std::string> engine_saw;
        std::size_t failure_lines;
    };
    // A base with the path "/x/" still sends the phone's "/v1/models?x=1" unchanged, since only
    // scheme and authority are kept; https reaches the port but fails in the handshake; the
    // non-hierarchical bases send nothing.
    const std::vector<Case> cases = {
        {engine.base(), 200, "", {"/v1/models?x=1"}, 0},
        {fmt::format("http://127.0.0.1:{}/x/", engine.port()), 200, "", {"/v1/models?x=1"}, 0},
        // A real https exchange with a plain engine: tried, and the handshake fails.
        {fmt::format("https://127.0.0.1:{}/", engine.port()), 502, "engine_unreachable", {}, 1},
        {"mailto:someone@example.com", 503, "engine_missing", {}, 0},
        {"urn:x:y", 503, "engine_missing", {}, 0},
        {"http:relative", 503, "engine_missing", {}, 0},
        {"not a url", 503, "engine_missing", {}, 0},
    };
    std::size_t seen_before = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.base);
        Receiver receiver(engine_link_text(c.base));
        const CurlResult got = receiver.curl_as_phone({}, "/v1/models?x=1");
        ASSERT_EQ(got.exit_code, 0) << got.output;
        EXPECT_EQ(got.status, c.status) << got.body;
        if (c.code.empty()) {
            EXPECT_EQ(got.body, R"({"path": "/v1/models?x=1", "bytes": 0})");
        } else {
            EXPECT_EQ(nlohmann::json::parse(got.body)["error"]["code"], c.code) << got.body;
        }
        // Every 503 here must carry the wrong-address message, not the one for a missing link.
        if (c.status == 503) {
            EXPECT_EQ(got.body, lan_error("engine_missing", "转写引擎地址写错了"));
        }
        const auto seen = engine.requests();
        std::vector<std::string> targets;
        // Only the requests added since the previous case belong to this one; seen_before then
        // moves past them.
        for (std::size_t i = seen_before; i < seen.size(); ++i) {
            targets.push_back(seen[i]["target"]);
        }
        seen_before = seen.size();
        EXPECT_EQ(targets, c.engine_saw);
        EXPECT_EQ(receiver.count_log("转给引擎失败："), c.failure_lines);
    }
}

}  // namespace
}  // namespace mirelo::edge::testing
