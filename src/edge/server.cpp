#include "edge/server.hpp"

#include <cerrno>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <new>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>

#include "edge/edge.hpp"
#include "edge/lan.hpp"
#include "edge/phone_api.hpp"
#include "platform/memory.hpp"

namespace mirelo::edge {

namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

using Stream = beast::ssl_stream<beast::tcp_stream>;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// Request heads larger than this end the connection; real phones send a few hundred bytes.
// A chunked body's trailer section is held to the same size.
constexpr std::uint32_t head_limit = 64 * 1024;
// What the connection buffers of the wire at once: a whole head (or trailer section) and a
// little of what follows it. Body bytes pass through it into the body as they arrive.
constexpr std::size_t wire_buffer_limit = head_limit + 16 * 1024;
// Bodies this large and larger grow in steps backed by huge pages.
constexpr std::size_t huge_growth = 4 * 1024 * 1024;

// A closing connection that left part of the request unread keeps reading and dropping the
// peer's bytes before it closes, so that a client that sends its whole upload before it reads
// (Python's requests, httpx, http.client) reads the answer instead of a reset: while the peer
// keeps sending, for at most this long in all and this long without a byte (nginx's lingering
// defaults, which a phone on a weak network stays within), up to the rest of an announced
// length, and never more than this much.
constexpr auto linger_total = std::chrono::seconds(30);
constexpr auto linger_idle = std::chrono::seconds(5);
constexpr std::uint64_t linger_most = 1ull << 30;
// How long the TLS close waits for the peer's side of it.
constexpr auto closing_grace = std::chrono::seconds(2);

// Accepting again at once after an error (most often: no descriptors left) would spin.
constexpr auto accept_error_pause = std::chrono::milliseconds(200);

constexpr std::string_view plain_text = "text/plain; charset=utf-8";

Response body_too_large() {
    return text_response(413, plain_text, "Failed to buffer the request body: length limit exceeded");
}

Response body_unreadable(std::string_view reason) {
    return text_response(400, plain_text, fmt::format("Failed to buffer the request body: {}", reason));
}

// Reads one request into plain values. The body grows with the bytes that arrive, never with
// the length a head announces, and the trailer section is counted and dropped: nothing here
// reads trailers, and holding them would let a peer spend memory past every limit.
class RequestParser final : public http::basic_parser<true> {
public:
    RequestParser() {
        header_limit(head_limit);
        // The size limit is the route's business: a refused or unknown request is answered
        // whatever length it announces.
        body_limit(boost::none);
    }
    ~RequestParser() override {
        if (budget_ != nullptr) {
            budget_->give(charged_);
        }
    }
    RequestParser(const RequestParser&) = delete;
    RequestParser& operator=(const RequestParser&) = delete;

    // The body's memory is taken from `budget` as it grows, and given back when the parser ends
    // (the handler has run by then); a growth the budget cannot give refuses the body as over
    // the limit.
    void charge_to(MemoryBudget& budget) { budget_ = &budget; }

    // Once the request is answered its body is of no more use: a refused one must not hold its
    // memory (or its share of the budget) while the answer is written and the connection lingers.
    void release_body() {
        std::string().swap(request_.body);
        if (budget_ != nullptr) {
            budget_->give(charged_);
            charged_ = 0;
        }
    }

    Request& request() { return request_; }
    unsigned version() const { return version_; }

    // Whether the parser, given `buffered` bytes now, could trip over its own assertion. After a
    // last chunk "0\r\n" with no chunk before it has come alone, Beast's parser takes the next
    // call to hold at least five bytes (its parse_chunk_header asserts so), while a peer may
    // send one byte at a time ("\r", then "\n"). Anything that can follow a chunk boundary
    // whole is at least five bytes long ("0\r\n\r\n"), so waiting for five never holds back a
    // request that could be complete.
    bool wants_more_first(std::size_t buffered) const {
        return is_header_done() && chunked() && chunk_left_ == 0 && buffered < 5;
    }

private:
    void on_request_impl(http::verb, beast::string_view method, beast::string_view target, int version,
                         boost::system::error_code& ec) override {
        guarded(ec, [&] {
            request_.method.assign(method.data(), method.size());
            request_.target.assign(target.data(), target.size());
            version_ = static_cast<unsigned>(version);
        });
    }

