#pragma once
// The receiver's requests and answers as plain values, and the small router that decides
// what each request gets. Nothing here knows the wire: the server reads the head, asks the
// router, and reads the body only when the chosen handler wants it, so a refused upload is
// answered without receiving its bytes.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/http_client.hpp"
#include "common/json_record.hpp"
#include "common/runtime.hpp"

namespace mirelo::edge {

struct EdgeState;

// The largest request body the receiver takes in (audio uploads); one byte more is refused
// with 413 before anything reaches a handler.
inline constexpr std::size_t body_limit = 64ull * 1024 * 1024;

struct Request {
    std::string method;  // as received, such as "GET"
    std::string target;  // as received: the path and the query
    Headers headers;     // in the order received, names spelled as the phone spelled them
    std::string body;    // empty until the server has read it for a handler that wants it

    // The target's path, "/" when it has none; an absolute-form target loses its scheme and
    // authority.
    std::string_view path() const;
    // The path and, when the target has one, "?" and the query.
    std::string_view path_and_query() const;
    // The value of the first field of that name, whatever its letter case.
    std::optional<std::string_view> header(std::string_view name) const;
};

struct Response {
    std::uint16_t status = 200;
    Headers headers;
    std::string body;
};

// An answer with a body of the given content type.
Response text_response(std::uint16_t status, std::string_view content_type, std::string body);

// The receiver's own error answer: {"error":{"code","message","type":"invalid_request_error"}}.
Response error_response(std::uint16_t status, std::string_view code, std::string_view message);

// The answer for every path without a route.
Response handle_fallback();

// The body read as a JSON record, or the HTTP server's own refusal: 415 without a JSON
// content type, 400 for text that is not JSON, 422 for JSON that is not the record.
template <json::Record T>
std::expected<T, Response> json_body(const Request& request);

using Handler = std::function<Task<Response>(std::shared_ptr<EdgeState> state, Request request)>;
// A layer in front of a group of routes: an answer of its own, or nothing to let the request
// through.
using Gate = std::function<std::optional<Response>(EdgeState& state, const Request& head)>;

class Router {
public:
    // A group of routes behind one gate (or none). The gate also stands in front of the
    // wrong-method answer of its paths.
    struct Route {
        std::string method;
        std::string pattern;  // exact path; a segment "{id}" matches one segment
        Handler handler;
        bool reads_body = true;
        // A refusal decided from the head, before the body is read or its size judged.
        std::function<std::optional<Response>(const Request& head)> check_head{};
        // The handler's work grows with the body (parsing it whole): it runs on the blocking
        // pool, so that a large body never holds the other connections of its loop.
        bool off_loop = false;
    };

    void add_group(std::vector<Route> routes, Gate gate = {});

    // What a request gets, decided from its head alone.
    struct Decision {
        std::optional<Response> answer;    // given at once, the body left unread
        const Route* route = nullptr;      // otherwise: read the body if the route wants it, then run
        bool vouched = false;              // a gate let the request through (a paired phone's token)
    };
    Decision decide(EdgeState& state, const Request& head) const;

private:
    struct Group {
        std::vector<Route> routes;
        Gate gate;
    };
    std::vector<Group> groups_;
};

// Whether `path` matches `pattern` segment by segment.
bool path_matches(std::string_view pattern, std::string_view path);

// ---------------------------------------------------------------------------------------------

bool is_json_content_type(std::string_view value);

// 415 unless the request says its body is JSON.
std::optional<Response> require_json_content_type(const Request& head);

template <json::Record T>
std::expected<T, Response> json_body(const Request& request) {
    if (auto refused = require_json_content_type(request)) {
        return std::unexpected(std::move(*refused));
    }
    // Streaming: the body is a peer's, up to 64 MiB of it, and the first fault ends the reading.
    auto record = json::read_record_streaming<T>(request.body);
    if (!record) {
        if (record.error().kind == json::ErrorKind::syntax) {
            return std::unexpected(text_response(
                400, "text/plain; charset=utf-8",
                fmt::format("Failed to parse the request body as JSON: {}", record.error().message)));
        }
        return std::unexpected(
            text_response(422, "text/plain; charset=utf-8",
                          fmt::format("Failed to deserialize the JSON body into the target type: {}",
                                      record.error().message)));
    }
    return std::move(*record);
}

}  // namespace mirelo::edge
