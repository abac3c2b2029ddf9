/*
 * Tests HttpClient against a Python threading HTTP server that runs as a child process: a plain
 * server shared by the suite, and a TLS one signed by a CA the suite makes with openssl. The suite
 * set-up creates one temporary folder, a 1 MiB random file and the servers once, and every test
 * builds clients through make_client. Each test runs send or stream tasks through start and run on
 * its own Runtime, waiting on a future. EitherDriver runs each of its tests twice: with transfers
 * driven on the client's own thread, and on the callers' loop, awaited on the runtime's connection
 * executor.
 */
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/http_client.hpp"
#include "common/runtime.hpp"
#include "support/files.hpp"
#include "support/loopback_port.hpp"
#include "support/process.hpp"
#include "support/process_table.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mirelo {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::TempDir;
using testing::write_text;

// The peer: Python's threading HTTP server with the few behaviours the client must cope with.
// With a certificate and key it speaks TLS.
constexpr std::string_view server_script = R"PY(
import json, socket, ssl, sys, time
from http.server import ThreadingHTTPServer, BaseHTTPRequestHandler
from urllib.parse import urlsplit, parse_qs

FILE = open(sys.argv[1], 'rb').read()

class Handler(BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'

    def log_message(self, *args):
        pass

    def reply(self, status, body=b'', headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def handle_any(self):
        url = urlsplit(self.path)
        query = parse_qs(url.query)
        path = url.path
        length = int(self.headers.get('Content-Length') or 0)
        body = self.rfile.read(length) if length else b''
        if path == '/echo' or path.startswith('/echo/'):
            out = json.dumps({'method': self.command, 'target': self.path,
                              'headers': [[k, v] for k, v in self.headers.items()],
                              'body': body.decode('latin-1')}).encode()
            self.reply(200, out, [('Content-Type', 'application/json'), ('X-Reply-B', '2'), ('x-reply-a', '1')])
        elif path.startswith('/status/'):
            code = int(path.split('/')[2])
            self.reply(code, b'status %d' % code)
        elif path == '/redirect':
            self.reply(302, b'moved', [('Location', query['to'][0]), ('X-Hop', 'redirect')])
        elif path == '/slow':
            chunks = int(query['chunks'][0])
            delay = float(query['delay'][0])
            self.send_response(200)
            self.send_header('Content-Length', str(chunks))
            self.end_headers()
            for _ in range(chunks):
                self.wfile.write(b'x')
                self.wfile.flush()
                time.sleep(delay)
        elif path in ('/file', '/file-whole'):
            start = 0
            wanted = self.headers.get('Range')
            if path == '/file' and wanted and wanted.startswith('bytes=') and wanted.endswith('-'):
                start = int(wanted[6:-1])
            if 0 < start < len(FILE):
                self.reply(206, FILE[start:], [('Content-Range', 'bytes %d-%d/%d' % (start, len(FILE) - 1, len(FILE)))])
            else:
                self.reply(200, FILE)
        elif path == '/truncated':
            self.send_response(200)
            self.send_header('Content-Length', '1000')
            self.end_headers()
            self.wfile.write(b'y' * 100)
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
        else:
            self.reply(404, b'no such path')

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = handle_any

class Server(ThreadingHTTPServer):
    request_queue_size = 128
    daemon_threads = True

server = Server(('127.0.0.1', 0), Handler)
if len(sys.argv) > 3:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[2], sys.argv[3])
    server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
)PY";

