#include "common/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <cctype>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <arpa/inet.h>
#include <netinet/in.h>

#include <curl/curl.h>

#include "platform/descriptors.hpp"

namespace mirelo {

namespace {

std::string_view reason_phrase(long status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return "<unknown status code>";
    }
}


using Completion = std::move_only_function<void(Result<HttpResponse>)>;

// One request from submission to completion. Owned by the queue, then by the worker's table of
// running transfers; the easy handle's callbacks point at it, so it never moves once started.
struct Transfer {
    HttpRequest request;
    bool streaming = false;
    HttpClient::HeadHandler on_head;
    HttpClient::ChunkHandler on_chunk;
    Completion complete;

    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    char error_buffer[CURL_ERROR_SIZE] = {};
    HttpResponse response;
    bool head_delivered = false;
    // Set when a callback refused the body (or threw): the transfer's outcome is this text
    // rather than curl's "write error".
    std::string abort_text;
    // This transfer opened a connection that its check has not seen yet.
    bool unchecked_connection = false;
    // The stall window: when it ends, and the bytes moved when it began.
    std::optional<std::chrono::steady_clock::time_point> window_end;
    curl_off_t window_start_bytes = 0;

    Transfer() = default;
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    ~Transfer() {
        if (easy != nullptr) {
            curl_easy_cleanup(easy);
        }
        curl_slist_free_all(header_list);
    }
};

std::string_view trim(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}


bool starts_with_scheme(std::string_view url, std::string_view scheme) {
    return url.size() > scheme.size() && same_header_name(url.substr(0, scheme.size()), scheme) &&
           url[scheme.size()] == ':';
}

std::string curl_error_text(CURLcode code, const char* detail_buffer) {
    const std::string_view base = curl_easy_strerror(code);
    const std::string_view detail = trim(detail_buffer);
    if (detail.empty() || detail == base) {
        return std::string(base);
    }
    return fmt::format("{} ({})", base, detail);
}

void note_abort(Transfer& transfer, std::string text) {
    if (transfer.abort_text.empty()) {
        transfer.abort_text = std::move(text);
    }
}

// The receiver's callbacks must not throw through curl's C frames: a throw becomes an abort.
template <class F>
bool call_receiver(Transfer& transfer, F&& f) {
    try {
        if (std::forward<F>(f)()) {
            return true;
        }
        note_abort(transfer, std::string(HttpClient::aborted_text));
    } catch (const std::exception& e) {
        note_abort(transfer, fmt::format("{}: {}", HttpClient::aborted_text, e.what()));
    } catch (...) {
        note_abort(transfer, std::string(HttpClient::aborted_text));
    }
    return false;
}

// By the first byte of the body (or the end of a body-less exchange) curl has settled on the
// final response, so its status and the headers gathered since the last status line are it.
bool deliver_head(Transfer& transfer) {
    transfer.head_delivered = true;
    long status = 0;
    curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
    transfer.response.status = status;
    if (!transfer.streaming || !transfer.on_head) {
        return true;
    }
    return call_receiver(transfer, [&] { return transfer.on_head(status, transfer.response.headers); });
}

// Whether the header block just ended is the answer itself: not an interim 1xx, and not a
// redirect that curl is about to follow.
bool is_final_head(Transfer& transfer) {
    long status = 0;
    curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200) {
        return false;
    }
    const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    if (!redirect || !transfer.request.follow_redirects) {
        return true;
    }
    const bool has_location = std::ranges::any_of(transfer.response.headers,
                                                  [](const auto& field) { return same_header_name(field.first, "Location"); });
    return !has_location;
}

size_t on_header_line(char* data, size_t size, size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const size_t length = size * count;
    std::string_view line(data, length);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.remove_suffix(1);
    }
    auto& headers = transfer.response.headers;
    if (line.starts_with("HTTP/")) {
        // A new response begins (a redirect hop or an interim 1xx went before): only the last
        // one's fields are the answer.
        headers.clear();
    } else if (line.empty()) {
        // End of one header block. When it is the final response's, its head is complete now,
        // before any of its body: a body cut short afterwards is then a failed read of a
        // response that did arrive, not a failure to reach the server.
        if (!transfer.head_delivered && is_final_head(transfer) && !deliver_head(transfer)) {
            return 0;
        }
    } else if ((line.front() == ' ' || line.front() == '\t') && !headers.empty()) {
        // An obsolete folded continuation of the previous field.
        headers.back().second.append(" ").append(trim(line));
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
        headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
    }
    return length;
}

