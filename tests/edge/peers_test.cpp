// The receiver against the clients a phone or an intruder would really be: openssl s_client,
// curl, bare TCP and TLS sockets, peers in network namespaces, and a process out of
// descriptors.

#include <algorithm>
#include <fstream>
#include <future>
#include <thread>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "common/encoding.hpp"
#include "edge/edge.hpp"
#include "edge/receiver_fixture.hpp"
#include "edge/router.hpp"
#include "support/child_process.hpp"
#include "support/files.hpp"

namespace mirelo::edge::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Exact JSON body for a target no route matches; the tests compare it whole, so any change to its
// wording or key order breaks them.
const std::string not_found_body =
    R"({"error":{"code":"invalid_request","message":"路径不存在","type":"invalid_request_error"}})";
// Exact body of the 401 for a missing or unknown token, also compared byte for byte.
const std::string unpaired_body =
    R"({"error":{"code":"invalid_api_key","message":"这台手机还没和电脑配对，或已被取消配对","type":"invalid_request_error"}})";

// Elapsed time in fractional seconds on the steady clock, so wall-clock changes cannot skew the
// timeout bounds.
double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// curl's --pinnedpubkey form of the receiver's key: SHA-256 of the certificate's
// SubjectPublicKeyInfo, base64.
std::string pinned_key(const fs::path& cert_der) {
    // Reads the certificate as DER; d2i_X509 moves the cursor forward, which is why a copy of the
    // data pointer is passed rather than der.data() itself.
    const std::vector<std::uint8_t> der = mirelo::testing::file_bytes(cert_der);
    const unsigned char* cursor = der.data();
    X509* cert = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
    // An unparsable certificate gives an empty pin, which the caller turns into a failed
    // assertion.
    if (cert == nullptr) {
        return {};
    }
    unsigned char* spki = nullptr;
    // i2d_PUBKEY allocates the DER SubjectPublicKeyInfo into spki and returns its length, or a
    // value of zero or less on failure, in which case the pin stays empty.
    const int length = i2d_PUBKEY(X509_get0_pubkey(cert), &spki);
    std::string pin;
    if (length > 0) {
        pin = "sha256//" + base64(sha256(std::span<const std::uint8_t>(spki, static_cast<std::size_t>(length))));
    }
    // Both OpenSSL objects are freed on every path past the parse; OPENSSL_free is a no-op on a
    // null spki.
    OPENSSL_free(spki);
    X509_free(cert);
    return pin;
}

// Runs openssl s_client against the receiver on loopback with the given extra options, allowing it
// 30 s.
CommandResult s_client(std::uint16_t port, std::vector<std::string> options) {
    std::vector<std::string> argv = {"/usr/bin/openssl", "s_client", "-connect", fmt::format("127.0.0.1:{}", port)};
    argv.insert(argv.end(), options.begin(), options.end());
    return run_command(std::move(argv), 30s);
}

// ---------------------------------------------------------------------------------------------
// TLS as real clients meet it.