// Reads the whole file as bytes. A file that does not exist yet yields an empty string, which the
// start-up poll relies on.
std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A test server child process; the port is the first line it prints.
class TestServer {
public:
    // Writes the script only if the folder does not have it yet, so the TLS server reuses the
    // plain server's copy. The child's output goes to name.out, and the constructor waits until
    // that file holds a full line.
    TestServer(const TempDir& dir, std::string_view name, std::vector<std::string> args) {
        const auto script = dir / "server.py";
        if (!std::filesystem::exists(script)) {
            write_text(script, server_script);
        }
        const auto output = dir / (std::string(name) + ".out");
        // The extra arguments are the served file and optionally a certificate and key. With both
        // present the script's argv holds more than three entries and it wraps its socket in TLS.
        std::vector<std::string> argv{"/usr/bin/python3", script.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        child_ = std::make_unique<ChildProcess>(argv, testing::EnvChanges{}, output);
        testing::eventually([&] { return read_text(output).find('\n') != std::string::npos; });
        const std::string text = read_text(output);
        // atoi gives 0 for output that does not start with a number, such as a Python traceback,
        // so that case throws with the text attached.
        port_ = std::atoi(text.c_str());
        if (port_ <= 0) {
            throw std::runtime_error("the test server did not start: " + text);
        }
    }
    // SIGKILL, because serve_forever never returns by itself.
    ~TestServer() { child_->stop(SIGKILL); }

    int port() const { return port_; }

private:
    std::unique_ptr<ChildProcess> child_;
    int port_ = 0;
};

// A port on 127.0.0.1 that refuses connections: bound (so nobody else takes it) but not listening.
class ClosedPort {
public:
    // Binding to port 0 lets the kernel choose the port, and getsockname reads back which one it
    // chose. A connection to a TCP port that is bound but not listening is refused at once.
    ClosedPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~ClosedPort() { ::close(fd_); }
    int port() const { return port_; }

private:
    int fd_;
    int port_ = 0;
};

// The fixed seed 7 makes every run serve the same 1 << 20 = 1048576 bytes, spread over all 256
// byte values.
std::string make_file_content() {
    std::mt19937 random(7);
    std::string content(1 << 20, '\0');
    for (auto& c : content) {
        c = static_cast<char>(random() & 0xFF);
    }
    return content;
}

class HttpClientTest : public ::testing::Test {
protected:
    // Raw static pointers keep the folder, the content and the server alive from the first test of
    // the suite to the last. Tear-down deletes them in the opposite order, so the server is killed
    // before its folder goes away.
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        file_content_ = new std::string(make_file_content());
        write_text(*dir_ / "file.bin", *file_content_);
        server_ = new TestServer(*dir_, "plain", {(*dir_ / "file.bin").string()});
    }
    static void TearDownTestSuite() {
        delete server_;
        delete file_content_;
        delete dir_;
    }

    static std::string url(std::string_view path) {
        return fmt::format("http://127.0.0.1:{}{}", server_->port(), path);
    }

    std::shared_ptr<HttpClient> make_client(HttpClientOptions options = {}) {
        // The client runs on the callers' loop if either the options or the fixture's flag ask for
        // it, so a test can request it either way.
        options.on_caller_loop = options.on_caller_loop || on_loop_;
        auto client = HttpClient::create(std::move(options));
        // A failed creation records the error and returns nullptr.
        EXPECT_TRUE(client.has_value()) << client.error();
        return client ? *client : nullptr;
    }

    std::future<Result<HttpResponse>> start(Task<Result<HttpResponse>> task) {
        // A client on its callers' loops is awaited where the receiver awaits it: on a loop of
        // one thread.
        const auto executor = on_loop_ ? runtime_.connection_executor() : runtime_.executor();
        return asio::co_spawn(executor, std::move(task), asio::use_future);
    }

    Result<HttpResponse> run(Task<Result<HttpResponse>> task) {
        auto future = start(std::move(task));
        // Each request gets 30 s. After that the failure is recorded and the process aborts,
        // because there is no result to return for a request still running.
        if (future.wait_for(30s) != std::future_status::ready) {
            ADD_FAILURE() << "the request never completed";
            std::abort();
        }
        return future.get();
    }

    static inline TempDir* dir_ = nullptr;
    static inline std::string* file_content_ = nullptr;
    static inline TestServer* server_ = nullptr;
    Runtime runtime_{2, 1};
    // Read by both make_client and start, so it must be set before either is called.
    bool on_loop_ = false;
};

// The same behaviour whichever way the client drives its transfers: on a thread of its own,
// or on the event loop of each awaiting task.
class EitherDriver : public HttpClientTest, public ::testing::WithParamInterface<bool> {
protected:
    // SetUp runs before the test body, so the flag is in place before the first make_client.
    void SetUp() override { on_loop_ = GetParam(); }
};

// The name generator replaces the default 0 and 1 suffixes of the two instantiations with readable
// ones.
INSTANTIATE_TEST_SUITE_P(HttpClient, EitherDriver, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& driver) {
                             return driver.param ? "OnCallersLoop" : "OnOwnThread";
                         });

