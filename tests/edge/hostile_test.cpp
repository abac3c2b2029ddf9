// What any device on the LAN can send the receiver, byte for byte over TLS: malformed and
// oversized requests, trailers, stalled bodies and uploads that are refused before they are
// read. None of it may end the program or hold it; every request is answered or closed, and
// a phone is served as usual afterwards.

#include <atomic>
#include <csignal>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "edge/receiver_fixture.hpp"
#include "edge/router.hpp"

namespace mirelo::edge::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A client whose peer closed must see an error, not a signal.
const bool sigpipe_ignored = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}();

std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) {
        out.append(piece);
    }
    return out;
}

std::string pair_head(std::string_view framing) {
    return fmt::format(
        "POST /mirelo/pair HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: application/json\r\n{}\r\n",
        framing);
}

std::string chunked_pair(std::string_view trailers) {
    return pair_head("Transfer-Encoding: chunked\r\n") + "2\r\n{}\r\n0\r\n" + std::string(trailers) + "\r\n";
}

struct Exchange {
    std::string error;  // set up, handshake or sending failed; empty otherwise
    std::string reply;
    bool closed = false;
};

// Sends everything before it reads anything, as a client that does not wait for
// "100 Continue" does.
Exchange exchange(std::uint16_t port, std::string_view request, std::chrono::seconds io_timeout = 20s) {
    Exchange out;
    TlsClient client(port, io_timeout);
    out.error = client.open();
    if (!out.error.empty()) {
        return out;
    }
    if (!client.send(request)) {
        out.error = "sending failed: the receiver stopped reading and reset the connection";
    }
    out.reply = client.read_to_end(out.closed);
    return out;
}

int status_of(std::string_view reply) {
    if (!reply.starts_with("HTTP/1.1 ") || reply.size() < 12) {
        return 0;
    }
    return std::stoi(std::string(reply.substr(9, 3)));
}

std::string body_of(std::string_view reply) {
    const auto end = reply.find("\r\n\r\n");
    return end == std::string_view::npos ? std::string() : std::string(reply.substr(end + 4));
}

void expect_still_serving(const Receiver& receiver) {
    const CurlResult hello = receiver.curl({}, "/mirelo/hello");
    EXPECT_EQ(hello.status, 200) << hello.output;
    const CurlResult models = receiver.curl_as_phone({}, "/v1/models");
    EXPECT_EQ(models.status, 200) << models.output << models.body;
}

constexpr int closed_without_answer = 0;