size_t on_body_data(char* data, size_t size, size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const size_t length = size * count;
    if (!transfer.head_delivered && !deliver_head(transfer)) {
        return 0;
    }
    if (!transfer.streaming) {
        transfer.response.body.append(data, length);
        return length;
    }
    const std::span<const char> chunk(data, length);
    return call_receiver(transfer, [&] { return transfer.on_chunk(chunk); }) ? length : 0;
}

// By default a multi handle's cache shrinks with the number of handles in use, so a burst of
// requests that ends closes the connections the next burst wants again.
constexpr long max_cached_connections = 256;

constexpr std::size_t large_upload = 1024 * 1024;
constexpr long large_upload_buffer = 2 * 1024 * 1024;  // curl's largest

struct Setup {
    CURLcode code = CURLE_OK;
    template <class T>
    void set(CURL* easy, CURLoption option, T value) {
        if (code == CURLE_OK) {
            code = curl_easy_setopt(easy, option, value);
        }
    }
};

// curl 7.88 opens its sockets without close-on-exec and has no option to ask for it, so it is
// handed sockets opened here: none may outlive an exec of the program.
curl_socket_t open_socket(void* data, curlsocktype /*purpose*/, curl_sockaddr* address) {
    auto& transfer = *static_cast<Transfer*>(data);
    // A peer that fails the request's check is not even connected to: a listener that took a
    // port meanwhile would otherwise see the connection, if not a byte of the request.
    if (transfer.request.check_connection) {
        char text[INET6_ADDRSTRLEN] = {};
        long port = 0;
        const sockaddr* peer = &address->addr;
        if (peer->sa_family == AF_INET) {
            const auto* v4 = reinterpret_cast<const sockaddr_in*>(peer);
            ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
            port = ntohs(v4->sin_port);
        } else if (peer->sa_family == AF_INET6) {
            const auto* v6 = reinterpret_cast<const sockaddr_in6*>(peer);
            ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
            port = ntohs(v6->sin6_port);
        }
        bool passed = false;
        try {
            passed = transfer.request.check_connection(text, port);
        } catch (...) {
            passed = false;
        }
        if (!passed) {
            note_abort(transfer, std::string(HttpClient::refused_connection_text));
            return CURL_SOCKET_BAD;
        }
    }
    transfer.unchecked_connection = true;
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// curl's own check resets whenever the speed of the last moments rises above the limit, so a
// burst now and then keeps a crawling transfer alive for ever. Counted here by windows, as the
// receiver counts bodies: each window must move its bytes before it ends. curl calls this
// about once a second while its own check is on, also when nothing arrives.
int on_progress(void* data, curl_off_t /*download_total*/, curl_off_t downloaded, curl_off_t /*upload_total*/,
                curl_off_t uploaded) {
    auto& transfer = *static_cast<Transfer*>(data);
    const HttpRequest& request = transfer.request;
    const auto now = std::chrono::steady_clock::now();
    const curl_off_t moved = downloaded + uploaded;
    const curl_off_t needed = static_cast<curl_off_t>(request.low_speed_limit) * request.low_speed_time.count();
    if (!transfer.window_end || moved - transfer.window_start_bytes >= needed) {
        transfer.window_end = now + request.low_speed_time;
        transfer.window_start_bytes = moved;
        return 0;
    }
    if (now < *transfer.window_end) {
        return 0;
    }
    // curl's own words for its own check, so that either check reads the same.
    note_abort(transfer, fmt::format("{} (Operation too slow. Less than {} bytes/sec transferred the last {} seconds)",
                                     curl_easy_strerror(CURLE_OPERATION_TIMEDOUT), request.low_speed_limit,
                                     request.low_speed_time.count()));
    return 1;
}

// Runs once the connection is up and before the request goes out on it: the peer may have
// changed between the check before connecting and the connection.
int before_request(void* data, char* peer_address, char* /*local_address*/, int peer_port, int /*local_port*/) {
    auto& transfer = *static_cast<Transfer*>(data);
    if (!transfer.request.check_connection || !std::exchange(transfer.unchecked_connection, false)) {
        return CURL_PREREQFUNC_OK;
    }
    bool passed = false;
    try {
        passed = transfer.request.check_connection(peer_address != nullptr ? peer_address : "", peer_port);
    } catch (...) {
        passed = false;
    }
    if (passed) {
        return CURL_PREREQFUNC_OK;
    }
    note_abort(transfer, std::string(HttpClient::refused_connection_text));
    return CURL_PREREQFUNC_ABORT;
}

// The multi handle's wake-up socket pair is made inside curl_multi_init, without the flag
// either.
CURLM* new_multi_handle() {
    return platform::close_on_exec_after([] { return curl_multi_init(); });
}

// Sets the handle up for the transfer's request under the client's options.
CURLcode configure(Transfer& transfer, const HttpClientOptions& options, const std::string& system_ca_path) {
    CURL* easy = transfer.easy;
    const HttpRequest& request = transfer.request;
    Setup setup;
    setup.set(easy, CURLOPT_ERRORBUFFER, transfer.error_buffer);
    setup.set(easy, CURLOPT_URL, request.url.c_str());
    setup.set(easy, CURLOPT_NOSIGNAL, 1L);
    setup.set(easy, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
    setup.set(easy, CURLOPT_OPENSOCKETDATA, static_cast<void*>(&transfer));
    if (request.check_connection) {
        setup.set(easy, CURLOPT_PREREQFUNCTION, &before_request);
        setup.set(easy, CURLOPT_PREREQDATA, static_cast<void*>(&transfer));
    }
    if (request.path_as_is) {
        setup.set(easy, CURLOPT_PATH_AS_IS, 1L);
    }
    setup.set(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    setup.set(easy, CURLOPT_REDIR_PROTOCOLS_STR, request.https_redirects_only ? "https" : "http,https");
    if (starts_with_scheme(request.url, "http")) {
        setup.set(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    }
    if (!options.use_proxy) {
        setup.set(easy, CURLOPT_NOPROXY, "*");
    }
    setup.set(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (!options.user_agent.empty()) {
        setup.set(easy, CURLOPT_USERAGENT, options.user_agent.c_str());
    }

    setup.set(easy, CURLOPT_HEADERFUNCTION, &on_header_line);
    setup.set(easy, CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
    setup.set(easy, CURLOPT_WRITEFUNCTION, &on_body_data);
    setup.set(easy, CURLOPT_WRITEDATA, static_cast<void*>(&transfer));

    setup.set(easy, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
    setup.set(easy, CURLOPT_MAXREDIRS, 10L);
    setup.set(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    setup.set(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
    if (request.receive_buffer > 0) {
        setup.set(easy, CURLOPT_BUFFERSIZE, request.receive_buffer);
    }
    if (request.low_speed_limit > 0 && request.low_speed_time.count() > 0) {
        setup.set(easy, CURLOPT_LOW_SPEED_LIMIT, request.low_speed_limit);
        setup.set(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.low_speed_time.count()));
        setup.set(easy, CURLOPT_XFERINFOFUNCTION, &on_progress);
        setup.set(easy, CURLOPT_XFERINFODATA, static_cast<void*>(&transfer));
        setup.set(easy, CURLOPT_NOPROGRESS, 0L);
    }

    // Certificates are always checked; an extra bundle is trusted beside the system's
    // store (which stays reachable through its hashed folder), never instead of checking.
    setup.set(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    setup.set(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    const std::string& extra_ca = request.tls_ca_file.empty() ? options.tls_ca_file : request.tls_ca_file;
    if (!extra_ca.empty()) {
        setup.set(easy, CURLOPT_CAINFO, extra_ca.c_str());
        if (!system_ca_path.empty()) {
            setup.set(easy, CURLOPT_CAPATH, system_ca_path.c_str());
        }
    }

    // The method and body go as given. POST keeps curl's own handling so that a 303 after
    // it turns into a GET as browsers do; other methods are named verbatim.
    const bool has_body = !request.body.empty();
    if (request.method == "GET" && !has_body) {
        setup.set(easy, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD" && !has_body) {
        setup.set(easy, CURLOPT_NOBODY, 1L);
    } else {
        setup.set(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        setup.set(easy, CURLOPT_POSTFIELDS, request.body.data());
        if (request.body.size() > large_upload) {
            // Fewer, larger writes for an audio upload than curl's 64 KiB steps.
            setup.set(easy, CURLOPT_UPLOAD_BUFFERSIZE, large_upload_buffer);
        }
        if (request.method != "POST") {
            setup.set(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        }
    }

    const auto given = [&](std::string_view name) {
        return std::ranges::any_of(request.headers, [&](const auto& field) { return same_header_name(field.first, name); });
    };
    const auto add = [&](const std::string& line) {
        if (curl_slist* grown = curl_slist_append(transfer.header_list, line.c_str())) {
            transfer.header_list = grown;
            return true;
        }
        return false;
    };
    bool listed = true;
    for (const auto& [name, value] : request.headers) {
        // "Name:" would tell curl to drop the field; "Name;" is its way to send it empty.
        listed = listed && add(value.empty() ? name + ";" : name + ": " + value);
    }
    // curl's own additions that nobody asked for are taken out again.
    for (const char* name : {"Accept", "Expect", "Content-Type"}) {
        if (!given(name)) {
            listed = listed && add(std::string(name) + ":");
        }
    }
    if (!listed) {
        return CURLE_OUT_OF_MEMORY;
    }
    setup.set(easy, CURLOPT_HTTPHEADER, transfer.header_list);
    return setup.code;
}

// Set-up handles of finished transfers, kept for the next ones: setting a handle up from
// scratch costs more than a whole exchange with a local engine.
class EasyPool {
public:
    EasyPool() = default;
    EasyPool(const EasyPool&) = delete;
    EasyPool& operator=(const EasyPool&) = delete;
    ~EasyPool() {
        for (CURL* easy : idle_) {
            curl_easy_cleanup(easy);
        }
    }

    CURL* take() {
        if (idle_.empty()) {
            return curl_easy_init();
        }
        CURL* easy = idle_.back();
        idle_.pop_back();
        return easy;
    }

    void give(CURL* easy) {
        if (idle_.size() < max_idle) {
            curl_easy_reset(easy);
            idle_.push_back(easy);
        } else {
            curl_easy_cleanup(easy);
        }
    }

private:
    static constexpr std::size_t max_idle = 64;
    std::vector<CURL*> idle_;
};


void finish(std::unique_ptr<Transfer> transfer, Result<HttpResponse> outcome) {
    auto complete = std::move(transfer->complete);
    transfer.reset();
    if (complete) {
        complete(std::move(outcome));
    }
}

// A transfer that curl reports done: its head is delivered if it had no body, its handle goes
// back to `handles`, and its waiter gets the outcome.
void finish_transfer(std::unique_ptr<Transfer> transfer, CURLcode code, EasyPool& handles) {
    if (code == CURLE_OK && !transfer->head_delivered) {
        deliver_head(*transfer);
    }
    handles.give(std::exchange(transfer->easy, nullptr));
    if (!transfer->abort_text.empty()) {
        auto text = std::move(transfer->abort_text);
        finish(std::move(transfer), fail(std::move(text)));
    } else if (code != CURLE_OK) {
        auto text = curl_error_text(code, transfer->error_buffer);
        finish(std::move(transfer), fail(std::move(text)));
    } else {
        auto response = std::move(transfer->response);
        finish(std::move(transfer), std::move(response));
    }
}

// A new transfer's handle from the pool, set up for its request; an error finishes it.
std::unique_ptr<Transfer> prepared(std::unique_ptr<Transfer> transfer, EasyPool& handles,
                                   const HttpClientOptions& options, const std::string& system_ca_path) {
    transfer->easy = handles.take();
    if (transfer->easy == nullptr) {
        finish(std::move(transfer), fail("curl_easy_init failed"));
        return nullptr;
    }
    if (const CURLcode code = configure(*transfer, options, system_ca_path); code != CURLE_OK) {
        auto text = curl_error_text(code, transfer->error_buffer);
        finish(std::move(transfer), fail(std::move(text)));
        return nullptr;
    }
    return transfer;
}

std::string system_ca_path() {
    const auto* version = curl_version_info(CURLVERSION_NOW);
    return version != nullptr && version->capath != nullptr ? std::string(version->capath) : std::string();
}

// The transfers under way on one multi handle, and the handles kept for the next ones. Used
// from one thread at a time: the multi handle's.
class Transfers {
public:
    explicit Transfers(CURLM* multi) : multi_(multi) {}

    // Sets the transfer up and hands it to curl; one that cannot start is finished at once.
    void enroll(std::unique_ptr<Transfer> job, const HttpClientOptions& options, const std::string& ca_path) {
        auto transfer = prepared(std::move(job), handles_, options, ca_path);
        if (!transfer) {
            return;
        }
        if (const CURLMcode code = curl_multi_add_handle(multi_, transfer->easy); code != CURLM_OK) {
            finish(std::move(transfer), fail(std::string(curl_multi_strerror(code))));
            return;
        }
        CURL* easy = transfer->easy;
        active_.emplace(easy, std::move(transfer));
    }

    // Finishes every transfer that curl reports done.
    void collect_finished() {
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
            if (message->msg != CURLMSG_DONE) {
                continue;
            }
            CURL* easy = message->easy_handle;
            const CURLcode code = message->data.result;
            auto node = active_.extract(easy);
            curl_multi_remove_handle(multi_, easy);
            if (!node.empty()) {
                finish_transfer(std::move(node.mapped()), code, handles_);
            }
        }
    }

    // Takes every unfinished transfer out of curl, for its owner to end.
    std::vector<std::unique_ptr<Transfer>> withdraw_all() {
        std::vector<std::unique_ptr<Transfer>> withdrawn;
        for (auto& [easy, transfer] : active_) {
            curl_multi_remove_handle(multi_, easy);
            withdrawn.push_back(std::move(transfer));
        }
        active_.clear();
        return withdrawn;
    }

private:
    CURLM* multi_;
    std::unordered_map<CURL*, std::unique_ptr<Transfer>> active_;
    EasyPool handles_;
};

// Runs transfers on the event loop of the task that awaits them, one libcurl multi handle per
// loop: no thread hand-over per request, which for many small exchanges with a local engine
// costs more than the exchange itself. curl's sockets sit in an epoll set of the driver's own,
// level-triggered, whose single descriptor the loop watches: the loop's own reactor is
// edge-triggered and would miss data that curl left unread.
class LoopDriver final : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;

    explicit LoopDriver(asio::execution_context& context) : service(context), system_ca_path_(system_ca_path()) {}
    ~LoopDriver() override { close(); }

    // On the loop's own thread only.
    void start(const asio::any_io_executor& executor, std::unique_ptr<Transfer> job, const HttpClientOptions& options) {
        if (!open(executor)) {
            finish(std::move(job), fail(open_error_));
            return;
        }
        if (std::this_thread::get_id() != loop_thread_) {
            // A loop run by several threads would race on the multi handle.
            finish(std::move(job), fail("the caller's event loop is run by more than one thread"));
            return;
        }
        transfers_->enroll(std::move(job), options, system_ca_path_);
        watch();
    }

private:
    void shutdown() override { close(); }

    bool open(const asio::any_io_executor& executor) {
        if (multi_ != nullptr) {
            return true;
        }
        if (!open_error_.empty() || closed_) {
            return false;
        }
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        if (epoll_ < 0) {
            open_error_ = fmt::format("epoll_create1: {}", std::strerror(errno));
            return false;
        }
        executor_ = executor;
        loop_thread_ = std::this_thread::get_id();
        events_.emplace(executor_);
        boost::system::error_code error;
        events_->assign(epoll_, error);
        if (error) {
            open_error_ = error.message();
            return false;
        }
        timer_.emplace(executor_);
        multi_ = new_multi_handle();
        if (multi_ == nullptr) {
            open_error_ = "curl_multi_init failed";
            return false;
        }
        curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &LoopDriver::on_socket);
        curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, static_cast<void*>(this));
        curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &LoopDriver::on_timer);
        curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, static_cast<void*>(this));
        curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, max_cached_connections);
        transfers_.emplace(multi_);
        return true;
    }

    // Whatever is still under way when the loop goes away is dropped with the loop's tasks.
    void close() {
        if (closed_) {
            return;
        }
        closed_ = true;
        if (transfers_) {
            transfers_->withdraw_all();  // their waiters go with the loop's other tasks
            transfers_.reset();
        }
        if (multi_ != nullptr) {
            curl_multi_cleanup(multi_);
            multi_ = nullptr;
        }
        timer_.reset();
        if (events_) {
            events_->release();
            events_.reset();
        }
        if (epoll_ >= 0) {
            ::close(epoll_);
            epoll_ = -1;
        }
    }

    static int on_socket(CURL* /*easy*/, curl_socket_t socket, int what, void* self, void* /*socket_data*/) {
        auto& driver = *static_cast<LoopDriver*>(self);
        if (driver.epoll_ < 0) {
            return 0;
        }
        if (what == CURL_POLL_REMOVE) {
            ::epoll_ctl(driver.epoll_, EPOLL_CTL_DEL, socket, nullptr);
            return 0;
        }
        epoll_event event{};
        event.events = ((what & CURL_POLL_IN) != 0 ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) != 0 ? EPOLLOUT : 0u);
        event.data.fd = socket;
        if (::epoll_ctl(driver.epoll_, EPOLL_CTL_MOD, socket, &event) != 0 && errno == ENOENT) {
            ::epoll_ctl(driver.epoll_, EPOLL_CTL_ADD, socket, &event);
        }
        return 0;
    }

    // curl moves its timer on nearly every step of every transfer; each move of the loop's
    // earliest timer is a system call. So a due timeout runs as the loop's next turn, a
    // cancelled one is left to fire for nothing, and an armed timer is only moved earlier.
    static int on_timer(CURLM* /*multi*/, long timeout_ms, void* self) {
        auto& driver = *static_cast<LoopDriver*>(self);
        if (driver.closed_ || timeout_ms < 0) {
            return 0;
        }
        if (timeout_ms == 0) {
            if (!driver.timeout_posted_) {
                driver.timeout_posted_ = true;
                asio::post(driver.executor_, [&driver] {
                    driver.timeout_posted_ = false;
                    driver.on_timeout();
                });
            }
            return 0;
        }
        const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        if (driver.timer_armed_ && driver.timer_->expiry() <= due) {
            return 0;
        }
        driver.timer_armed_ = true;
        driver.timer_->expires_at(due);
        driver.timer_->async_wait([&driver](const boost::system::error_code& error) {
            if (error) {
                return;  // moved earlier: the newer wait stands
            }
            driver.timer_armed_ = false;
            driver.on_timeout();
        });
        return 0;
    }

    void on_timeout() {
        if (closed_) {
            return;
        }
        act(CURL_SOCKET_TIMEOUT, 0);
        watch();
    }

    void act(curl_socket_t socket, int events) {
        int running = 0;
        curl_multi_socket_action(multi_, socket, events, &running);
        transfers_->collect_finished();
    }

    // Waits for any of curl's sockets to be ready, unless a wait or a round is under way.
    void watch() {
        if (watching_ || closed_) {
            return;
        }
        watching_ = true;
        events_->async_wait(asio::posix::descriptor_base::wait_read, [this](const boost::system::error_code& error) {
            watching_ = false;
            if (!error && !closed_) {
                serve_ready();
            }
        });
    }

    // One round over the sockets that are ready. Another round follows as a new turn of the
    // loop while any were, so that other tasks run in between; only an empty round goes back
    // to waiting.
    void serve_ready() {
        std::array<epoll_event, 64> ready{};
        const int count = ::epoll_wait(epoll_, ready.data(), static_cast<int>(ready.size()), 0);
        for (int i = 0; i < count; ++i) {
            const epoll_event& event = ready[static_cast<std::size_t>(i)];
            int mask = 0;
            mask |= (event.events & (EPOLLIN | EPOLLHUP)) != 0 ? CURL_CSELECT_IN : 0;
            mask |= (event.events & EPOLLOUT) != 0 ? CURL_CSELECT_OUT : 0;
            mask |= (event.events & EPOLLERR) != 0 ? CURL_CSELECT_ERR : 0;
            act(event.data.fd, mask);
        }
        if (count > 0) {
            watching_ = true;
            asio::post(executor_, [this] {
                watching_ = false;
                if (!closed_) {
                    serve_ready();
                }
            });
            return;
        }
        watch();
    }

    std::string system_ca_path_;
    asio::any_io_executor executor_;
    std::thread::id loop_thread_;
    CURLM* multi_ = nullptr;
    std::optional<Transfers> transfers_;
    int epoll_ = -1;
    std::optional<asio::posix::stream_descriptor> events_;
    std::optional<asio::steady_timer> timer_;
    std::string open_error_;
    bool watching_ = false;
    bool timer_armed_ = false;
    bool timeout_posted_ = false;
    bool closed_ = false;
};

}  // namespace

class HttpClient::Worker : public std::enable_shared_from_this<HttpClient::Worker> {
public:
    explicit Worker(HttpClientOptions options) : options_(std::move(options)), system_ca_path_(system_ca_path()) {}

    ~Worker() {
        if (thread_.joinable()) {
            thread_.join();
        }
        if (multi_ != nullptr) {
            curl_multi_cleanup(multi_);
        }
    }

    Result<void> start() {
        multi_ = new_multi_handle();
        if (multi_ == nullptr) {
            return fail("curl_multi_init failed");
        }
        curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, max_cached_connections);
        transfers_.emplace(multi_);
        try {
            thread_ = std::thread([self = shared_from_this()] { self->run(); });
        } catch (const std::exception& e) {
            return fail("cannot start the HTTP client thread: {}", e.what());
        }
        return {};
    }

    void submit(std::unique_ptr<Transfer> transfer) {
        {
            std::lock_guard lock(mutex_);
            if (!stopping_) {
                queue_.push_back(std::move(transfer));
            }
        }
        if (transfer) {
            finish(std::move(transfer), fail(std::string(shut_down_text)));
            return;
        }
        curl_multi_wakeup(multi_);
    }

    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        curl_multi_wakeup(multi_);
        if (!thread_.joinable()) {
            return;
        }
        if (thread_.get_id() == std::this_thread::get_id()) {
            // The last client went away inside one of its own callbacks: the loop ends when the
            // callback returns, and the thread keeps this worker alive until then.
            thread_.detach();
        } else {
            thread_.join();
        }
    }

private:
    void run() {
        ::pthread_setname_np(::pthread_self(), "mirelo-http");
        for (;;) {
            std::vector<std::unique_ptr<Transfer>> incoming;
            bool stopping = false;
            {
                std::lock_guard lock(mutex_);
                incoming.swap(queue_);
                stopping = stopping_;
            }
            if (stopping) {
                for (auto& transfer : incoming) {
                    finish(std::move(transfer), fail(std::string(shut_down_text)));
                }
                break;
            }
            for (auto& transfer : incoming) {
                transfers_->enroll(std::move(transfer), options_, system_ca_path_);
            }
            int running = 0;
            curl_multi_perform(multi_, &running);
            transfers_->collect_finished();
            curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
        }
        for (auto& transfer : transfers_->withdraw_all()) {
            finish(std::move(transfer), fail(std::string(shut_down_text)));
        }
    }

    HttpClientOptions options_;
    std::string system_ca_path_;
    CURLM* multi_ = nullptr;
    std::thread thread_;

    std::mutex mutex_;
    std::vector<std::unique_ptr<Transfer>> queue_;
    bool stopping_ = false;

    // Touched only on the worker's thread.
    std::optional<Transfers> transfers_;
};

namespace {

// Hands the transfer to the worker; the completion is posted to the awaiting side's executor,
// with work counted on it, so the waiting task resumes there and never on the client's thread.
template <class Token>
auto async_transfer(std::shared_ptr<HttpClient::Worker> worker, std::unique_ptr<Transfer> transfer, Token&& token) {
    return asio::async_initiate<Token, void(Result<HttpResponse>)>(
        [](auto handler, std::shared_ptr<HttpClient::Worker> to, std::unique_ptr<Transfer> job) {
            auto work = asio::make_work_guard(asio::get_associated_executor(handler));
            job->complete = [handler = std::move(handler), work = std::move(work)](Result<HttpResponse> outcome) mutable {
                auto executor = work.get_executor();
                asio::post(executor, [handler = std::move(handler), outcome = std::move(outcome)]() mutable {
                    std::move(handler)(std::move(outcome));
                });
                work.reset();
            };
            to->submit(std::move(job));
        },
        token, std::move(worker), std::move(transfer));
}

template <class Token>
auto async_on_loop(const asio::any_io_executor& executor, std::unique_ptr<Transfer> transfer,
                   const HttpClientOptions& options, Token&& token) {
    return asio::async_initiate<Token, void(Result<HttpResponse>)>(
        [&options](auto handler, asio::any_io_executor loop, std::unique_ptr<Transfer> job) {
            job->complete = [handler = std::move(handler), loop](Result<HttpResponse> outcome) mutable {
                // Never resumed from inside curl's processing: the waiter may start its next
                // transfer at once.
                asio::post(loop, [handler = std::move(handler), outcome = std::move(outcome)]() mutable {
                    std::move(handler)(std::move(outcome));
                });
            };
            auto& driver = asio::use_service<LoopDriver>(asio::query(loop, asio::execution::context));
            driver.start(loop, std::move(job), options);
        },
        token, executor, std::move(transfer));
}

Task<Result<HttpResponse>> perform_on_loop(std::shared_ptr<const HttpClientOptions> options,
                                           std::unique_ptr<Transfer> transfer) {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    co_return co_await async_on_loop(executor, std::move(transfer), *options, asio::use_awaitable);
}

Task<Result<HttpResponse>> perform(std::shared_ptr<HttpClient::Worker> worker, std::unique_ptr<Transfer> transfer) {
    co_return co_await async_transfer(std::move(worker), std::move(transfer), asio::use_awaitable);
}

}  // namespace

bool same_header_name(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

HttpClient::HttpClient(std::shared_ptr<const HttpClientOptions> options, std::shared_ptr<Worker> worker)
    : options_(std::move(options)), worker_(std::move(worker)) {}

HttpClient::~HttpClient() {
    if (worker_) {
        worker_->stop();
    }
}

Result<std::shared_ptr<HttpClient>> HttpClient::create(HttpClientOptions options) {
    static std::once_flag global_init;
    static CURLcode global_code = CURLE_OK;
    std::call_once(global_init, [] { global_code = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (global_code != CURLE_OK) {
        return fail(std::string(curl_easy_strerror(global_code)));
    }
    auto shared_options = std::make_shared<const HttpClientOptions>(std::move(options));
    std::shared_ptr<Worker> worker;
    if (!shared_options->on_caller_loop) {
        worker = std::make_shared<Worker>(*shared_options);
        if (auto started = worker->start(); !started) {
            return fail(std::move(started.error()));
        }
    }
    return std::shared_ptr<HttpClient>(new HttpClient(std::move(shared_options), std::move(worker)));
}

Task<Result<HttpResponse>> HttpClient::send(HttpRequest request) {
    auto transfer = std::make_unique<Transfer>();
    transfer->request = std::move(request);
    if (options_->on_caller_loop) {
        return perform_on_loop(options_, std::move(transfer));
    }
    return perform(worker_, std::move(transfer));
}

Task<Result<HttpResponse>> HttpClient::stream(HttpRequest request, HeadHandler on_head, ChunkHandler on_chunk) {
    auto transfer = std::make_unique<Transfer>();
    transfer->request = std::move(request);
    transfer->streaming = true;
    transfer->on_head = std::move(on_head);
    transfer->on_chunk = std::move(on_chunk);
    if (options_->on_caller_loop) {
        return perform_on_loop(options_, std::move(transfer));
    }
    return perform(worker_, std::move(transfer));
}

std::string status_text(long status) { return fmt::format("{} {}", status, reason_phrase(status)); }

}  // namespace mirelo
