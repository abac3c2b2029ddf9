#include "edge/server.hpp"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>

#include "edge/edge.hpp"
#include "edge/lan.hpp"
#include "edge/phone_api.hpp"

namespace mirelo::edge {

namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

using Stream = beast::ssl_stream<beast::tcp_stream>;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// Request heads larger than this end the connection; real phones send a few hundred bytes.
constexpr std::uint32_t head_limit = 64 * 1024;
// How long a closing connection waits for the peer's side of the TLS close, reading and
// dropping whatever the peer still sends, so that an upload refused before its body was read
// sees the answer instead of a reset.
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

Request request_head(const http::request<http::string_body>& message) {
    Request request{
        .method = std::string(message.method_string()),
        .target = std::string(message.target()),
        .headers = {},
        .body = {},
    };
    for (const auto& field : message) {
        request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    return request;
}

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
    if (head_only) {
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

Task<void> close_gracefully(Stream& stream) {
    beast::get_lowest_layer(stream).expires_after(closing_grace);
    co_await stream.async_shutdown(tuple_awaitable);
}

Task<void> serve_requests(Stream& stream, const Service& service, const ConnectionLimits& limits) {
    beast::flat_buffer buffer;
    while (true) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(head_limit);
        // The size limit is the route's business: a refused or unknown request is answered
        // whatever length it announces.
        parser.body_limit(boost::none);

        beast::get_lowest_layer(stream).expires_after(limits.request_head);
        auto [head_error, head_bytes] = co_await http::async_read_header(stream, buffer, parser, tuple_awaitable);
        beast::get_lowest_layer(stream).expires_never();
        if (head_error) {
            co_return;
        }

        Request request = request_head(parser.get());
        const unsigned version = parser.get().version();
        const bool head_only = request.method == "HEAD";
        bool keep_alive = parser.get().keep_alive();

        Router::Decision decision = service.router.decide(*service.state, request);
        if (!decision.answer && decision.route->check_head) {
            decision.answer = decision.route->check_head(request);
        }
        Response response;
        if (decision.answer || !decision.route->reads_body) {
            // The body stays unread, so the connection cannot carry another request after it.
            keep_alive = keep_alive && parser.is_done();
            if (decision.answer) {
                response = std::move(*decision.answer);
            } else {
                response = co_await decision.route->handler(service.state, std::move(request));
            }
        } else if (parser.content_length() && *parser.content_length() > body_limit) {
            // Refused on the announced length, before a byte of the body.
            response = body_too_large();
            keep_alive = false;
        } else {
            bool body_read = true;
            if (!parser.is_done()) {
                parser.body_limit(body_limit);
                if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
                    http::response<http::empty_body> go_on{http::status::continue_, version};
                    auto [continue_error, continue_bytes] = co_await http::async_write(stream, go_on, tuple_awaitable);
                    if (continue_error) {
                        co_return;
                    }
                }
                auto [body_error, body_bytes] = co_await http::async_read(stream, buffer, parser, tuple_awaitable);
                if (body_error == http::error::body_limit) {
                    response = body_too_large();
                } else if (body_error && is_message_error(body_error)) {
                    response = body_unreadable(body_error.message());
                } else if (body_error) {
                    co_return;
                }
                body_read = !body_error;
                keep_alive = keep_alive && body_read;
            }
            if (body_read) {
                request.body = std::move(parser.get().body());
                response = co_await decision.route->handler(service.state, std::move(request));
            }
        }

        auto message = wire_response(std::move(response), version, keep_alive, head_only);
        auto [write_error, written] = co_await http::async_write(stream, message, tuple_awaitable);
        if (write_error) {
            co_return;
        }
        if (!keep_alive) {
            co_await close_gracefully(stream);
            co_return;
        }
    }
}

}  // namespace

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
        // A handler that failed fatally (its lock is marked broken) ends only this connection.
    }
}

Task<void> accept_loop(tcp::acceptor listener, TlsServerConfig tls, std::shared_ptr<EdgeState> state,
                       std::function<asio::any_io_executor()> pick) {
    auto service = std::make_shared<const Service>(Service{.router = build_router(), .state = state});
    // Made before the first accept: the usual accept error is running out of descriptors,
    // which is no moment to set anything up.
    asio::steady_timer pause(listener.get_executor());
    while (true) {
        auto [accept_error, accepted] = co_await listener.async_accept(tuple_awaitable);
        if (accept_error) {
            state->log(fmt::format("接收口收连接出错：{}", accept_error.message()));
            pause.expires_after(accept_error_pause);
            co_await pause.async_wait(tuple_awaitable);
            continue;
        }
        boost::system::error_code peer_error;
        const tcp::endpoint peer = accepted.remote_endpoint(peer_error);
        if (peer_error) {
            continue;  // gone before it could be looked at
        }
        if (!is_lan_addr(peer.address())) {
            state->log(fmt::format("拒绝非局域网来的连接：{}", peer.address().to_string()));
            continue;  // the socket closes here, before any TLS byte
        }
        // The connection moves to the worker it will be served on. Accepting there directly
        // would leave a pending socket of that worker inside this loop's task, which the
        // runtime cannot tear down in a safe order.
        const auto executor = pick();
        const auto protocol = peer.protocol();
        boost::system::error_code move_error;
        const auto descriptor = accepted.release(move_error);
        if (move_error) {
            continue;
        }
        tcp::socket socket(executor);
        socket.assign(protocol, descriptor, move_error);
        if (move_error) {
            ::close(descriptor);
            continue;
        }
        // Answers are whole messages written at once; holding a short one back until the
        // phone acknowledges the last (Nagle) only adds the phone's delayed-ACK time to it.
        socket.set_option(tcp::no_delay(true), move_error);
        asio::co_spawn(executor, serve_connection(std::move(socket), tls, service), asio::detached);
    }
}

}  // namespace mirelo::edge