TEST(HostileRequests, EachIsAnsweredOrClosedAndTheServerGoesOn) {
    StandInEngine engine;
    Receiver receiver(engine_link_text(engine.base()));
    const std::string bearer = fmt::format("Authorization: Bearer {}\r\n", phone_token);
    const std::string zeros = "[" + repeat("0,", 512 * 1024) + "0]";

    struct Case {
        std::string name;
        std::string request;
        int status;              // closed_without_answer: the connection ends with no byte of answer
        std::string body = {};   // when not empty, the answer's whole body
    };
    const std::vector<Case> cases = {
        {"one trailer field of 65,534 bytes", chunked_pair("X: " + std::string(65534, 'a') + "\r\n"), 400,
         "Failed to buffer the request body: header limit exceeded"},
        {"2 MiB of small trailer fields", chunked_pair(repeat("a:b\r\n", 400 * 1024)), 400},
        {"small trailer fields just over the head limit", chunked_pair(repeat("a:b\r\n", 14000)), 400,
         "Failed to buffer the request body: header limit exceeded"},
        {"trailers well under the head limit", chunked_pair(repeat("a:b\r\n", 1000)), 422,
         "Failed to deserialize the JSON body into the target type: missing field `secret` at line 1 column 2"},
        {"a head over 64 KiB", "GET /mirelo/hello HTTP/1.1\r\nX: " + std::string(70 * 1024, 'a') + "\r\n\r\n",
         closed_without_answer},
        {"5,000 header fields", "GET /mirelo/hello HTTP/1.1\r\nConnection: close\r\n" + repeat("X-a: b\r\n", 5000) + "\r\n", 200},
        {"20,000 header fields", "GET /mirelo/hello HTTP/1.1\r\n" + repeat("X-a: b\r\n", 20000) + "\r\n",
         closed_without_answer},
        {"a chunk size that is no number", pair_head("Transfer-Encoding: chunked\r\n") + "zz\r\n{}\r\n0\r\n\r\n", 400},
        {"a chunk size past 64 bits", pair_head("Transfer-Encoding: chunked\r\n") + "1ffffffffffffffff\r\n{}", 400},
        {"a chunk larger than the body limit",
         "POST /v1/audio/transcriptions HTTP/1.1\r\nHost: x\r\n" + bearer +
             "Transfer-Encoding: chunked\r\n\r\n4000001\r\nabc",
         413, "Failed to buffer the request body: length limit exceeded"},
        {"length and chunked together", pair_head("Content-Length: 2\r\nTransfer-Encoding: chunked\r\n") + "{}",
         closed_without_answer},
        {"two different lengths", pair_head("Content-Length: 2\r\nContent-Length: 3\r\n") + "{}",
         closed_without_answer},
        {"a negative length", pair_head("Content-Length: -1\r\n") + "{}", closed_without_answer},
        {"a NUL in a field value", "GET /mirelo/hello HTTP/1.1\r\nX: a" + std::string(1, '\0') + "b\r\n\r\n",
         closed_without_answer},
        {"a pairing array of 1 MiB of zeros", pair_head(fmt::format("Content-Length: {}\r\n", zeros.size())) + zeros,
         422,
         "Failed to deserialize the JSON body into the target type: invalid type: integer `0`, expected a string at "
         "line 1 column 2"},
        {"a pairing body nested 10,000 deep",
         pair_head("Content-Length: 20000\r\n") + std::string(10000, '[') + std::string(10000, ']'), 400,
         "Failed to parse the request body as JSON: recursion limit exceeded at line 1 column 129"},
        {"a body on a route that reads none",
         "GET /mirelo/hello HTTP/1.1\r\nHost: x\r\nContent-Length: 300000\r\n\r\n" + std::string(300000, 'x'), 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Exchange got = exchange(receiver.port(), c.request);
        EXPECT_TRUE(got.closed) << "the connection must end after this request";
        EXPECT_EQ(status_of(got.reply), c.status) << got.reply.substr(0, 300);
        if (c.status == closed_without_answer) {
            // Nothing was answered, so a reset that cuts the client's sending short loses nothing.
            EXPECT_EQ(got.reply, "");
        } else {
            EXPECT_EQ(got.error, "");
        }
        if (!c.body.empty()) {
            EXPECT_EQ(body_of(got.reply), c.body);
        }
    }
    expect_still_serving(receiver);
    EXPECT_TRUE(engine.requests().size() == 1u) << "only the phone's own request reaches the engine";
}

// An answer given from the head alone (a refused token, a wrong path or method, a length over
// the limit, a body that is not JSON) reaches a client that sends its whole upload without
// waiting, every time.
TEST(HostileRequests, EarlyAnswersReachAClientStillSendingItsBody) {
    StandInEngine engine;
    Receiver receiver(engine_link_text(engine.base()));
    const std::string upload(600 * 1024, 'w');
    const auto post = [&](std::string_view target, std::string_view fields, std::size_t length) {
        return fmt::format("POST {} HTTP/1.1\r\nHost: x\r\n{}Content-Length: {}\r\n\r\n", target, fields, length) +
               upload;
    };
    struct Case {
        std::string name;
        std::string request;
        int status;
    };
    const std::vector<Case> cases = {
        {"unpaired token", post("/v1/audio/transcriptions", "Authorization: Bearer nobody\r\n", upload.size()), 401},
        {"no route", post("/v1/files", "", upload.size()), 404},
        {"wrong method", post("/mirelo/hello", "", upload.size()), 405},
        {"announced length over the limit",
         post("/v1/audio/transcriptions", fmt::format("Authorization: Bearer {}\r\n", phone_token), body_limit + 1),
         413},
        {"pairing without a JSON type", post("/mirelo/pair", "Content-Type: audio/wav\r\n", upload.size()), 415},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::future<Exchange>> attempts;
        for (int attempt = 0; attempt < 5; ++attempt) {
            attempts.push_back(std::async(std::launch::async, [&] { return exchange(receiver.port(), c.request); }));
        }
        for (auto& attempt : attempts) {
            const Exchange got = attempt.get();
            EXPECT_EQ(got.error, "");
            EXPECT_EQ(status_of(got.reply), c.status) << got.reply;
        }
    }
    EXPECT_TRUE(engine.requests().empty());
    expect_still_serving(receiver);
}

// Python's requests sends the whole upload before it reads a byte of the answer. An answer given
// from the head still reaches it: the receiver drains the announced length, and lingers as long
// as the upload keeps coming (a phone on a weak network sends 600 KiB at 50 kB/s, longer than
// the old 10 s bound).
TEST(HostileRequests, ClientsThatSendTheWholeUploadFirstReadTheEarlyAnswer) {
    StandInEngine engine;
    Receiver receiver(engine_link_text(engine.base()));
    const auto script = mirelo::testing::source_dir() / "tests" / "edge" / "whole_upload_client.py";
    struct Case {
        std::string name;
        std::string spec;  // TARGET:BYTES:BYTES_PER_SECOND:WHO
        int status;
    };
    const std::vector<Case> cases = {
        {"100-MiB-over-the-limit", "/v1/audio/transcriptions:104857600:0:phone", 413},
        {"600-KiB-unpaired-at-50-kB/s", "/v1/audio/transcriptions:614400:51200:stranger", 401},
        {"5-MiB-unpaired-at-250-kB/s", "/v1/audio/transcriptions:5242880:256000:stranger", 401},
        {"5-MiB-pairing-as-audio", "/mirelo/pair:5242880:0:stranger", 415},
    };
    std::vector<std::string> argv = {"/usr/bin/python3", script.string(), std::to_string(receiver.port()),
                                     std::string(phone_token)};
    std::vector<std::string> expected;
    for (int round = 0; round < 2; ++round) {
        for (const Case& c : cases) {
            const std::string name = fmt::format("{}#{}", c.name, round);
            argv.push_back(fmt::format("{}:{}", name, c.spec));
            expected.push_back(fmt::format("{} {}", name, c.status));
        }
    }
    const CommandResult run = run_command(argv, 120s);
    ASSERT_EQ(run.exit_code, 0) << run.output;
    EXPECT_EQ(run.output, fmt::format("{}\n", fmt::join(expected, "\n")));
    expect_still_serving(receiver);
}

// Pairing bodies of the largest size, made of one long token each: a number, a string with a bad
// byte at its end, a string of escapes. Each gets its usual status and a short text that quotes at
// most 4,096 bytes of the token. (Their memory is measured by bench/receiver/hostile.sh.)
TEST(HostileRequests, LargePairingTokensAreAnsweredShortly) {
    StandInEngine engine;
    Receiver receiver(engine_link_text(engine.base()));
    const std::size_t size = body_limit;
    const std::string cut_digits = "1" + std::string(4095, '0') + "…";
    std::string escapes = "\"" + repeat(R"(\u0041)", (size - 4) / 6);
    escapes += std::string(size - 1 - escapes.size(), 'A') + "\"";
    std::string bad_end = "\"" + std::string(size - 3, 'a') + "\xFF\"";
    struct Case {
        std::string name;
        std::string body;
        int status;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"a number", "1" + std::string(size - 1, '0'), 400,
         fmt::format("Failed to parse the request body as JSON: number overflow parsing '{}' at line 1 column {}",
                     cut_digits, size)},
        {"a number inside the record", "{\"secret\":1" + std::string(size - 12, '0') + "}", 400,
         fmt::format("Failed to parse the request body as JSON: number overflow parsing '{}' at line 1 column {}",
                     cut_digits, size - 1)},
        {"a finite number", "1" + std::string(size - 11, '0') + "e-99999999", 422,
         fmt::format("Failed to deserialize the JSON body into the target type: invalid type: floating point `{}`, "
                     "expected struct PairRequest at line 1 column {}",
                     cut_digits, size)},
        {"a string with a bad byte at its end", bad_end, 400,
         fmt::format("Failed to parse the request body as JSON: syntax error while parsing value - invalid string: "
                     "ill-formed UTF-8 byte at line 1 column {}",
                     size - 1)},
        {"a string of escapes", escapes, 422,
         fmt::format("Failed to deserialize the JSON body into the target type: invalid type: string \"{}…\", "
                     "expected struct PairRequest at line 1 column {}",
                     std::string(4096, 'A'), size)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.body.size(), size);
        // Sanitized builds read 64 MiB of JSON slowly.
        const Exchange got =
            exchange(receiver.port(), pair_head(fmt::format("Content-Length: {}\r\n", c.body.size())) + c.body, 120s);
        EXPECT_EQ(got.error, "");
        EXPECT_EQ(status_of(got.reply), c.status) << got.reply.substr(0, 300);
        EXPECT_LT(got.reply.size(), 8192u);
        EXPECT_EQ(body_of(got.reply), c.text);
    }
    expect_still_serving(receiver);
}