// Returns the first field whose name matches exactly, case included, or nullopt when none does.
std::optional<std::string> header(const Headers& headers, std::string_view name) {
    for (const auto& [n, v] : headers) {
        if (n == name) {
            return v;
        }
    }
    return std::nullopt;
}

TEST_P(EitherDriver, RequestsArriveExactlyAsGivenAndEveryStatusIsAResponse) {
    // A lower-case name, an empty value and an order that is not alphabetical test that the fields
    // go out as given, each one unchanged.
    const Headers custom{{"X-Zeta", "last-alphabetically"}, {"authorization", "Bearer t0k"}, {"X-Empty", ""}};
    struct Case {
        std::string name;
        HttpRequest request;
        long status;
        // For /echo: the method and target the server saw; otherwise the body.
        std::string method_or_body;
        std::string target;
    };
    // The POST body has a NUL at index 6 and is 9 bytes long, so it is built with an explicit
    // length. %3F in the redirect query decodes to '?', so the server's Location is /echo?hop.
    // Status 600 shows that any status counts as a response, not as an error.
    const std::vector<Case> cases = {
        {"get with headers", {.url = url("/echo?a=1&b=%20"), .headers = custom}, 200, "GET", "/echo?a=1&b=%20"},
        {"post with body",
         {.method = "POST", .url = url("/echo"), .headers = custom, .body = std::string("{\"x\":\0 1}", 9)},
         200, "POST", "/echo"},
        {"put with a large body", {.method = "PUT", .url = url("/echo"), .headers = custom, .body = std::string(300000, 'p')},
         200, "PUT", "/echo"},
        {"post without body", {.method = "POST", .url = url("/echo"), .headers = custom}, 200, "POST", "/echo"},
        {"redirect followed", {.url = url("/redirect?to=/echo%3Fhop"), .headers = custom}, 200, "GET", "/echo?hop"},
        {"not found", {.url = url("/status/404")}, 404, "status 404", ""},
        {"server error", {.url = url("/status/503")}, 503, "status 503", ""},
        {"unusual status", {.url = url("/status/600")}, 600, "status 600", ""},
        {"redirect not followed", {.url = url("/redirect?to=/echo"), .follow_redirects = false}, 302, "moved", ""},
    };
    auto client = make_client();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto response = run(client->send(c.request));
        ASSERT_TRUE(response.has_value()) << response.error();
        EXPECT_EQ(response->status, c.status);
        // The /status and unfollowed /redirect cases have no echo to parse, so only their bodies
        // are compared.
        if (c.target.empty()) {
            EXPECT_EQ(response->body, c.method_or_body);
            continue;
        }
        // X-Hop comes only on the 302, so finding it here would mean the redirect's fields were
        // merged into the final answer.
        EXPECT_EQ(header(response->headers, "X-Hop"), std::nullopt) << "a redirect's fields leaked into the answer";
        // The server's fields come back in its order and its spelling.
        Headers tail(response->headers.end() - 3, response->headers.end());
        // The script's reply sends Content-Type, X-Reply-B and x-reply-a and then adds
        // Content-Length itself, so Content-Length is the last field.
        EXPECT_EQ(tail, (Headers{{"X-Reply-B", "2"}, {"x-reply-a", "1"},
                                 {"Content-Length", std::to_string(response->body.size())}}));

        const auto seen = nlohmann::json::parse(response->body);
        EXPECT_EQ(seen["method"], c.method_or_body);
        EXPECT_EQ(seen["target"], c.target);
        // The script decodes the body as latin-1, one character per byte. For these bodies, made
        // of ASCII and a NUL, that gives back exactly the bytes that were sent.
        EXPECT_EQ(seen["body"].get<std::string>(), c.request.body);
        Headers arrived;
        std::optional<std::string> content_length;
        // Host is taken out because the transport adds it, and Content-Length is checked
        // separately because whether it appears depends on the method.
        for (const auto& field : seen["headers"]) {
            const auto name = field[0].get<std::string>();
            if (name == "Content-Length") {
                content_length = field[1].get<std::string>();
            } else if (name != "Host") {
                arrived.emplace_back(name, field[1].get<std::string>());
            }
        }
        // Nothing of curl's own (Accept, a form Content-Type, Expect, User-Agent) was added.
        EXPECT_EQ(arrived, c.request.headers);
        // A GET has no Content-Length at all, while a POST without a body must still announce 0.
        if (c.request.method == "GET") {
            EXPECT_EQ(content_length, std::nullopt);
        } else {
            EXPECT_EQ(content_length, std::to_string(c.request.body.size()));
        }
    }
}

