#pragma once
// The program's HTTP(S) client: one thread of its own drives a libcurl multi handle, so that
// a slow engine, a large download and a stalled feed never hold a runtime worker. Requests are
// handed in from any thread; each answer resumes the awaiting task on that task's own executor.

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "common/runtime.hpp"

namespace mirelo {

// Header fields in the order they travel, names spelled as the sender spelled them.
using Headers = std::vector<std::pair<std::string, std::string>>;

// Whether two header names are the same name (they ignore letter case).
bool same_header_name(std::string_view a, std::string_view b);

struct HttpRequest {
    std::string method = "GET";
    std::string url{};
    // Sent exactly as given and in this order. curl's own defaults that the caller did not ask
    // for (Accept, a form Content-Type, Expect) are left out, so a forwarded request arrives
    // as the phone sent it.
    Headers headers{};
    // Sent as is, with its Content-Length.
    std::string body{};
    // The whole exchange, from connecting to the last byte; zero means no limit.
    std::chrono::milliseconds timeout{0};
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
    // The URL's path goes out byte for byte: curl neither squashes "/../" nor "/./". For a
    // forwarded request, whose path has already matched a route and must not leave it.
    bool path_as_is = false;
    // At most ten hops.
    bool follow_redirects = true;
    // A redirect may lead to https addresses only, so that a request begun over TLS stays so.
    bool https_redirects_only = false;
    // Stall detection: fail when fewer than low_speed_limit × low_speed_time bytes move in a
    // window of low_speed_time; each window starts when the one before has its bytes. A
    // burst now and then does not keep a transfer alive that is too slow on average. Off
    // while either is zero.
    long low_speed_limit = 0;
    std::chrono::seconds low_speed_time{0};
    // A PEM bundle trusted in addition to the system's store; empty means the client's own.
    std::string tls_ca_file{};
    // The receive buffer of the transfer; zero keeps curl's 16 KiB. A large download spends
    // far fewer reads and body calls with a larger one.
    long receive_buffer = 0;
    // Asked for every new connection the request opens, with the peer's address and port:
    // before it connects, and again once it is connected, before a byte goes out on it (a
    // connection kept from an earlier request was asked when it was new). False ends the
    // request with HttpClient::refused_connection_text, nothing sent, and before connecting
    // nothing connected. Runs where the request runs: keep it short.
    std::function<bool(std::string_view address, long port)> check_connection{};
};

struct HttpResponse {
    long status = 0;
    // The final response's header fields only (none of a followed redirect's), in order.
    Headers headers{};
    // Empty for stream().
    std::string body{};
};

struct HttpClientOptions {
    // false: no proxy from the environment is ever used (the engine is on this machine).
    bool use_proxy = false;
    // Empty: no User-Agent header unless a request carries one.
    std::string user_agent{};
    // A PEM bundle trusted in addition to the system's store for every request.
    std::string tls_ca_file{};
    // Run each request on the event loop of the task that awaits it, rather than on the
    // client's own thread: no hand-over between threads per request, which for many small
    // exchanges (the receiver's forwarding) costs more than the exchange. The awaiting task's
    // loop must be run by one thread, as the runtime's are. Requests under way then finish
    // on their loops even when the client goes away.
    bool on_caller_loop = false;
};

class HttpClient {
public:
    // Called on the client's own thread: keep them short and never block in them.
    using HeadHandler = std::function<bool(long status, const Headers& headers)>;
    using ChunkHandler = std::function<bool(std::span<const char> chunk)>;

    // The text a request gets when it was given up by returning false from a stream callback.
    static constexpr std::string_view aborted_text = "aborted by the receiver of the body";
    // The text of a request whose connection its check_connection refused.
    static constexpr std::string_view refused_connection_text = "the connection's peer failed the request's check";
    // The text of every request still unfinished when the client goes away.
    static constexpr std::string_view shut_down_text = "the HTTP client was shut down before the request finished";

    static Result<std::shared_ptr<HttpClient>> create(HttpClientOptions options);

    // Stops the client's thread and waits for it; requests still under way fail with
    // shut_down_text. Tasks awaiting them resume as usual.
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // The whole body in memory. Every status the server answers is a response; an error is a
    // transport failure, its text curl's own, for the caller to put its own words before.
    // The returned task holds what it needs by itself: it may outlive this client (and then
    // fails with shut_down_text).
    // Inside a coroutine, pass a named request (`co_await client->send(std::move(request))`):
    // g++ 12 corrupts a braced temporary argument written inside a co_await expression.
    Task<Result<HttpResponse>> send(HttpRequest request);

    // The body is handed to on_chunk piece by piece as it arrives and not kept; on_head sees
    // the final status and headers before the first piece (also when the body is empty).
    // Both run on the client's thread. Returning false from either ends the transfer with
    // aborted_text. The response carries status and headers, its body empty.
    Task<Result<HttpResponse>> stream(HttpRequest request, HeadHandler on_head, ChunkHandler on_chunk);

    class Worker;

private:
    HttpClient(std::shared_ptr<const HttpClientOptions> options, std::shared_ptr<Worker> worker);

    std::shared_ptr<const HttpClientOptions> options_;
    std::shared_ptr<Worker> worker_;  // none when requests run on their callers' loops
};

// A status as "404 Not Found"; "599 <unknown status code>" for a number without a standard
// phrase.
std::string status_text(long status);

}  // namespace mirelo
