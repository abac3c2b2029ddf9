/*
 * Turns request targets into paths, builds the receiver's plain and JSON error answers, and
 * decides from a request head alone which route serves it. Router::decide walks the groups in the
 * order add_group stored them. The first group with a route whose pattern matches the path owns
 * the request: its gate may answer first, then a route with a fitting method is chosen, or a 405
 * lists the methods that path takes. A path that no group knows gets the fallback 404.
 */
#include "edge/router.hpp"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

namespace mirelo::edge {

namespace {

constexpr std::string_view json_type = "application/json";

// A GET route also answers HEAD, as HTTP servers commonly do.
bool method_fits(std::string_view route_method, std::string_view method) {
    return route_method == method || (route_method == "GET" && method == "HEAD");
}

std::string lower(std::string_view text) {
    std::string out(text);
    // The cast to unsigned char keeps bytes above 127 out of tolower's undefined negative range.
    std::ranges::transform(out, out.begin(),
                           [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    return out;
}

// Only spaces and tabs are trimmed, the whitespace HTTP allows around a field value.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

}  // namespace

std::string_view Request::path_and_query() const {
    std::string_view rest = target;
    if (!rest.starts_with('/')) {
        // Absolute form ("http://host:port/path?query"): what follows the authority.
        if (const auto scheme_end = rest.find("://"); scheme_end != std::string_view::npos) {
            rest.remove_prefix(scheme_end + 3);
            const auto path_start = rest.find_first_of("/?");
            rest = path_start == std::string_view::npos ? std::string_view{} : rest.substr(path_start);
        }
    }
    if (const auto fragment = rest.find('#'); fragment != std::string_view::npos) {
        rest = rest.substr(0, fragment);
    }
    return rest;
}

std::string_view Request::path() const {
    std::string_view path = path_and_query();
    // With no "?", find returns npos and substr keeps the whole view.
    path = path.substr(0, path.find('?'));
    return path.empty() ? std::string_view("/") : path;
}

std::optional<std::string_view> Request::header(std::string_view name) const {
    // Only the first matching field counts; later duplicates are never seen.
    const auto found =
        std::ranges::find_if(headers, [&](const auto& field) { return same_header_name(field.first, name); });
    if (found == headers.end()) {
        return std::nullopt;
    }
    return std::string_view(found->second);
}

Response text_response(std::uint16_t status, std::string_view content_type, std::string body) {
    return Response{
        .status = status, .headers = {{"Content-Type", std::string(content_type)}}, .body = std::move(body)};
}

Response error_response(std::uint16_t status, std::string_view code, std::string_view message) {
    // ordered_json keeps insertion order, so the body always reads code, message, type.
    nlohmann::ordered_json error;
    error["code"] = code;
    error["message"] = message;
    error["type"] = "invalid_request_error";
    nlohmann::ordered_json body;
    body["error"] = std::move(error);
    return text_response(status, json_type, json::dump_compact(body));
}

Response handle_fallback() { return error_response(404, "invalid_request", "路径不存在"); }

bool is_json_content_type(std::string_view value) {
    // "type/subtype" with optional parameters; JSON is application/json or any
    // application/*+json.
    const std::string essence = lower(trim(value.substr(0, value.find(';'))));
    const auto slash = essence.find('/');
    if (slash == std::string::npos || essence.substr(0, slash) != "application") {
        return false;
    }
    const std::string_view subtype = std::string_view(essence).substr(slash + 1);
    return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

std::optional<Response> require_json_content_type(const Request& head) {
    // A missing Content-Type is refused like a wrong one.
    const auto content_type = head.header("content-type");
    if (content_type && is_json_content_type(*content_type)) {
        return std::nullopt;
    }
    return text_response(415, "text/plain; charset=utf-8", "Expected request with `Content-Type: application/json`");
}

bool path_matches(std::string_view pattern, std::string_view path) {
    // Example: pattern "/items/{id}" against "/items/7" compares "", then "items", then "{id}"
    // with "7", and both run out together. "/items/7/" leaves an empty path segment after the
    // pattern ends, so it fails.
    while (true) {
        const auto pattern_end = pattern.find('/');
        const auto path_end = path.find('/');
        const std::string_view want = pattern.substr(0, pattern_end);
        const std::string_view have = path.substr(0, path_end);
        // "{id}" takes any segment except an empty one.
        if (want == "{id}" ? have.empty() : want != have) {
            return false;
        }
        if (pattern_end == std::string_view::npos || path_end == std::string_view::npos) {
            return pattern_end == path_end;
        }
        pattern.remove_prefix(pattern_end + 1);
        path.remove_prefix(path_end + 1);
    }
}

void Router::add_group(std::vector<Route> routes, Gate gate) {
    groups_.push_back(Group{.routes = std::move(routes), .gate = std::move(gate)});
}

Router::Decision Router::decide(EdgeState& state, const Request& head) const {
    const std::string_view path = head.path();
    // Later groups are never asked about a path an earlier group knows, even if they hold a route
    // with the right method.
    for (const Group& group : groups_) {
        const bool known =
            std::ranges::any_of(group.routes, [&](const Route& r) { return path_matches(r.pattern, path); });
        if (!known) {
            continue;
        }
        // The gate runs before the method check, so a wrong method on a gated path still meets the
        // gate's refusal.
        if (group.gate) {
            if (auto refused = group.gate(state, head)) {
                return Decision{.answer = std::move(refused)};
            }
        }
        std::string allowed;
        for (const Route& route : group.routes) {
            if (!path_matches(route.pattern, path)) {
                continue;
            }
            if (method_fits(route.method, head.method)) {
                return Decision{.answer = std::nullopt, .route = &route, .vouched = static_cast<bool>(group.gate)};
            }
            // Example: GET and POST routes on one path give "Allow: GET,HEAD,POST".
            allowed += allowed.empty() ? route.method : "," + route.method;
            if (route.method == "GET") {
                allowed += ",HEAD";
            }
        }
        return Decision{.answer = Response{.status = 405, .headers = {{"Allow", allowed}}, .body = {}}};
    }
    return Decision{.answer = handle_fallback()};
}

}  // namespace mirelo::edge