TEST_P(EitherDriver, TheClientsUserAgentGoesWithEveryRequestUnlessOneIsGiven) {
    // A client-wide agent is sent by default. agent_of collects every User-Agent field, so a
    // request's own agent must replace the default, not add a second field.
    auto client = make_client({.user_agent = "mirelo/0.3"});
    const auto plain = run(client->send({.url = url("/echo")}));
    const auto own = run(client->send({.url = url("/echo"), .headers = {{"User-Agent", "phone/1"}}}));
    ASSERT_TRUE(plain && own);
    const auto agent_of = [](const HttpResponse& response) {
        std::vector<std::string> agents;
        const auto seen = nlohmann::json::parse(response.body);
        for (const auto& field : seen["headers"]) {
            if (field[0] == "User-Agent") {
                agents.push_back(field[1]);
            }
        }
        return agents;
    };
    EXPECT_EQ(agent_of(*plain), std::vector<std::string>{"mirelo/0.3"});
    EXPECT_EQ(agent_of(*own), std::vector<std::string>{"phone/1"});
}

TEST_P(EitherDriver, TransportFailuresAreErrorsInCurlsOwnWords) {
    const ClosedPort closed;
    struct Case {
        std::string name;
        HttpRequest request;
        std::string expected_start;
    };
    // The slow body takes 20 × 0.2 s = 4 s against a 500 ms limit. The stalled one sends one byte
    // every 0.5 s, 2 bytes/s, below the limit of 100 bytes/s held for 1 s. /truncated announces
    // 1000 bytes and sends 100 before closing.
    const std::vector<Case> cases = {
        {"whole-exchange timeout on a slow body", {.url = url("/slow?chunks=20&delay=0.2"), .timeout = 500ms},
         "Timeout was reached"},
        {"stalled body", {.url = url("/slow?chunks=20&delay=0.5"), .low_speed_limit = 100, .low_speed_time = 1s},
         "Timeout was reached"},
        {"closed port", {.url = fmt::format("http://127.0.0.1:{}/", closed.port())}, "Couldn't connect to server"},
        {"body shorter than announced", {.url = url("/truncated")}, "Transferred a partial file"},
        {"a scheme the client does not speak", {.url = "ftp://127.0.0.1/x"}, "Unsupported protocol"},
    };
    auto client = make_client();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto started = std::chrono::steady_clock::now();
        const auto response = run(client->send(c.request));
        ASSERT_FALSE(response.has_value()) << "status " << response->status;
        // Only the start of curl's message is fixed, because curl may add details after it.
        EXPECT_TRUE(response.error().starts_with(c.expected_start)) << response.error();
        // Each failure must come well within 5 s. The slow bodies would take 4 s and 10 s if their
        // limits were not enforced.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    }
}

// The completion must come back to the awaiting task's executor, never stay on the client's
// thread: with one runtime worker, the thread before and after the wait is the same.
Task<std::pair<std::thread::id, std::thread::id>> threads_around_send(std::shared_ptr<HttpClient> client, std::string target) {
    const auto before = std::this_thread::get_id();
    // A named request: g++ 12 mishandles a braced temporary argument inside co_await.
    HttpRequest request{.url = std::move(target)};
    const auto response = co_await client->send(std::move(request));
    EXPECT_TRUE(response.has_value());
    co_return std::pair{before, std::this_thread::get_id()};
}

TEST_P(EitherDriver, TheAwaitingTaskResumesOnItsOwnExecutor) {
    // By the comment above, a runtime with one worker, so any resumption on its executor happens
    // on the same thread as the start.
    Runtime single(1, 1);
    auto client = make_client();
    auto future = asio::co_spawn(single.executor(), threads_around_send(client, url("/echo")), asio::use_future);
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    const auto [before, after] = future.get();
    // Equal ids show that the task came back to its own worker and was not resumed on the client's
    // thread.
    EXPECT_EQ(before, after);
}