    void on_response_impl(int, beast::string_view, int, boost::system::error_code& ec) override {
        ec = http::error::bad_version;  // a request parser never sees a status line
    }

    void on_field_impl(http::field, beast::string_view name, beast::string_view value,
                       boost::system::error_code& ec) override {
        if (in_trailer_) {
            trailer_bytes_ += name.size() + value.size() + 4;
            if (trailer_bytes_ > head_limit) {
                ec = http::error::header_limit;
            }
            return;
        }
        guarded(ec, [&] { request_.headers.emplace_back(std::string(name), std::string(value)); });
    }

    void on_header_impl(boost::system::error_code&) override { in_trailer_ = true; }

    void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::system::error_code&) override {}

    std::size_t on_body_impl(beast::string_view bytes, boost::system::error_code& ec) override {
        return append(bytes, ec);
    }

    void on_chunk_header_impl(std::uint64_t size, beast::string_view, boost::system::error_code&) override {
        chunk_left_ = size;
    }

    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view bytes, boost::system::error_code& ec) override {
        const std::size_t taken = append(bytes, ec);
        chunk_left_ -= taken;
        return taken;
    }

    void on_finish_impl(boost::system::error_code&) override {}

    std::size_t append(beast::string_view bytes, boost::system::error_code& ec) {
        std::string& body = request_.body;
        const std::size_t wanted = body.size() + bytes.size();
        guarded(ec, [&] {
            if (wanted > body.capacity() && !grow(body, wanted)) {
                ec = http::error::body_limit;
                return;
            }
            body.append(bytes.data(), bytes.size());
        });
        return ec ? 0 : bytes.size();
    }

    // Powers of two: a body of exactly the limit (itself one) costs the limit, not the next step
    // of the string's own growth. A large step is asked to be backed by huge pages before a byte
    // lands in it, the bytes already read included. False when the budget has no room for it.
    bool grow(std::string& body, std::size_t wanted) {
        const std::size_t capacity = std::bit_ceil(wanted);
        if (budget_ != nullptr) {
            if (!budget_->take(capacity - charged_)) {
                return false;
            }
            charged_ = capacity;
        }
        if (capacity < huge_growth) {
            body.reserve(capacity);
            return true;
        }
        std::string grown;
        grown.reserve(capacity);
        platform::advise_huge_pages(grown.data(), grown.capacity());
        grown.append(body);
        body.swap(grown);
        return true;
    }

    // Memory running out for one request refuses that request rather than leaving the parser
    // by an exception, which nothing on the way up could catch.
    template <class F>
    static void guarded(boost::system::error_code& ec, F&& f) {
        try {
            f();
        } catch (const std::bad_alloc&) {
            ec = http::error::body_limit;
        } catch (const std::length_error&) {
            ec = http::error::body_limit;
        }
    }

    Request request_;
    unsigned version_ = 11;
    bool in_trailer_ = false;
    std::size_t trailer_bytes_ = 0;
    std::uint64_t chunk_left_ = 0;  // of the chunk being read; 0 at a chunk boundary
    MemoryBudget* budget_ = nullptr;
    std::size_t charged_ = 0;  // to budget_
};

// Informational, 204 and 304 answers have no body, and HTTP forbids a length on 204.
bool bodiless_status(unsigned status) { return status < 200 || status == 204 || status == 304; }

http::response<http::string_body> wire_response(Response response, unsigned version, bool keep_alive,
                                                bool head_only) {
    http::response<http::string_body> message;
    message.version(version);
    message.result(response.status);
    if (http::int_to_status(response.status) == http::status::unknown) {
        message.reason("Unknown");
    }
    for (auto& [name, value] : response.headers) {
        message.insert(name, value);
    }
    if (bodiless_status(response.status)) {
        // Nothing to say about a body that cannot be there.
    } else if (head_only) {
        message.content_length(response.body.size());
    } else {
        message.body() = std::move(response.body);
        message.prepare_payload();
    }
    message.keep_alive(keep_alive);
    return message;
}

// Errors of the message itself (a broken chunk, a bad length), as opposed to the peer going
// away, which deserves no answer.
bool is_message_error(const boost::system::error_code& error) {
    return error.category() == http::make_error_code(http::error::bad_chunk).category() &&
           error != http::error::partial_message && error != http::error::end_of_stream;
}