TEST(PeersTls, OnlyTls12And13WithHttp11) {
    // A receiver with no engine link suffices here, since only the handshake is examined.
    Receiver receiver;
    // The client is told to allow TLS 1.1 (OpenSSL 3 clients refuse it by default), so that
    // a refusal can only come from the receiver.
    const CommandResult tls11 = s_client(receiver.port(), {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"});
    // A refused handshake must make s_client exit non-zero and show the server's protocol-version
    // alert in its output.
    EXPECT_NE(tls11.exit_code, 0) << tls11.output;
    EXPECT_NE(tls11.output.find("alert protocol version"), std::string::npos) << tls11.output;

    // Each case gives the s_client options, the protocol that must appear in its "New, ..., Cipher
    // is" line and the ALPN line it must print.
    struct Case {
        std::vector<std::string> options;
        std::string protocol;
        std::string alpn_line;
    };
    // Without a version flag the client offers both versions and the receiver must pick 1.3;
    // offered h2 and http/1.1, it must choose http/1.1.
    const std::vector<Case> cases = {
        {{"-tls1_2"}, "TLSv1.2", "No ALPN negotiated"},
        {{"-tls1_3"}, "TLSv1.3", "No ALPN negotiated"},
        {{"-alpn", "h2,http/1.1"}, "TLSv1.3", "ALPN protocol: http/1.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(c.options, " ")));
        const CommandResult run = s_client(receiver.port(), c.options);
        EXPECT_EQ(run.exit_code, 0) << run.output;
        EXPECT_NE(run.output.find("New, " + c.protocol + ", Cipher is"), std::string::npos) << run.output;
        EXPECT_NE(run.output.find(c.alpn_line), std::string::npos) << run.output;
    }

    // A client that speaks only h2 never gets it: the handshake fails or ends without ALPN.
    const CommandResult h2 = s_client(receiver.port(), {"-alpn", "h2"});
    // Either outcome passes, as long as h2 itself is never selected.
    EXPECT_EQ(h2.output.find("ALPN protocol: h2"), std::string::npos) << h2.output;
    EXPECT_TRUE(h2.exit_code != 0 || h2.output.find("No ALPN negotiated") != std::string::npos) << h2.output;
}

TEST(PeersTls, PairsAndForwardsOverAPinnedKey) {
    StandInEngine engine;
    Receiver receiver(engine_link_text(engine.base()));
    // The pin is computed from the certificate the receiver wrote into its data folder, so it
    // matches only that receiver's key.
    const std::string pin = pinned_key(receiver.data_dir() / "cert.der");
    ASSERT_FALSE(pin.empty());

    // Wrong pin first: curl must really be checking it.
    const CurlResult wrong = receiver.curl(
        {"--pinnedpubkey", "sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}, "/mirelo/hello");
    // 90 is curl's exit code for a public key that does not match --pinnedpubkey, so the check
    // must fail before any request is sent.
    EXPECT_EQ(wrong.exit_code, 90) << wrong.output;

    // A fresh offer is needed first; its secret is what the pairing body must present.
    const std::string secret = receiver.new_offer();
    const std::string request =
        nlohmann::json{{"secret", secret}, {"phone_id", "iphone-42"}, {"phone_name", "小米的手机"}}.dump();
    const CurlResult paired = receiver.curl({"--pinnedpubkey", pin, "-H", "Content-Type: application/json",
                                             "--data-binary", request},
                                            "/mirelo/pair");
    ASSERT_EQ(paired.exit_code, 0) << paired.output;
    ASSERT_EQ(paired.status, 200) << paired.body;
    EXPECT_EQ(paired.header("Content-Type"), "application/json");
    // ordered_json keeps the keys in the order the receiver sent them, so the check below covers
    // key order as well as the key set.
    const auto reply = nlohmann::ordered_json::parse(paired.body);
    std::vector<std::string> keys;
    for (const auto& item : reply.items()) {
        keys.push_back(item.key());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"model", "name", "pc_id", "token"}));
    EXPECT_EQ(reply["model"], "mirelo-local");
    EXPECT_EQ(reply["name"], "测试电脑");
    EXPECT_EQ(reply["pc_id"], "0a1b2c3d4e5f");
    const std::string token = reply["token"];
    // 43 characters is the length of 32 bytes in base64 without padding.
    EXPECT_EQ(token.size(), 43u);

    const CurlResult models = receiver.curl(
        {"--pinnedpubkey", pin, "-H", fmt::format("Authorization: Bearer {}", token)}, "/v1/models");
    ASSERT_EQ(models.exit_code, 0) << models.output;
    EXPECT_EQ(models.status, 200) << models.body;
    // Exactly one request reached the engine: the pairing was answered by the receiver alone, and
    // only the models call was forwarded.
    const auto seen = engine.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["method"], "GET");
    EXPECT_EQ(seen[0]["target"], "/v1/models");
    EXPECT_EQ(models.body, R"({"path": "/v1/models", "bytes": 0})");
}

// ---------------------------------------------------------------------------------------------
// What the server answers by itself; none of it reaches the engine or the log.

TEST(PeersOwnAnswers, StatusesAndBodies) {
    StandInEngine engine;
    Receiver receiver(engine_link_text(engine.base()));
    // The log line count is taken before the cases so that any line they add is caught at the end.
    const std::size_t log_before = receiver.log_lines().size();

    // Each case gives a method, a target, whether to send the paired phone's token, extra curl
    // arguments, the expected status and the body; with prefix set, the body must begin with the
    // given text and continue past it.
    struct Case {
        std::string method;
        std::string target;
        bool with_token;
        std::vector<std::string> extra;
        int status;
        std::string body;  // exact, or the start of it when `prefix`
        bool prefix = false;
    };
    const std::vector<std::string> json_type = {"-H", "Content-Type: application/json"};
    // Joins two argument lists into one by value, so the shared json_type list stays untouched.
    const auto with = [](std::vector<std::string> a, std::vector<std::string> b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // Without a token an unknown path still gets 404 rather than 401, and a known path with the
    // wrong method gets 405 with an empty body only once the token passes; a pairing with
    // text/plain gets 415, a truncated body 400 and a missing field 422.
    const std::vector<Case> cases = {
        {"GET", "/mirelo/pair", false, {}, 405, ""},
        {"POST", "/v1/models", false, {}, 401, unpaired_body},
        {"POST", "/v1/models", true, {}, 405, ""},
        {"GET", "/", false, {}, 404, not_found_body},
        {"GET", "/v1/models/", false, {}, 404, not_found_body},
        {"GET", "/v1/models/", true, {}, 404, not_found_body},
        {"GET", "/v1/audio/transcriptions/a/b", false, {}, 404, not_found_body},
        {"DELETE", "/v1/audio/transcriptions/a/b", true, {}, 404, not_found_body},
        {"POST", "/mirelo/pair", false, {"-H", "Content-Type: text/plain", "--data-binary", "{}"}, 415,
         "Expected request with `Content-Type: application/json`"},
        {"POST", "/mirelo/pair", false, with(json_type, {"--data-binary", "{\"secret\":"}), 400,
         "Failed to parse the request body as JSON: ", true},
        {"POST", "/mirelo/pair", false, with(json_type, {"--data-binary", R"({"secret":"s","phone_id":"p"})"}), 422,
         "Failed to deserialize the JSON body into the target type: ", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} {} token={}", c.method, c.target, c.with_token));
        std::vector<std::string> args = {"-X", c.method};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        // curl_as_phone sends the paired phone's token; curl sends none.
        const CurlResult got = c.with_token ? receiver.curl_as_phone(args, c.target) : receiver.curl(args, c.target);
        ASSERT_EQ(got.exit_code, 0) << got.output;
        EXPECT_EQ(got.status, c.status);
        if (c.prefix) {
            // For parse and deserialize errors only the fixed start is checked, and the size check
            // requires the parser's detail after it.
            EXPECT_TRUE(got.body.starts_with(c.body) && got.body.size() > c.body.size()) << got.body;
        } else {
            EXPECT_EQ(got.body, c.body);
        }
        // Only the JSON error answers are held to a Content-Type; the 405 and the plain-text
        // framework errors are not.
        if (c.status == 404 || c.status == 401) {
            EXPECT_EQ(got.header("Content-Type"), "application/json");
        }
    }
    // None of the own answers reached the engine, and the log gained no line.
    EXPECT_TRUE(engine.requests().empty());
    EXPECT_EQ(receiver.log_lines().size(), log_before);
}

// ---------------------------------------------------------------------------------------------
// The 64 MiB body limit, with curl's own ways of uploading.

TEST(PeersBodyLimit, ExactlyTheLimitIsForwardedOneByteMoreIsRefused) {
    StandInEngine engine;
    Receiver receiver(engine_link_text(engine.base()));
    TempDir files;

    // Exactly body_limit bytes, each taken from a pattern that varies with its position, so that
    // the engine's SHA-256 shows whether every byte arrived in order.
    std::string body(body_limit, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) {
        body[i] = static_cast<char>((i * 2654435761u) >> 13);
    }
    std::ofstream(files / "limit.bin", std::ios::binary) << body;
    // The over-limit file is the same content plus one byte, written from the same buffer;
    // pop_back restores the exact-limit body for the hash check below.
    body.push_back('x');
    std::ofstream(files / "over.bin", std::ios::binary) << body;
    body.pop_back();
    // curl's @ prefix makes --data-binary read the body from that file.
    const std::string limit_arg = "@" + (files / "limit.bin").string();
    const std::string over_arg = "@" + (files / "over.bin").string();
    const std::string refused = "Failed to buffer the request body: length limit exceeded";

    // curl sends "Expect: 100-continue" for bodies this large by itself.
    const CurlResult at_limit = receiver.curl_as_phone(
        {"-v", "-H", "Content-Type: audio/wav", "--data-binary", limit_arg}, "/v1/audio/transcriptions");
    ASSERT_EQ(at_limit.exit_code, 0) << at_limit.output;
    EXPECT_NE(at_limit.output.find("> Expect: 100-continue"), std::string::npos) << at_limit.output;
    EXPECT_EQ(at_limit.status, 200) << at_limit.body;
    auto seen = engine.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["method"], "POST");
    // The engine saw the full length and the same bytes, so a body of exactly the limit is
    // forwarded, not refused.
    EXPECT_EQ(seen[0]["body_length"], body_limit);
    EXPECT_EQ(seen[0]["body_sha256"], sha256_hex(body));

    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string framing;  // what curl's trace must show it sent
    };
    // Both ways curl frames a body are tried: a Content-Length one byte over the limit, and
    // chunked encoding, where the receiver learns the size only while reading.
    const std::vector<Case> over_cases = {
        {"announced length", {"--data-binary", over_arg}, fmt::format("> Content-Length: {}", body_limit + 1)},
        {"chunked", {"-H", "Transfer-Encoding: chunked", "--data-binary", over_arg}, "> Transfer-Encoding: chunked"},
    };
    for (const Case& c : over_cases) {
        SCOPED_TRACE(c.name);
        auto args = c.args;
        // -v puts curl's trace of sent headers into output, which is where the framing line is
        // looked for.
        args.insert(args.begin(), {"-v", "-H", "Content-Type: audio/wav"});
        const CurlResult over = receiver.curl_as_phone(args, "/v1/audio/transcriptions");
        EXPECT_NE(over.output.find(c.framing), std::string::npos) << over.output;
        EXPECT_EQ(over.status, 413) << over.output;
        EXPECT_EQ(over.body, refused);
    }
    // Still only the single request from the at-limit upload: neither over-limit body was
    // forwarded, even in part.
    EXPECT_EQ(engine.requests().size(), 1u) << "nothing over the limit reaches the engine";

    // A pairing that is no JSON is refused for that first, whatever length it announces.
    TlsClient client(receiver.port(), 10s);
    ASSERT_TRUE(client.connect());
    ASSERT_EQ(client.handshake(), "");
    ASSERT_TRUE(client.send(fmt::format("POST /mirelo/pair HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\n"
                                        "Content-Length: {}\r\n\r\n",
                                        body_limit + 1)));
    // read_to_end reads until the peer closes, so the reply must come complete without any body
    // bytes being sent.
    bool closed = false;
    const std::string reply = client.read_to_end(closed);
    // The media type is checked first: the 415 comes back although the announced length alone
    // would exceed the limit.
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 415 ")) << reply;
    EXPECT_TRUE(reply.ends_with("Expected request with `Content-Type: application/json`")) << reply;
}

// ---------------------------------------------------------------------------------------------
// The two time limits of a connection, waited out together.

TEST(PeersTimeouts, SilentClientsAreClosedWhileOthersAreServed) {
    // Two silent clients run on their own threads while curl requests run in between, showing that
    // waiting connections do not block service.
    Receiver receiver;
    // What each silent client records: whether the receiver closed, the seconds from its start to
    // the close, any bytes received and any setup error.
    struct Closed {
        bool closed = false;
        double after = 0;
        std::string bytes;
        std::string error;
    };

    // Opens a plain TCP connection and never begins TLS, then waits up to 20 s for the receiver to
    // close it.
    auto silent_tcp = std::async(std::launch::async, [&] {
        Closed out;
        TlsClient client(receiver.port());
        if (!client.connect()) {
            out.error = "no connection";
            return out;
        }
        const auto start = Clock::now();
        out.bytes = read_plain_until_closed(client.fd(), 20s, out.closed);
        out.after = seconds_since(start);
        return out;
    });
    // Completes the handshake, then sends a request head with no terminating blank line, so the
    // receiver waits for the rest of the head.
    auto half_head = std::async(std::launch::async, [&] {
        Closed out;
        TlsClient client(receiver.port(), 45s);
        if (!client.connect()) {
            out.error = "no connection";
            return out;
        }
        out.error = client.handshake();
        if (!out.error.empty()) {
            return out;
        }
        const auto start = Clock::now();
        // The clock starts just before the partial head is sent, so the measured time is how long
        // the receiver waits for the headers to finish.
        if (!client.send("GET /mirelo/hello HTTP/1.1\r\nHost: x\r\n")) {
            out.error = "send failed";
            return out;
        }
        out.bytes = client.read_to_end(out.closed);
        out.after = seconds_since(start);
        return out;
    });

    // Well inside both waits, and again after the first has ended.
    std::this_thread::sleep_for(5s);
    // At 5 s both silent clients are still open, and this request must already be served.
    const CurlResult early = receiver.curl({}, "/mirelo/hello");
    EXPECT_EQ(early.status, 200) << early.output;
    // get() blocks until the raw TCP client is closed, near 10 s.
    const Closed tcp = silent_tcp.get();
    // At that moment the half-sent head must still be open, so the two limits are separate and the
    // longer one has not been cut short.
    ASSERT_EQ(half_head.wait_for(0s), std::future_status::timeout) << "the half head was closed too early";
    // A second request after the first close shows that the receiver still serves normally.
    const CurlResult later = receiver.curl({}, "/mirelo/hello");
    EXPECT_EQ(later.status, 200) << later.output;
    EXPECT_NE(later.body.find(R"("service":"mirelo-pc")"), std::string::npos) << later.body;
    const Closed tls = half_head.get();

    // The measured times go into the test report, so drift can be seen even when the bounds hold.
    RecordProperty("silent_tcp_closed_after_ms", static_cast<int>(tcp.after * 1000));
    RecordProperty("half_head_closed_after_ms", static_cast<int>(tls.after * 1000));
    ASSERT_EQ(tcp.error, "");
    EXPECT_TRUE(tcp.closed);
    EXPECT_EQ(tcp.bytes, "") << "nothing is sent to a client that never starts TLS";
    // Close between 9 and 12 s: the handshake bound of about 10 s, with some slack for scheduling.
    EXPECT_GE(tcp.after, 9.0);
    EXPECT_LE(tcp.after, 12.0);

    ASSERT_EQ(tls.error, "");
    EXPECT_TRUE(tls.closed);
    EXPECT_EQ(tls.bytes, "");
    // Close between 29 and 33 s: the wait for a complete request head, about 30 s, separate from
    // the handshake bound.
    EXPECT_GE(tls.after, 29.0);
    EXPECT_LE(tls.after, 33.0);
}

// ---------------------------------------------------------------------------------------------
// Peers on the other side of a veth pair, in a network namespace of the test's own.

class TestNetns {
public:
    // Creates a named namespace and a veth pair whose host end stays here with host_cidr and whose
    // other end moves into the namespace with ns_cidr; on the first failing step, error_ holds the
    // failure and the rest is skipped.
    TestNetns(std::string name, std::string host_if, std::string host_cidr, std::string ns_cidr)
        : name_(std::move(name)), host_if_(std::move(host_if)) {
        const CommandResult add = ip({"netns", "add", name_});
        if (add.exit_code != 0) {
            error_ = "ip netns add failed: " + add.output;
            return;
        }
        created_ = true;
        // The namespace end takes the host interface's name plus "n".
        const std::string ns_if = host_if_ + "n";
        // Order matters: the peer must be created straight into the namespace before it gets an
        // address, and both ends must be up before traffic can flow.
        const std::vector<std::vector<std::string>> steps = {
            {"link", "add", host_if_, "type", "veth", "peer", "name", ns_if, "netns", name_},
            {"addr", "add", host_cidr, "dev", host_if_},
            {"link", "set", host_if_, "up"},
            {"-n", name_, "addr", "add", ns_cidr, "dev", ns_if},
            {"-n", name_, "link", "set", ns_if, "up"},
            {"-n", name_, "link", "set", "lo", "up"},
        };
        for (const auto& step : steps) {
            const CommandResult run = ip(step);
            if (run.exit_code != 0) {
                error_ = fmt::format("ip {} failed: {}", fmt::join(step, " "), run.output);
                return;
            }
        }
    }
    // Removes the namespace and the host interface only if the namespace was created; the link
    // removal covers the case where the namespace's deletion left the host end behind.
    ~TestNetns() {
        if (created_) {
            ip({"netns", "del", name_});
            ip({"link", "del", host_if_});  // normally gone with the namespace's end
        }
    }
    TestNetns(const TestNetns&) = delete;
    TestNetns& operator=(const TestNetns&) = delete;

    const std::string& error() const { return error_; }
    // Runs a command inside the namespace through ip netns exec, allowing it 30 s.
    CommandResult exec(std::vector<std::string> argv) const {
        argv.insert(argv.begin(), {"/usr/sbin/ip", "netns", "exec", name_});
        return run_command(std::move(argv), 30s);
    }

private:
    // Runs /usr/sbin/ip with the given arguments, allowing it 30 s.
    static CommandResult ip(std::vector<std::string> args) {
        args.insert(args.begin(), "/usr/sbin/ip");
        return run_command(std::move(args), 30s);
    }

    std::string name_;
    std::string host_if_;
    bool created_ = false;
    std::string error_;
};

TEST(PeersNetns, OutsideTheLanIsClosedBeforeTlsTheLanIsServed) {
    // Creating namespaces and interfaces needs root, so the test is skipped otherwise.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "network namespaces need root";
    }
    // The process id goes into every namespace and interface name, so parallel runs do not
    // collide.
    const int pid = static_cast<int>(::getpid());
    TestNetns outside(fmt::format("mirelo-t-{}", pid), fmt::format("mt{}o", pid), "100.64.0.1/24", "100.64.0.2/24");
    // A failure at the very first step means namespaces are unavailable here, which skips the
    // test; a failure at any later step fails it.
    if (outside.error().starts_with("ip netns add failed")) {
        GTEST_SKIP() << outside.error();
    }
    ASSERT_EQ(outside.error(), "");
    TestNetns lan(fmt::format("mirelo-t-{}-lan", pid), fmt::format("mt{}l", pid), "10.213.0.1/24", "10.213.0.2/24");
    ASSERT_EQ(lan.error(), "");

    Receiver receiver;
    // The exact log line expected for the outside peer, with its address; refusals counts every
    // line beginning with that prefix, whatever address it names.
    const std::string refused_line = "拒绝非局域网来的连接：100.64.0.2";
    const auto refusals = [&] { return receiver.count_log("拒绝非局域网来的连接："); };

    // bash's /dev/tcp opens a bare TCP connection and wc -c counts what the receiver sends before
    // closing it.
    const CommandResult raw = outside.exec(
        {"/bin/bash", "-c", fmt::format("exec 3<>/dev/tcp/100.64.0.1/{}; cat <&3 | wc -c", receiver.port())});
    EXPECT_EQ(raw.exit_code, 0) << raw.output;
    // Zero bytes means the peer was closed before the TLS handshake began.
    EXPECT_EQ(raw.output, "0\n") << "the receiver sent bytes to a peer outside the LAN";
    // The refusal is logged asynchronously, so the count is polled for up to 5 s.
    EXPECT_TRUE(mirelo::testing::eventually([&] { return refusals() == 1; }, 5s));
    const auto lines = receiver.log_lines();
    // The single refusal names the outside peer's address exactly once.
    EXPECT_EQ(std::ranges::count(lines, refused_line), 1) << fmt::format("{}", fmt::join(lines, "\n"));

    // A real TLS client from outside fails as well, and adds the second refusal.
    const CommandResult curl = outside.exec(
        {"/usr/bin/curl", "-sSk", "--max-time", "10", fmt::format("https://100.64.0.1:{}/mirelo/hello", receiver.port())});
    EXPECT_NE(curl.exit_code, 0) << curl.output;
    EXPECT_TRUE(mirelo::testing::eventually([&] { return refusals() == 2; }, 5s));

    // The LAN peer reaches the same receiver through the same kind of link and is served.
    const CommandResult served = lan.exec(
        {"/usr/bin/curl", "-sSk", "--max-time", "10", fmt::format("https://10.213.0.1:{}/mirelo/hello", receiver.port())});
    EXPECT_EQ(served.exit_code, 0) << served.output;
    EXPECT_NE(served.output.find(R"("service":"mirelo-pc")"), std::string::npos) << served.output;
    // No refusal was added for the LAN peer.
    EXPECT_EQ(refusals(), 2u);
}