TEST_P(EitherDriver, AnEnvironmentProxyIsIgnoredUnlessAskedFor) {
    const ClosedPort dead_proxy;
    const auto proxy = fmt::format("http://127.0.0.1:{}", dead_proxy.port());
    const testing::ScopedEnv lower("http_proxy", proxy);
    const testing::ScopedEnv upper("HTTP_PROXY", proxy);
    const testing::ScopedEnv no_proxy("no_proxy", std::nullopt);
    const testing::ScopedEnv no_proxy_upper("NO_PROXY", std::nullopt);

    // With use_proxy false the request goes straight to the test server.
    const auto direct = run(make_client({.use_proxy = false})->send({.url = url("/echo")}));
    ASSERT_TRUE(direct.has_value()) << direct.error();
    EXPECT_EQ(direct->status, 200);

    // The same environment with proxies allowed does reach the dead proxy.
    const auto proxied = run(make_client({.use_proxy = true})->send({.url = url("/echo")}));
    ASSERT_FALSE(proxied.has_value());
    EXPECT_TRUE(proxied.error().starts_with("Couldn't connect to server")) << proxied.error();
}

// Nothing the client opens may outlive an exec of the program (the restart after an update):
// not its wake-up socket pair, nor the connection it keeps for the next request.
TEST_P(EitherDriver, EveryDescriptorTheClientOpensIsCloseOnExec) {
    // Counts descriptors whose target begins with "socket:", the form Linux gives a socket's link
    // under /proc.
    const auto sockets = [] {
        return std::ranges::count_if(testing::descriptor_targets(::getpid()),
                                     [](const std::string& target) { return target.starts_with("socket:"); });
    };
    // The baseline is taken before the client exists, so descriptors opened by the test harness
    // are left out of the comparison.
    const auto before = testing::descriptors_without_close_on_exec(::getpid());
    const auto sockets_before = sockets();
    auto client = make_client();
    const auto response = run(client->send({.url = url("/echo")}));
    ASSERT_TRUE(response.has_value()) << response.error();
    // The connection stays open for the next request, so the check below sees it.
    ASSERT_GT(sockets(), sockets_before);
    // An unchanged set of descriptors without close-on-exec means every descriptor the client
    // opened, including the kept connection, has the flag set.
    EXPECT_EQ(testing::descriptors_without_close_on_exec(::getpid()), before);
}

TEST_P(EitherDriver, ManyConcurrentRequestsAllComplete) {
    auto client = make_client();
    std::vector<std::future<Result<HttpResponse>>> futures;
    // All 50 requests are started before any is awaited, so they are in flight together. Each one
    // carries its index in both the query and the body, so every reply can be matched to its
    // request.
    for (int i = 0; i < 50; ++i) {
        futures.push_back(start(client->send(
            {.method = "POST", .url = url(fmt::format("/echo?n={}", i)), .body = std::to_string(i)})));
    }
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(futures[static_cast<size_t>(i)].wait_for(30s), std::future_status::ready) << i;
        const auto response = futures[static_cast<size_t>(i)].get();
        ASSERT_TRUE(response.has_value()) << response.error();
        const auto seen = nlohmann::json::parse(response->body);
        EXPECT_EQ(seen["target"], fmt::format("/echo?n={}", i));
        EXPECT_EQ(seen["body"], std::to_string(i));
    }
}

TEST_P(EitherDriver, APathAsIsKeepsItsDotSegmentsOtherwiseCurlSquashesThem) {
    // The target has ".." and "." segments, an encoded %2F that is not a path separator, and a
    // query holding "/../", which no normalisation may touch.
    const std::string target = "/echo/a/../b/./c%2F..%2F?q=/../";
    struct Case {
        bool path_as_is;
        std::string seen;
    };
    // As is first: a handle that goes back to the pool must not keep the option.
    const std::vector<Case> cases = {
        {true, target},
        {false, "/echo/b/c%2F..%2F?q=/../"},
    };
    // One client serves both cases, so the second request can reuse the handle of the first.
    auto client = make_client();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path_as_is);
        HttpRequest request{.url = url(target), .path_as_is = c.path_as_is};
        const auto response = run(client->send(std::move(request)));
        ASSERT_TRUE(response.has_value()) << response.error();
        ASSERT_EQ(response->status, 200) << response->body;
        // Squashed, /echo/a/../b/./ becomes /echo/b/, while c%2F..%2F and the query stay as they
        // were.
        EXPECT_EQ(nlohmann::json::parse(response->body)["target"], c.seen);
    }
}