// A chunked body whose framing comes a byte or a few at a time, each in a TLS record of its own:
// the last chunk's "0\r\n", then "\r", then "\n" among them.
TEST(HostileRequests, ChunkFramingCutIntoRecordsIsRead) {
    StandInEngine engine;
    Receiver receiver(engine_link_text(engine.base()));
    const std::string head = pair_head("Transfer-Encoding: chunked\r\n");
    const std::string missing = "Failed to deserialize the JSON body into the target type: missing field `secret`";
    struct Case {
        std::string name;
        std::vector<std::string> records;
        int status;
    };
    const std::vector<Case> cases = {
        {"an empty body", {head, "0\r\n", "\r", "\n"}, 400},
        {"an empty body, the head apart", {head + "0\r\n", "\r", "\n"}, 400},
        {"one chunk", {head, "2\r\n{}", "\r", "\n", "0\r\n", "\r", "\n"}, 422},
        {"one chunk, a byte at a time", {}, 422},
        {"trailers", {head, "2\r\n{}\r\n", "0\r\n", "a", ":", "b\r", "\n", "\r", "\n"}, 422},
    };
    for (Case c : cases) {
        SCOPED_TRACE(c.name);
        if (c.records.empty()) {
            c.records.push_back(head);
            for (const char byte : std::string_view("2\r\n{}\r\n0\r\n\r\n")) {
                c.records.emplace_back(1, byte);
            }
        }
        TlsClient client(receiver.port(), 20s);
        ASSERT_EQ(client.open(), "");
        for (const std::string& record : c.records) {
            ASSERT_TRUE(client.send(record));
            std::this_thread::sleep_for(20ms);  // one record per read
        }
        bool closed = false;
        const std::string reply = client.read_to_end(closed);
        EXPECT_EQ(status_of(reply), c.status) << reply;
        if (c.status == 422) {
            EXPECT_TRUE(body_of(reply).starts_with(missing)) << reply;
        }
    }
    expect_still_serving(receiver);
}