// ---------------------------------------------------------------------------------------------
// Accepting while the process is out of descriptors.

TEST(PeersAcceptErrors, RepeatedAbout5TimesASecondThenTheWaitingClientIsServed) {
    // The descriptor limit is the whole process's, so the receiver runs in a child.
    const auto report = mirelo::testing::in_child([]() -> std::string {
        // The receiver and client are created before the limit is lowered, while descriptors are
        // still free.
        Receiver receiver;
        TlsClient client(receiver.port(), 15s);
        // The start's last clean-up runs on a runtime thread just after it returns. Under the
        // sanitizers, a type's first dynamic check needs a descriptor of its own (a pipe), so
        // that clean-up must be over before the descriptors run out.
        std::this_thread::sleep_for(300ms);
        // A failed accept raises and catches the error as an exception, whose first dynamic
        // check would come only at the limit: made here once, with descriptors to spare.
        try {
            throw boost::system::system_error(boost::asio::error::no_descriptors, "accept");
        } catch (const boost::system::system_error& error) {
            // A thrown error that lost its code or message would make the log check below
            // meaningless, so the child reports it instead of going on.
            if (error.code() != boost::asio::error::no_descriptors || std::string(error.what()).empty()) {
                return "the error did not carry its code";
            }
        }
        rlimit saved{};
        ::getrlimit(RLIMIT_NOFILE, &saved);
        // The lowest free descriptor becomes the limit: no new descriptor can be made.
        const int lowest_free = ::dup(0);
        ::close(lowest_free);
        rlimit tight = saved;
        // With the soft limit at the lowest free descriptor, every accept fails with no
        // descriptors while the client's connection waits in the listen queue.
        tight.rlim_cur = static_cast<rlim_t>(lowest_free);
        if (::setrlimit(RLIMIT_NOFILE, &tight) != 0) {
            return "setrlimit failed";
        }
        // Accept errors are counted from here, so only those during the tight second are included.
        const std::size_t before = receiver.count_log("接收口收连接出错：");
        // connect succeeds at the kernel level even though the receiver cannot accept it yet.
        const bool connected = client.connect();
        // One second at the limit; at about five retries a second this yields the 3 to 7 errors
        // checked in the parent.
        std::this_thread::sleep_for(1s);
        const std::size_t errors = receiver.count_log("接收口收连接出错：") - before;
        ::setrlimit(RLIMIT_NOFILE, &saved);
        if (!connected) {
            return "the client could not connect";
        }
        // The first accept-error line is kept so the parent can check that it carries the system's
        // message.
        std::string first_line;
        for (const auto& line : receiver.log_lines()) {
            if (line.starts_with("接收口收连接出错：")) {
                first_line = line;
                break;
            }
        }
        // Once the limit is restored the waiting connection must be accepted and handshaken; on
        // failure the handshake error takes the reply's place.
        const std::string handshake = client.handshake();
        if (!handshake.empty()) {
            return fmt::format("{}\n{}\n{}", errors, first_line, handshake);
        }
        client.send("GET /mirelo/hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        bool closed = false;
        return fmt::format("{}\n{}\n{}", errors, first_line, client.read_to_end(closed));
    });
    // The child's report is three parts separated by newlines: the error count, the first error
    // line and the reply or handshake error.
    ASSERT_TRUE(report.has_value()) << "the child did not finish";
    // Only the first two newlines split the report; the reply may hold newlines of its own.
    const auto first_break = report->find('\n');
    const auto second_break = report->find('\n', first_break + 1);
    ASSERT_NE(second_break, std::string::npos) << *report;
    const int errors = std::stoi(report->substr(0, first_break));
    const std::string first_line = report->substr(first_break + 1, second_break - first_break - 1);
    const std::string reply = report->substr(second_break + 1);
    RecordProperty("accept_errors_in_one_second", errors);
    // Between 3 and 7 errors in the second: the retries are paced, neither spinning nor stopping.
    EXPECT_GE(errors, 3) << *report;
    EXPECT_LE(errors, 7) << *report;
    EXPECT_NE(first_line.find("Too many open files"), std::string::npos) << first_line;
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;
    EXPECT_NE(reply.find(R"("service":"mirelo-pc")"), std::string::npos) << reply;
}

// At the process's descriptor limit (a child with a low limit of its own, soft and hard alike):
// each failed accept reaches the log, since the log writer needs no new descriptor, and the
// receiver serves again once connections close.

int open_descriptors() {
    // Counts open descriptors by asking fcntl about each number from 0 to 65535; it fails on any
    // number that is not open.
    int count = 0;
    for (int fd = 0; fd < 65536; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1) {
            ++count;
        }
    }
    return count;
}