// A connection's check sees the peer of every new connection before it connects and again
// before anything is sent on it: a refused peer is not even connected to, and the request ends
// with its own text; a connection kept for the next request is not asked about again.
TEST_P(EitherDriver, AConnectionsCheckComesBeforeTheConnectionAndItsFirstByte) {
    auto client = make_client();
    std::vector<std::pair<std::string, long>> asked;
    // Builds a check that records every address and port it is asked about and answers with the
    // given verdict.
    const auto check = [&asked](bool verdict) {
        return [&asked, verdict](std::string_view address, long port) {
            asked.emplace_back(std::string(address), port);
            return verdict;
        };
    };

    // A listener of the test's own stands for a program the check refuses.
    const int listener = testing::listen_on_loopback(0);
    // A negative result means the listener could not be made.
    ASSERT_GE(listener, 0);
    const long refused_port = testing::bound_port(listener);
    // The request carries an authorization field and a body, so a connection to the refused peer
    // would have had something to send.
    HttpRequest refused{.method = "POST",
                        .url = fmt::format("http://127.0.0.1:{}/v1/models", refused_port),
                        .headers = {{"Authorization", "Bearer secret"}},
                        .body = "the phone's audio",
                        .check_connection = check(false)};
    const auto outcome = run(client->send(std::move(refused)));
    ASSERT_FALSE(outcome.has_value());
    // The whole error text must be the client's fixed text for a refused connection, not a
    // transport message.
    EXPECT_EQ(outcome.error(), HttpClient::refused_connection_text);
    // Asked exactly once, before connecting. Because the check refused, there was no second
    // question after connecting.
    EXPECT_EQ(asked, (std::vector<std::pair<std::string, long>>{{"127.0.0.1", refused_port}}));
    EXPECT_EQ(testing::connections_taken(listener), 0) << "the refused peer was connected to";
    ::close(listener);

    // Passed: both requests arrive, one after the other from one task (so on one loop), over
    // one connection asked about once.
    asked.clear();
    std::vector<std::string> targets;
    // The coroutine captures by reference, which holds because run waits for it to finish before
    // anything captured goes out of scope.
    auto both = [&]() -> Task<Result<HttpResponse>> {
        Result<HttpResponse> last;
        for (int i = 0; i < 2; ++i) {
            HttpRequest request{.url = url(fmt::format("/echo?n={}", i)), .check_connection = check(true)};
            last = co_await client->send(std::move(request));
            if (!last) {
                co_return last;
            }
            targets.push_back(nlohmann::json::parse(last->body)["target"]);
        }
        co_return last;
    };
    const auto response = run(both());
    ASSERT_TRUE(response.has_value()) << response.error();
    EXPECT_EQ(targets, (std::vector<std::string>{"/echo?n=0", "/echo?n=1"}));
    // Before connecting and once connected, for the one connection both requests took.
    ASSERT_EQ(asked.size(), 2U);
    // The same address and port both times: the two questions concerned the one connection that
    // both requests used.
    EXPECT_EQ(asked[0], asked[1]);
    EXPECT_EQ(asked[0].first, "127.0.0.1");
}

TEST_F(HttpClientTest, DestroyingTheClientFailsARequestInFlight) {
    auto client = make_client();
    // The body takes about 100 × 0.1 s = 10 s, so the transfer is still running when the client is
    // reset.
    auto future = start(client->send({.url = url("/slow?chunks=100&delay=0.1")}));
    // Let it get under way, then drop the only reference.
    std::this_thread::sleep_for(300ms);
    // The request is still pending after 300 ms, so the reset really lands in the middle of the
    // transfer.
    ASSERT_EQ(future.wait_for(0s), std::future_status::timeout);
    const auto destroyed_at = std::chrono::steady_clock::now();
    client.reset();
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    // The request must fail within 3 s of the reset, long before the 10 s body would have ended.
    EXPECT_LT(std::chrono::steady_clock::now() - destroyed_at, 3s);
    const auto response = future.get();
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error(), HttpClient::shut_down_text);
}

TEST_F(HttpClientTest, OnTheCallersLoopARequestUnderWayOutlivesItsClient) {
    // Set before make_client and start, so the client runs on the callers' loop and the task runs
    // on the connection executor.
    on_loop_ = true;
    auto client = make_client();
    // The body lasts about 5 × 0.1 s = 0.5 s. The reset at 150 ms falls in the middle, yet the
    // request must still finish with 200.
    auto future = start(client->send({.url = url("/slow?chunks=5&delay=0.1")}));
    std::this_thread::sleep_for(150ms);
    client.reset();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    const auto response = future.get();
    ASSERT_TRUE(response.has_value()) << response.error();
    EXPECT_EQ(response->status, 200);
}

