#pragma once
// What the receiver answers phones: the hello, the pairing that turns a QR code's secret into
// a bearer token, the token check in front of the "/v1" routes, and the forwarding of those
// routes to the local speech engine, whose own key the phone never sees.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/runtime.hpp"
#include "edge/router.hpp"

namespace mirelo::edge {

struct EdgeState;

inline constexpr std::size_t max_phone_id_bytes = 128;
inline constexpr std::size_t max_phone_name_bytes = 200;
// The whole forwarded exchange, from connecting until the engine's answer has been read.
inline constexpr std::chrono::seconds engine_exchange_limit{660};

Response handle_hello(EdgeState& state);

// The pairing request's body has already been read.
Response handle_pair(EdgeState& state, const Request& request);

// 401 unless the request carries the bearer token of a paired phone.
std::optional<Response> require_token(EdgeState& state, const Request& request);

Task<Response> proxy_to_engine(std::shared_ptr<EdgeState> state, Request request);

// The engine link's scheme and authority followed by the phone's path and query byte for byte
// ("/" when there is none): no escape decoded, no dot segment removed, only bytes that cannot
// stand in a URL escaped. Nothing when the base is no URL that can carry a path.
std::optional<std::string> engine_url(std::string_view base, std::string_view path_and_query);

// The receiver's routes: the token-guarded "/v1" group and the two public routes.
Router build_router();

}  // namespace mirelo::edge