// A peer must keep the request or the answer moving: at least this much in every such
// window, or the connection ends. A body that trickles a byte now and then holds a connection
// (and what it has buffered) as surely as one that never comes.
struct Progress {
    static constexpr auto window = std::chrono::seconds(60);
    static constexpr std::size_t bytes_per_window = 60 * 1024;  // 1 KiB/s on average

    Clock::time_point deadline = Clock::now() + window;
    std::size_t bytes = 0;

    void moved(std::size_t n) {
        bytes += n;
        if (bytes >= bytes_per_window) {
            deadline = Clock::now() + window;
            bytes = 0;
        }
    }
};

enum class BodyRead { complete, refused, gone };

// Hands what is buffered to the parser, the way Beast's own read does, but never fewer bytes
// than the parser can take safely (see wants_more_first). need_more when it wants more bytes.
boost::system::error_code feed(RequestParser& parser, beast::flat_buffer& buffer) {
    if (buffer.size() == 0 || parser.wants_more_first(buffer.size())) {
        return http::error::need_more;
    }
    boost::system::error_code error;
    buffer.consume(parser.put(buffer.data(), error));
    return error;
}

// Reads the rest of the request into the parser, a network read at a time. A fault of the
// message itself is refused with an answer; a peer that stalls or goes away gets none.
Task<BodyRead> read_body(Stream& stream, beast::flat_buffer& buffer, RequestParser& parser, Response& refusal) {
    auto& socket = beast::get_lowest_layer(stream);
    parser.body_limit(body_limit);
    parser.eager(true);
    Progress progress;
    while (!parser.is_done()) {
        // Progress is what the body gained, not what came over the wire: chunk framing (its
        // extensions above all) would otherwise let a peer look busy while its body stands still.
        const std::size_t had = parser.request().body.size();
        boost::system::error_code error = feed(parser, buffer);
        progress.moved(parser.request().body.size() - had);
        if (error == http::error::need_more) {
            if (buffer.size() == buffer.max_size()) {
                error = http::error::buffer_overflow;  // a trailer section that never ends
            } else {
                socket.expires_at(progress.deadline);
                const std::size_t room = std::min<std::size_t>(buffer.max_size() - buffer.size(), 64 * 1024);
                auto [read_error, read] = co_await stream.async_read_some(buffer.prepare(room), tuple_awaitable);
                buffer.commit(read);
                if (read_error == asio::error::eof) {
                    // The peer's end of the stream: the message is whole only if its framing says so.
                    read_error = {};
                    parser.put_eof(read_error);
                    if (!read_error) {
                        continue;
                    }
                    co_return BodyRead::gone;
                }
                if (read_error) {
                    co_return BodyRead::gone;
                }
                continue;
            }
        }
        if (error == http::error::body_limit) {
            refusal = body_too_large();
            co_return BodyRead::refused;
        }
        if (error && is_message_error(error)) {
            refusal = body_unreadable(error.message());
            co_return BodyRead::refused;
        }
        if (error) {
            co_return BodyRead::gone;
        }
    }
    socket.expires_never();
    co_return BodyRead::complete;
}

Task<bool> write_response(Stream& stream, http::response<http::string_body>& message) {
    auto& socket = beast::get_lowest_layer(stream);
    http::response_serializer<http::string_body> serializer(message);
    Progress progress;
    while (!serializer.is_done()) {
        socket.expires_at(progress.deadline);
        auto [error, written] = co_await http::async_write_some(stream, serializer, tuple_awaitable);
        if (error) {
            co_return false;
        }
        progress.moved(written);
    }
    socket.expires_never();
    co_return true;
}

// What is left of the body that the head announced, past what is already buffered; nothing when
// the head gave no length (chunked), was never read whole, or its body is all in (what follows
// then is a next request, of no known length).
std::optional<std::uint64_t> announced_rest(const RequestParser& parser, const beast::flat_buffer& buffer) {
    if (!parser.is_header_done() || parser.is_done() || !parser.content_length_remaining()) {
        return std::nullopt;
    }
    const std::uint64_t rest = *parser.content_length_remaining();
    return rest > buffer.size() ? rest - buffer.size() : 0;
}