TEST_F(HttpClientTest, ATaskMadeBeforeTheClientWentAwayFailsInsteadOfDangling) {
    auto client = make_client();
    // The task is spawned only after the client is gone, and it must still give shut_down_text
    // rather than touch the destroyed client.
    auto task = client->send({.url = url("/echo")});
    client.reset();
    const auto response = run(std::move(task));
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error(), HttpClient::shut_down_text);
}

// Streaming: what a download does with the body, chunk by chunk.
struct Received {
    // Status passed to the head callback.
    long head_status = 0;
    // Fields passed to the head callback.
    Headers head;
    // All chunks appended in the order they arrived.
    std::string body;
    // Number of chunk callbacks.
    int chunks = 0;
    // Number of head callbacks; exactly one is expected.
    int heads = 0;
};

TEST_P(EitherDriver, StreamedChunksMakeUpTheBodyAndRangesResume) {
    const std::string& file = *file_content_;
    struct Case {
        std::string name;
        std::string path;
        std::string range;
        long status;
        size_t from;
        std::optional<std::string> content_range;
    };
    // The resumed case expects 206 and Content-Range bytes 123457-1048575/1048576. The script
    // answers 206 only when 0 < start < size, so "bytes=0-" gets a plain 200, and /file-whole
    // ignores Range altogether.
    const std::vector<Case> cases = {
        {"whole file", "/file", "", 200, 0, std::nullopt},
        {"resumed from the middle", "/file", "bytes=123457-", 206, 123457,
         fmt::format("bytes 123457-{}/{}", file.size() - 1, file.size())},
        {"server ignoring the range", "/file-whole", "bytes=123457-", 200, 0, std::nullopt},
        {"range from the start", "/file", "bytes=0-", 200, 0, std::nullopt},
    };
    auto client = make_client();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Received got;
        HttpRequest request{.url = url(c.path)};
        if (!c.range.empty()) {
            request.headers.emplace_back("Range", c.range);
        }
        const auto response = run(client->stream(
            request,
            [&](long status, const Headers& headers) {
                ++got.heads;
                got.head_status = status;
                got.head = headers;
                return true;
            },
            [&](std::span<const char> chunk) {
                // The head must come before any chunk.
                EXPECT_EQ(got.heads, 1) << "a chunk before the head";
                ++got.chunks;
                got.body.append(chunk.data(), chunk.size());
                return true;
            }));
        ASSERT_TRUE(response.has_value()) << response.error();
        EXPECT_EQ(response->status, c.status);
        EXPECT_EQ(got.head_status, c.status);
        EXPECT_EQ(response->headers, got.head);
        // A streamed body goes only to the receiver, never into the response.
        EXPECT_TRUE(response->body.empty());
        EXPECT_EQ(header(got.head, "Content-Range"), c.content_range);
        // A 1 MiB body, or the roughly 900 KiB tail of one, must arrive in more than one piece.
        EXPECT_GT(got.chunks, 1);
        EXPECT_TRUE(got.body == file.substr(c.from)) << got.body.size() << " bytes instead of " << file.size() - c.from;
    }
}

TEST_P(EitherDriver, AStreamWithAnEmptyBodyStillShowsItsHead) {
    auto client = make_client();
    Received got;
    // A 204 has no body under HTTP, so the head must still be reported even though no chunk ever
    // arrives.
    const auto response = run(client->stream(
        {.method = "DELETE", .url = url("/status/204")},
        [&](long status, const Headers&) {
            ++got.heads;
            got.head_status = status;
            return true;
        },
        [&](std::span<const char>) {
            ++got.chunks;
            return true;
        }));
    ASSERT_TRUE(response.has_value()) << response.error();
    EXPECT_EQ(response->status, 204);
    EXPECT_EQ(got.heads, 1);
    EXPECT_EQ(got.head_status, 204);
    EXPECT_EQ(got.chunks, 0);
}