// Twenty pairing bodies of 14 MiB each, held open, want more memory than requests without a
// token may hold in all (256 MiB): those past it are refused as over the limit, while the paired
// phone is served as usual; once they close, a pairing body is read again.
TEST(HostileRequests, UnpairedBodiesShareABoundedBudget) {
    StandInEngine engine;
    Receiver receiver(engine_link_text(engine.base()));
    constexpr int senders = 20;
    const std::string part(14 * 1024 * 1024, '0');
    const std::string head = pair_head(fmt::format("Content-Length: {}\r\n", 63 * 1024 * 1024));
    std::atomic<int> sent{0};
    std::atomic<bool> done{false};
    std::vector<std::future<std::string>> answers;
    for (int i = 0; i < senders; ++i) {
        answers.push_back(std::async(std::launch::async, [&] {
            TlsClient client(receiver.port(), 60s);
            if (!client.open().empty() || !client.send(head) || !client.send(part)) {
                ++sent;
                return std::string("not sent");
            }
            ++sent;
            // A few bytes now and then, as a slow peer would, until the test is done.
            while (!done && client.send("0000")) {
                std::this_thread::sleep_for(1s);
            }
            bool closed = false;
            return client.read_answer(2000ms, 200ms, closed);
        }));
    }
    while (sent < senders) {
        std::this_thread::sleep_for(100ms);
    }
    std::this_thread::sleep_for(1s);
    for (int i = 0; i < 5; ++i) {
        const CurlResult models = receiver.curl_as_phone({}, "/v1/models");
        EXPECT_EQ(models.status, 200) << models.output;
    }
    done = true;
    int refused = 0;
    for (auto& answer : answers) {
        const std::string reply = answer.get();
        EXPECT_NE(reply, "not sent");
        if (status_of(reply) == 413) {
            ++refused;
            EXPECT_EQ(body_of(reply), "Failed to buffer the request body: length limit exceeded");
        }
    }
    // 16 × 16 MiB fill the budget: at least 4 of the 20 cannot fit.
    EXPECT_GE(refused, 4);
    EXPECT_LT(refused, senders);

    const std::string body = "[" + repeat("0,", 512 * 1024) + "0]";
    const Exchange after = exchange(receiver.port(), pair_head(fmt::format("Content-Length: {}\r\n", body.size())) + body);
    EXPECT_EQ(status_of(after.reply), 422) << after.reply.substr(0, 300);
    expect_still_serving(receiver);
}

