#include "common/http_client.hpp"

#include <algorithm>
#include <cctype>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>

namespace mirelo {

namespace {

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

bool same_name(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

bool starts_with_scheme(std::string_view url, std::string_view scheme) {
    return url.size() > scheme.size() && same_name(url.substr(0, scheme.size()), scheme) &&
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
        // End of one header block.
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

struct Setup {
    CURLcode code = CURLE_OK;
    template <class T>
    void set(CURL* easy, CURLoption option, T value) {
        if (code == CURLE_OK) {
            code = curl_easy_setopt(easy, option, value);
        }
    }
};

}  // namespace

class HttpClient::Worker : public std::enable_shared_from_this<HttpClient::Worker> {
public:
    explicit Worker(HttpClientOptions options) : options_(std::move(options)) {
        const auto* version = curl_version_info(CURLVERSION_NOW);
        if (version != nullptr && version->capath != nullptr) {
            system_ca_path_ = version->capath;
        }
    }

    ~Worker() {
        if (thread_.joinable()) {
            thread_.join();
        }
        for (CURL* easy : idle_) {
            curl_easy_cleanup(easy);
        }
        if (multi_ != nullptr) {
            curl_multi_cleanup(multi_);
        }
    }

    Result<void> start() {
        multi_ = curl_multi_init();
        if (multi_ == nullptr) {
            return fail("curl_multi_init failed");
        }
        // By default the cache shrinks with the number of handles in use, so a burst of
        // requests that ends closes the connections the next burst wants again.
        curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(max_cached_connections));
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
    static void finish(std::unique_ptr<Transfer> transfer, Result<HttpResponse> outcome) {
        auto complete = std::move(transfer->complete);
        transfer.reset();
        if (complete) {
            complete(std::move(outcome));
        }
    }

    void run() {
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
                begin(std::move(transfer));
            }
            int running = 0;
            curl_multi_perform(multi_, &running);
            collect_finished();
            curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
        }
        for (auto& [easy, transfer] : active_) {
            curl_multi_remove_handle(multi_, easy);
            finish(std::move(transfer), fail(std::string(shut_down_text)));
        }
        active_.clear();
    }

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
            if (node.empty()) {
                continue;
            }
            auto transfer = std::move(node.mapped());
            if (code == CURLE_OK && !transfer->head_delivered) {
                deliver_head(*transfer);
            }
            recycle(*transfer);
            finish_transfer(std::move(transfer), code);
        }
    }

    static void finish_transfer(std::unique_ptr<Transfer> transfer, CURLcode code) {
        if (code == CURLE_OK && !transfer->head_delivered) {
            deliver_head(*transfer);
        }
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

    // A finished transfer's handle serves the next one: setting a handle up from scratch costs
    // more than the whole exchange with a local engine.
    void recycle(Transfer& transfer) {
        CURL* easy = std::exchange(transfer.easy, nullptr);
        if (idle_.size() < max_idle_handles) {
            curl_easy_reset(easy);
            idle_.push_back(easy);
        } else {
            curl_easy_cleanup(easy);
        }
    }

    void begin(std::unique_ptr<Transfer> transfer) {
        if (!idle_.empty()) {
            transfer->easy = idle_.back();
            idle_.pop_back();
        } else {
            transfer->easy = curl_easy_init();
        }
        if (transfer->easy == nullptr) {
            finish(std::move(transfer), fail("curl_easy_init failed"));
            return;
        }
        if (const CURLcode code = configure(*transfer); code != CURLE_OK) {
            auto text = curl_error_text(code, transfer->error_buffer);
            finish(std::move(transfer), fail(std::move(text)));
            return;
        }
        if (const CURLMcode code = curl_multi_add_handle(multi_, transfer->easy); code != CURLM_OK) {
            finish(std::move(transfer), fail(std::string(curl_multi_strerror(code))));
            return;
        }
        CURL* easy = transfer->easy;
        active_.emplace(easy, std::move(transfer));
    }

    CURLcode configure(Transfer& transfer) {
        CURL* easy = transfer.easy;
        const HttpRequest& request = transfer.request;
        Setup setup;
        setup.set(easy, CURLOPT_ERRORBUFFER, transfer.error_buffer);
        setup.set(easy, CURLOPT_URL, request.url.c_str());
        setup.set(easy, CURLOPT_NOSIGNAL, 1L);
        setup.set(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        setup.set(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        if (starts_with_scheme(request.url, "http")) {
            setup.set(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        }
        if (!options_.use_proxy) {
            setup.set(easy, CURLOPT_NOPROXY, "*");
        }
        setup.set(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        if (!options_.user_agent.empty()) {
            setup.set(easy, CURLOPT_USERAGENT, options_.user_agent.c_str());
        }

        setup.set(easy, CURLOPT_HEADERFUNCTION, &on_header_line);
        setup.set(easy, CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
        setup.set(easy, CURLOPT_WRITEFUNCTION, &on_body_data);
        setup.set(easy, CURLOPT_WRITEDATA, static_cast<void*>(&transfer));

        setup.set(easy, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
        setup.set(easy, CURLOPT_MAXREDIRS, 10L);
        setup.set(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
        setup.set(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
        if (request.low_speed_limit > 0 && request.low_speed_time.count() > 0) {
            setup.set(easy, CURLOPT_LOW_SPEED_LIMIT, request.low_speed_limit);
            setup.set(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.low_speed_time.count()));
        }

        // Certificates are always checked; an extra bundle is trusted beside the system's
        // store (which stays reachable through its hashed folder), never instead of checking.
        setup.set(easy, CURLOPT_SSL_VERIFYPEER, 1L);
        setup.set(easy, CURLOPT_SSL_VERIFYHOST, 2L);
        const std::string& extra_ca = request.tls_ca_file.empty() ? options_.tls_ca_file : request.tls_ca_file;
        if (!extra_ca.empty()) {
            setup.set(easy, CURLOPT_CAINFO, extra_ca.c_str());
            if (!system_ca_path_.empty()) {
                setup.set(easy, CURLOPT_CAPATH, system_ca_path_.c_str());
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
            if (request.method != "POST") {
                setup.set(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
            }
        }

        const auto given = [&](std::string_view name) {
            return std::ranges::any_of(request.headers, [&](const auto& field) { return same_name(field.first, name); });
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

    HttpClientOptions options_;
    std::string system_ca_path_;
    CURLM* multi_ = nullptr;
    std::thread thread_;

    std::mutex mutex_;
    std::vector<std::unique_ptr<Transfer>> queue_;
    bool stopping_ = false;

    // Touched only on the worker's thread.
    std::unordered_map<CURL*, std::unique_ptr<Transfer>> active_;
    std::vector<CURL*> idle_;
    static constexpr std::size_t max_idle_handles = 64;
    static constexpr std::size_t max_cached_connections = 256;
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

Task<Result<HttpResponse>> perform(std::shared_ptr<HttpClient::Worker> worker, std::unique_ptr<Transfer> transfer) {
    co_return co_await async_transfer(std::move(worker), std::move(transfer), asio::use_awaitable);
}

}  // namespace

HttpClient::HttpClient(std::vector<std::shared_ptr<Worker>> workers) : workers_(std::move(workers)) {}

HttpClient::~HttpClient() {
    for (const auto& worker : workers_) {
        worker->stop();
    }
}

const std::shared_ptr<HttpClient::Worker>& HttpClient::next_worker() {
    return workers_[next_.fetch_add(1, std::memory_order_relaxed) % workers_.size()];
}

Result<std::shared_ptr<HttpClient>> HttpClient::create(HttpClientOptions options) {
    static std::once_flag global_init;
    static CURLcode global_code = CURLE_OK;
    std::call_once(global_init, [] { global_code = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (global_code != CURLE_OK) {
        return fail(std::string(curl_easy_strerror(global_code)));
    }
    std::vector<std::shared_ptr<Worker>> workers;
    const unsigned threads = std::max(options.threads, 1u);
    for (unsigned i = 0; i < threads; ++i) {
        auto worker = std::make_shared<Worker>(options);
        if (auto started = worker->start(); !started) {
            for (const auto& running : workers) {
                running->stop();
            }
            return fail(std::move(started.error()));
        }
        workers.push_back(std::move(worker));
    }
    return std::shared_ptr<HttpClient>(new HttpClient(std::move(workers)));
}

Task<Result<HttpResponse>> HttpClient::send(HttpRequest request) {
    auto transfer = std::make_unique<Transfer>();
    transfer->request = std::move(request);
    return perform(next_worker(), std::move(transfer));
}

Task<Result<HttpResponse>> HttpClient::stream(HttpRequest request, HeadHandler on_head, ChunkHandler on_chunk) {
    auto transfer = std::make_unique<Transfer>();
    transfer->request = std::move(request);
    transfer->streaming = true;
    transfer->on_head = std::move(on_head);
    transfer->on_chunk = std::move(on_chunk);
    return perform(next_worker(), std::move(transfer));
}

}  // namespace mirelo