TEST_P(EitherDriver, TheReceiverCanStopAStream) {
    struct Case {
        std::string name;
        bool accept_head;
        int chunks_accepted;
        int chunks_expected;
    };
    // The chunk callback counts a call before it answers, so the call that refuses is counted too:
    // with 2 chunks accepted, the third call refuses and the count is 3. A refused head means no
    // chunk is delivered at all.
    const std::vector<Case> cases = {
        {"refused head", false, 0, 0},
        {"refused first chunk", true, 0, 1},
        {"refused third chunk", true, 2, 3},
    };
    auto client = make_client();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int chunks = 0;
        const auto response = run(client->stream(
            {.url = url("/file")}, [&](long, const Headers&) { return c.accept_head; },
            [&](std::span<const char>) { return ++chunks <= c.chunks_accepted; }));
        ASSERT_FALSE(response.has_value());
        // Every refusal ends the stream with the client's fixed abort text.
        EXPECT_EQ(response.error(), HttpClient::aborted_text);
        EXPECT_EQ(chunks, c.chunks_expected);
    }
    // The client is still good for the next request.
    const auto after = run(client->send({.url = url("/status/200")}));
    // The stream aborted just before must not leave the client unable to send.
    ASSERT_TRUE(after.has_value()) << after.error();
    EXPECT_EQ(after->status, 200);
}

// https against a server whose certificate comes from a CA of the test's own.
class HttpsClientTest : public HttpClientTest {
protected:
    // Makes a CA, a server key and request, and a certificate signed by that CA, then starts the
    // TLS server on the shared file. The certificates are valid for 2 days, which covers any run
    // of the suite.
    static void SetUpTestSuite() {
        HttpClientTest::SetUpTestSuite();
        const auto& dir = *dir_;
        const auto openssl = [&](std::vector<std::string> args) {
            args.insert(args.begin(), "/usr/bin/openssl");
            ChildProcess child(args, {}, dir / "openssl.out");
            // A failed openssl step records a failure together with its output.
            ASSERT_EQ(child.wait_for(30s), 0) << read_text(dir / "openssl.out");
        };
        const auto path = [&](const char* name) { return (dir / name).string(); };
        write_text(dir / "server.ext", "subjectAltName=IP:127.0.0.1\n");
        openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
                 "-subj", "/CN=mirelo test CA", "-keyout", path("ca.key"), "-out", path("ca.pem")});
        openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj",
                 "/CN=127.0.0.1", "-keyout", path("server.key"), "-out", path("server.csr")});
        openssl({"x509", "-req", "-in", path("server.csr"), "-CA", path("ca.pem"), "-CAkey", path("ca.key"),
                 "-CAcreateserial", "-days", "2", "-extfile", path("server.ext"), "-out", path("server.pem")});
        // Given a certificate and a key, the script serves TLS.
        tls_server_ = new TestServer(dir, "tls", {path("file.bin"), path("server.pem"), path("server.key")});
    }
    static void TearDownTestSuite() {
        delete tls_server_;
        HttpClientTest::TearDownTestSuite();
    }

    static inline TestServer* tls_server_ = nullptr;
};

TEST_F(HttpsClientTest, CertificatesAreCheckedAndAnExtraCaCanBeTrusted) {
    // If the suite set-up did not get as far as the TLS server, the test stops here.
    ASSERT_NE(tls_server_, nullptr);
    const auto secure = fmt::format("https://127.0.0.1:{}/echo", tls_server_->port());
    const auto ca = (*dir_ / "ca.pem").string();

    // Without the test CA the handshake must fail, and the error must mention the certificate.
    const auto unknown = run(make_client()->send({.url = secure}));
    ASSERT_FALSE(unknown.has_value());
    EXPECT_NE(unknown.error().find("certificate"), std::string::npos) << unknown.error();

    // The CA is given either for the whole client or for one request, with the other left empty,
    // and either alone must be enough.
    for (const auto& [name, client_ca, request_ca] :
         {std::tuple{"client-wide", ca, std::string()}, std::tuple{"per request", std::string(), ca}}) {
        SCOPED_TRACE(name);
        const auto trusted = run(make_client({.tls_ca_file = client_ca})->send({.url = secure, .tls_ca_file = request_ca}));
        ASSERT_TRUE(trusted.has_value()) << trusted.error();
        EXPECT_EQ(trusted->status, 200);
        EXPECT_EQ(nlohmann::json::parse(trusted->body)["target"], "/echo");
    }
}

}  // namespace
}  // namespace mirelo