// Reading a pairing body (up to 64 MiB of JSON) and the pairing itself (which may write the
// registry) run off the connection loops: while a pairing is held up, here by the registry's
// lock, the requests whose connections share its loop are answered.
TEST(HostileRequests, PhonesAreServedWhileAPairingIsHeldUp) {
    Receiver receiver;
    const std::string body = R"({"secret":"s","phone_id":"p","phone_name":"n"})";
    Exchange paired;
    std::atomic<bool> pairing_done{false};
    std::thread pairing;
    std::vector<Exchange> others;
    {
        auto registry = receiver.handle().state->registry.lock();
        pairing = std::thread([&] {
            paired = exchange(receiver.port(), pair_head(fmt::format("Content-Length: {}\r\n", body.size())) + body);
            pairing_done = true;
        });
        std::this_thread::sleep_for(500ms);  // the pairing is waiting for the lock by now
        // One request after another, each on a connection of its own, so that they land on
        // every connection loop in turn, the pairing's own included. (A path without a route:
        // the hello and the token check take the same lock.)
        for (int i = 0; i < 4; ++i) {
            TlsClient client(receiver.port(), 5s);
            Exchange other;
            other.error = client.open();
            if (other.error.empty() &&
                client.send("GET /v1/files HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")) {
                other.reply = client.read_to_end(other.closed);
            }
            others.push_back(other);
        }
        EXPECT_FALSE(pairing_done) << "the pairing did not wait for the lock";
    }
    pairing.join();
    for (const Exchange& other : others) {
        EXPECT_EQ(status_of(other.reply), 404) << other.error;
    }
    EXPECT_EQ(status_of(paired.reply), 403) << "no offer is open";
}

// A body that never comes, or comes a byte now and then, ends its connection after a minute
// without progress; other phones are served meanwhile.
TEST(HostileRequests, StalledBodiesAreClosedWhileOthersAreServed) {
    StandInEngine engine;
    Receiver receiver(engine_link_text(engine.base()));
    struct Closed {
        std::string error;
        bool closed = false;
        double after = 0;
        std::string reply;
    };
    const auto stall = [&](std::string head, bool trickle) {
        Closed out;
        TlsClient client(receiver.port(), 100s);
        out.error = client.open();
        if (!out.error.empty()) {
            return out;
        }
        const auto start = Clock::now();
        if (!client.send(head)) {
            out.error = "sending the head failed";
            return out;
        }
        if (trickle) {
            // One byte every ten seconds, until the receiver gives up (or far past its limit).
            while (Clock::now() - start < 90s && client.send("x")) {
                std::this_thread::sleep_for(10s);
            }
        }
        out.reply = client.read_to_end(out.closed);
        out.after = std::chrono::duration<double>(Clock::now() - start).count();
        return out;
    };
    const std::string upload_head = fmt::format(
        "POST /v1/audio/transcriptions HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {}\r\nContent-Length: {}\r\n\r\n",
        phone_token, body_limit);
    auto silent = std::async(std::launch::async, stall, upload_head + "ab", false);
    auto trickling = std::async(std::launch::async, stall, pair_head("Content-Length: 1000\r\n"), true);

    std::this_thread::sleep_for(30s);
    expect_still_serving(receiver);
    const Closed quiet = silent.get();
    const Closed slow = trickling.get();
    for (const Closed& c : {quiet, slow}) {
        EXPECT_EQ(c.error, "");
        EXPECT_TRUE(c.closed);
        EXPECT_EQ(c.reply, "");
        EXPECT_GE(c.after, 59.0);
        EXPECT_LE(c.after, 75.0);
    }
    expect_still_serving(receiver);
    EXPECT_EQ(engine.requests().size(), 2u) << "only the phone's own requests reach the engine";
}

}  // namespace
}  // namespace mirelo::edge::testing