// Drops what the peer still sends of a request that was answered without being read whole,
// until it stops, the announced rest has come, or a bound is reached. A bound reached by the
// timer closes the socket on the spot (the stream's timeout does), so the TLS close that
// follows is not sent: the peer has had its answer for seconds by then.
Task<void> linger(Stream& stream, std::optional<std::uint64_t> announced) {
    auto& socket = beast::get_lowest_layer(stream);
    const auto until = Clock::now() + linger_total;
    const std::uint64_t most = announced ? std::min(*announced, linger_most) : linger_most;
    std::vector<char> scratch(16 * 1024);
    std::uint64_t dropped = 0;
    while (dropped < most) {
        socket.expires_at(std::min(until, Clock::now() + linger_idle));
        auto [error, read] = co_await stream.async_read_some(asio::buffer(scratch), tuple_awaitable);
        if (error) {
            break;
        }
        dropped += read;
    }
}

Task<void> close_gracefully(Stream& stream, bool unread_input, std::optional<std::uint64_t> announced) {
    if (unread_input && announced != 0) {
        co_await linger(stream, announced);
    }
    beast::get_lowest_layer(stream).expires_after(closing_grace);
    co_await stream.async_shutdown(tuple_awaitable);
}

// The answer to one request whose head has been read; nothing when the peer stalled or left
// in the middle of its body.
Task<std::optional<Response>> answer(const Service& service, Stream& stream, beast::flat_buffer& buffer,
                                     RequestParser& parser) {
    Request& request = parser.request();
    Router::Decision decision = service.router.decide(*service.state, request);
    if (!decision.answer && decision.route->check_head) {
        decision.answer = decision.route->check_head(request);
    }
    if (decision.answer) {
        co_return std::move(decision.answer);
    }
    if (decision.route->reads_body) {
        if (!decision.vouched) {
            parser.charge_to(*service.unpaired);
        }
        if (parser.content_length() && *parser.content_length() > body_limit) {
            // Refused on the announced length, before a byte of the body.
            co_return body_too_large();
        }
        // HTTP/1.0 clients know no interim answers, so their expectation is ignored.
        if (!parser.is_done() && parser.version() >= 11 &&
            beast::iequals(request.header("expect").value_or(""), "100-continue")) {
            http::response<http::empty_body> go_on{http::status::continue_, parser.version()};
            beast::get_lowest_layer(stream).expires_after(Progress::window);
            auto [continue_error, continue_bytes] = co_await http::async_write(stream, go_on, tuple_awaitable);
            beast::get_lowest_layer(stream).expires_never();
            if (continue_error) {
                co_return std::nullopt;
            }
        }
        Response refusal;
        switch (co_await read_body(stream, buffer, parser, refusal)) {
        case BodyRead::complete:
            break;
        case BodyRead::refused:
            co_return refusal;
        case BodyRead::gone:
            co_return std::nullopt;
        }
    }
    if (decision.route->off_loop && service.state->blocking) {
        auto running = asio::co_spawn(service.state->blocking,
                                      decision.route->handler(service.state, std::move(request)), asio::use_awaitable);
        co_return co_await std::move(running);
    }
    co_return co_await decision.route->handler(service.state, std::move(request));
}

Task<void> serve_requests(Stream& stream, const Service& service, const ConnectionLimits& limits) {
    beast::flat_buffer buffer(wire_buffer_limit);
    while (true) {
        RequestParser parser;
        beast::get_lowest_layer(stream).expires_after(limits.request_head);
        auto [head_error, head_bytes] = co_await http::async_read_header(stream, buffer, parser, tuple_awaitable);
        beast::get_lowest_layer(stream).expires_never();
        if (head_error) {
            co_return;
        }

        const unsigned version = parser.version();
        const bool head_only = parser.request().method == "HEAD";
        std::optional<Response> response = co_await answer(service, stream, buffer, parser);
        parser.release_body();
        if (!response) {
            co_return;
        }
        // A body left unread means the connection cannot carry another request after it.
        const bool unread_input = !parser.is_done();
        const bool keep_alive = parser.keep_alive() && !unread_input;

        auto message = wire_response(std::move(*response), version, keep_alive, head_only);
        if (!co_await write_response(stream, message)) {
            co_return;
        }
        if (!keep_alive) {
            co_await close_gracefully(stream, unread_input || buffer.size() > 0, announced_rest(parser, buffer));
            co_return;
        }
    }
}

}  // namespace