int plain_connection(std::uint16_t port) {
    // A bare TCP connection to the loopback port, closed on exec; it returns -1 if the socket or
    // the connect fails.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        return fd;
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return -1;
}

// Fetches /mirelo/hello over TLS and returns the first 12 characters of the reply, or open()'s
// error text if setting up the connection failed.
std::string hello(std::uint16_t port) {
    TlsClient client(port, 5s);
    if (const std::string failed = client.open(); !failed.empty()) {
        return failed;
    }
    client.send("GET /mirelo/hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    bool closed = false;
    // 12 characters is exactly "HTTP/1.1 200", so the status line alone decides.
    return client.read_to_end(closed).substr(0, 12);
}

// The receiver runs in a forked child under the low limit; two pipes carry the port to the parent,
// and the end of the parent's write side tells the child to stop.
TEST(DescriptorLimit, AcceptFailuresReachTheLogAndServiceComesBack) {
    TempDir dir;
    const auto logs = dir / "logs";
    int to_child[2];
    int from_child[2];
    ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(from_child, O_CLOEXEC), 0);
    // Each side closes the pipe ends it does not use, so each read sees end of file when the other
    // side goes away.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(to_child[1]);
        ::close(from_child[0]);
        // Room for the receiver itself and a few dozen connections; soft and hard alike, so that
        // the start's raise changes nothing.
        const rlim_t limit = static_cast<rlim_t>(open_descriptors() + 64);
        const rlimit low{limit, limit};
        // The port stays 0 if setrlimit fails or the receiver throws while starting, and the
        // parent treats 0 as a failed start.
        std::uint16_t port = 0;
        if (::setrlimit(RLIMIT_NOFILE, &low) == 0) {
            try {
                Receiver receiver(std::nullopt, logs);
                port = receiver.port();
                // The receiver starts with its log in the test's own folder, which the parent
                // reads to find the accept-error line.
                [[maybe_unused]] const ssize_t put = ::write(from_child[1], &port, sizeof port);
                char until_closed = 0;
                // Blocks until the parent closes to_child[1]; the read then returns 0 and the
                // receiver goes out of scope.
                [[maybe_unused]] const ssize_t got = ::read(to_child[0], &until_closed, 1);
            } catch (...) {
            }
        }
        // Without this write the parent would wait on the pipe until the child exited.
        if (port == 0) {
            [[maybe_unused]] const ssize_t put = ::write(from_child[1], &port, sizeof port);
        }
        // _Exit skips the forked copy of the test runner's exit handlers and cleanup.
        std::_Exit(0);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    std::uint16_t port = 0;
    // A short read or a zero port both count as a failed start.
    const bool told = ::read(from_child[0], &port, sizeof port) == sizeof port;
    ::close(from_child[0]);
    // Closing the write end releases the child's blocking read; waitpid then reaps it.
    const auto end_child = [&] {
        ::close(to_child[1]);
        int status = 0;
        ::waitpid(pid, &status, 0);
    };
    if (!told || port == 0) {
        end_child();
        FAIL() << "the receiver did not start under the low limit";
    }

    // Under the sanitizers a type's first dynamic check needs a descriptor of its own (a pipe):
    // the paths that run at the limit (a request, a handshake that meets the peer's close) run
    // once before it.
    ASSERT_EQ(hello(port), "HTTP/1.1 200");
    ::close(plain_connection(port));
    // Gives the clean-up of those first connections time to finish before the descriptors are used
    // up.
    std::this_thread::sleep_for(300ms);

    // Connections that never start TLS hold a descriptor each for the receiver's 10 s handshake
    // bound; more of them than the limit leaves room for.
    std::vector<int> held;
    // 150 connections against the 64 spare descriptors: the rest wait in the listen queue and
    // their accepts fail.
    for (int i = 0; i < 150; ++i) {
        if (const int fd = plain_connection(port); fd >= 0) {
            held.push_back(fd);
        }
    }
    const std::string line = "接收口收连接出错：Too many open files";
    bool logged = false;
    // Polls the log file every 100 ms for up to 8 s; the file may not exist yet at first.
    for (const auto until = Clock::now() + 8s; !logged && Clock::now() < until;) {
        std::this_thread::sleep_for(100ms);
        const auto lines = std::filesystem::exists(logs / "mirelo.log")
                               ? mirelo::testing::read_lines(logs / "mirelo.log")
                               : std::vector<std::string>{};
        // Each log line ends with a blank and then the message, whatever comes before them on the
        // line.
        logged = std::ranges::any_of(lines, [&](const std::string& l) { return l.ends_with(" " + line); });
    }
    EXPECT_TRUE(logged) << "no line \"" << line << "\" in the log";
    for (const int fd : held) {
        ::close(fd);
    }

    // Once the held connections are closed, retries every 200 ms for up to 10 s until a full 200
    // comes back.
    std::string answer;
    for (const auto until = Clock::now() + 10s; answer != "HTTP/1.1 200" && Clock::now() < until;) {
        std::this_thread::sleep_for(200ms);
        answer = hello(port);
    }
    EXPECT_EQ(answer, "HTTP/1.1 200") << mirelo::testing::read_text(logs / "mirelo.log");
    end_child();
}

// Runs in a child so that changing the descriptor limit leaves the test process untouched.
TEST(DescriptorLimit, TheStartRaisesTheSoftLimitToTheHardOne) {
    const auto outcome = mirelo::testing::in_child([] {
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        // Below 64 the halved soft limit would be too small to tell anything apart.
        if (limit.rlim_max < 64) {
            return std::string("hard limit too low to try");
        }
        // The soft limit is set to half the hard one, so that the raise has something to do.
        limit.rlim_cur = limit.rlim_max / 2;
        ::setrlimit(RLIMIT_NOFILE, &limit);
        // After the call the soft limit must equal the hard one; otherwise the child reports both
        // numbers.
        raise_descriptor_limit();
        rlimit raised{};
        ::getrlimit(RLIMIT_NOFILE, &raised);
        return raised.rlim_cur == raised.rlim_max ? std::string()
                                                   : fmt::format("soft {} hard {}", raised.rlim_cur, raised.rlim_max);
    });
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, "");
}

}  // namespace
}  // namespace mirelo::edge::testing