bool MemoryBudget::take(std::size_t bytes) {
    std::size_t now = held_.load(std::memory_order_relaxed);
    do {
        if (bytes > total_ - now) {
            return false;
        }
    } while (!held_.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
    return true;
}

void MemoryBudget::give(std::size_t bytes) { held_.fetch_sub(bytes, std::memory_order_relaxed); }

Task<void> serve_connection(tcp::socket socket, TlsServerConfig tls, std::shared_ptr<const Service> service,
                            ConnectionLimits limits) {
    try {
        Stream stream(beast::tcp_stream(std::move(socket)), *tls);
        beast::get_lowest_layer(stream).expires_after(limits.handshake);
        auto [handshake_error] = co_await stream.async_handshake(asio::ssl::stream_base::server, tuple_awaitable);
        if (handshake_error) {
            co_return;
        }
        co_await serve_requests(stream, *service, limits);
    } catch (...) {
        // A handler that failed fatally (its lock is marked broken) or ran out of memory ends
        // only this connection.
    }
}

namespace {

struct Accepted {
    boost::system::error_code error;
    int fd = -1;
    tcp::endpoint peer;

    static Accepted failed(boost::system::error_code error) { return {error, -1, {}}; }
};

// The next connection, as a descriptor that does not outlive an exec of the program: Asio's
// accept cannot ask for close-on-exec, so the loop waits on the listener and accepts itself.
Task<Accepted> accept_close_on_exec(tcp::acceptor& listener) {
    for (;;) {
        Accepted accepted;
        socklen_t length = static_cast<socklen_t>(accepted.peer.capacity());
        accepted.fd = ::accept4(listener.native_handle(), accepted.peer.data(), &length, SOCK_CLOEXEC);
        if (accepted.fd >= 0) {
            accepted.peer.resize(length);
            co_return accepted;
        }
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK) {
            auto [wait_error] = co_await listener.async_wait(tcp::acceptor::wait_read, tuple_awaitable);
            if (wait_error) {
                co_return Accepted::failed(wait_error);
            }
        } else if (error != EINTR && error != ECONNABORTED) {
            // ECONNABORTED: the peer gave up while queued; the next one is taken instead.
            co_return Accepted::failed(boost::system::error_code(error, boost::system::system_category()));
        }
    }
}

}  // namespace

Task<void> accept_loop(tcp::acceptor listener, TlsServerConfig tls, std::shared_ptr<EdgeState> state,
                       std::function<asio::any_io_executor()> pick) {
    auto service = std::make_shared<const Service>(
        Service{.router = build_router(), .state = state, .unpaired = std::make_shared<MemoryBudget>(unpaired_memory)});
    // Made before the first accept: the usual accept error is running out of descriptors,
    // which is no moment to set anything up.
    asio::steady_timer pause(listener.get_executor());
    // Readiness is only a hint (the peer may be gone again): an accept must never block the loop.
    boost::system::error_code mode_error;
    listener.non_blocking(true, mode_error);
    while (true) {
        auto [accept_error, descriptor, peer] = co_await accept_close_on_exec(listener);
        if (accept_error) {
            state->log(fmt::format("接收口收连接出错：{}", accept_error.message()));
            pause.expires_after(accept_error_pause);
            co_await pause.async_wait(tuple_awaitable);
            continue;
        }
        // The connection goes straight to the worker it will be served on.
        tcp::socket socket(pick());
        boost::system::error_code assign_error;
        socket.assign(peer.protocol(), descriptor, assign_error);
        if (assign_error) {
            ::close(descriptor);
            continue;
        }
        if (!is_lan_addr(peer.address())) {
            state->log(fmt::format("拒绝非局域网来的连接：{}", peer.address().to_string()));
            continue;  // the socket closes here, before any TLS byte
        }
        // Answers are whole messages written at once; holding a short one back until the
        // phone acknowledges the last (Nagle) only adds the phone's delayed-ACK time to it.
        socket.set_option(tcp::no_delay(true), assign_error);
        const auto executor = socket.get_executor();
        asio::co_spawn(executor, serve_connection(std::move(socket), tls, service), asio::detached);
    }
}

}  // namespace mirelo::edge
