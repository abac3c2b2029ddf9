#include "edge/phone_api.hpp"

#include <algorithm>
#include <cctype>

#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/encoding.hpp"
#include "edge/edge.hpp"
#include "edge/registry.hpp"
#include "platform/child.hpp"

namespace mirelo::edge {

namespace urls = boost::urls;

namespace {

constexpr std::string_view json_type = "application/json";

Response unauthorized() {
    return error_response(401, "invalid_api_key", "这台手机还没和电脑配对，或已被取消配对");
}

Response engine_missing(std::string_view message) { return error_response(503, "engine_missing", message); }

bool visible_ascii_or_tab(std::string_view value) {
    return std::ranges::all_of(value, [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte == 0x09 || (byte >= 0x20 && byte <= 0x7E);
    });
}

// Bytes that may stand as they are in a path or query; everything else but a valid escape is
// escaped, so that what the phone's HTTP stack let through still makes a URL.
bool allowed_in_reference(char c) {
    const bool letter_or_digit = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    return letter_or_digit || std::string_view("-._~!$&'()*+,;=:@/?").find(c) != std::string_view::npos;
}

std::string escaped_reference(std::string_view target) {
    std::string out;
    out.reserve(target.size());
    for (std::size_t i = 0; i < target.size(); ++i) {
        const char c = target[i];
        const bool valid_escape = c == '%' && i + 2 < target.size() &&
                                  std::isxdigit(static_cast<unsigned char>(target[i + 1])) != 0 &&
                                  std::isxdigit(static_cast<unsigned char>(target[i + 2])) != 0;
        if (allowed_in_reference(c) || valid_escape) {
            out.push_back(c);
        } else {
            out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
        }
    }
    return out;
}

}  // namespace

std::optional<std::string> engine_url(std::string_view base, std::string_view path_and_query) {
    const auto parsed_base = urls::parse_uri(base);
    // Only a base with an authority ("//host:port") can take the phone's absolute path;
    // "mailto:…", "urn:…" or "http:relative" cannot.
    if (!parsed_base || !parsed_base->has_authority()) {
        return std::nullopt;
    }
    // The target is put after the engine's origin as it came, not resolved as a reference:
    // resolving removes dot segments (Boost.URL even decodes "%2F" while doing so), and the
    // request would then reach another engine path than the route it matched here.
    std::string url = fmt::format("{}://{}", parsed_base->scheme(), parsed_base->encoded_authority());
    if (!path_and_query.starts_with('/')) {
        url.push_back('/');
    }
    url += escaped_reference(path_and_query);
    return url;
}

Response handle_hello(EdgeState& state) {
    std::string pc_id;
    {
        auto registry = state.registry.lock();
        if (!registry.poisoned()) {
            pc_id = registry->pc_id;
        }
    }
    nlohmann::ordered_json reply;
    reply["id"] = std::move(pc_id);
    reply["name"] = state.pc_name;
    reply["service"] = "mirelo-pc";
    reply["version"] = state.version;
    return text_response(200, json_type, json::dump_compact(reply));
}

Response handle_pair(EdgeState& state, const Request& request) {
    auto pair = json_body<PairRequest>(request);
    if (!pair) {
        return std::move(pair.error());
    }
    if (pair->phone_id.empty() || pair->phone_id.size() > max_phone_id_bytes ||
        pair->phone_name.size() > max_phone_name_bytes) {
        return error_response(400, "invalid_request", "手机编号或名字不对");
    }

    std::expected<std::string, PairError> token = std::unexpected(PairError::no_offer());
    std::string pc_id;
    {
        auto registry = state.registry.lock();
        if (registry.poisoned()) {
            return error_response(500, "internal_error", "电脑内部状态坏了，请重开岚栖");
        }
        token = confirm_pairing(*registry, pair->secret, pair->phone_id, pair->phone_name,
                                std::chrono::steady_clock::now());
        if (token) {
            pc_id = registry->pc_id;
        }
    }
    if (!token) {
        const std::string reason = token.error().text();
        state.log(fmt::format("手机配对没成：{}", reason));
        return error_response(403, "pairing_refused", reason);
    }
    state.log(fmt::format("手机配对成功：{}（{}）", pair->phone_name, pair->phone_id));
    nlohmann::ordered_json reply;
    reply["model"] = "mirelo-local";
    reply["name"] = state.pc_name;
    reply["pc_id"] = std::move(pc_id);
    reply["token"] = std::move(*token);
    return text_response(200, json_type, json::dump_compact(reply));
}

std::optional<Response> require_token(EdgeState& state, const Request& request) {
    const auto value = request.header("authorization");
    if (!value || value->empty() || !visible_ascii_or_tab(*value)) {
        return unauthorized();
    }
    constexpr std::string_view scheme = "Bearer ";
    if (!value->starts_with(scheme) || value->size() == scheme.size()) {
        return unauthorized();
    }
    // Hashed before the lock: every forwarded request of every phone passes through it.
    const std::string digest = sha256_hex(value->substr(scheme.size()));
    std::optional<std::string> phone;
    {
        auto registry = state.registry.lock();
        if (registry.poisoned()) {
            return unauthorized();
        }
        phone = phone_with_token_digest(*registry, digest);
    }
    if (!phone) {
        return unauthorized();
    }
    return std::nullopt;
}

Task<Response> proxy_to_engine(std::shared_ptr<EdgeState> state, Request request) {
    std::optional<Engine> engine;
    std::optional<pid_t> owner;
    {
        auto link = state->engine.lock();
        if (!link.poisoned()) {
            engine = link->usable();
            owner = link->owner;
        }
    }
    if (!engine) {
        co_return engine_missing("这台电脑还没装好转写引擎");
    }
    auto url = engine_url(engine->base, request.path_and_query());
    if (!url) {
        co_return engine_missing("转写引擎地址写错了");
    }

    HttpRequest forwarded{
        .method = std::move(request.method),
        .url = std::move(*url),
        .headers = {{"Authorization", fmt::format("Bearer {}", engine->key)}},
        .body = std::move(request.body),
        .timeout = engine_exchange_limit,
        .connect_timeout = engine_exchange_limit,
        .path_as_is = true,
        // The engine's answer goes back as it is, a redirect included.
        .follow_redirects = false,
    };
    // The engine this program launched may be gone and its port taken by anyone: the key and
    // the phone's request go only over a connection to a listener of the engine's own group.
    // Looked at once per new connection, not per request.
    auto refused = std::make_shared<bool>(false);
    if (owner) {
        forwarded.check_connection = [group = *owner, refused](std::string_view address, long port) {
            const bool ours = address == "127.0.0.1" && port > 0 && port <= 65535 &&
                              platform::group_listens_on(group, static_cast<std::uint16_t>(port));
            *refused = !ours;
            return ours;
        };
    }
    for (const std::string_view name : {"content-type", "prefer", "idempotency-key"}) {
        if (const auto value = request.header(name)) {
            forwarded.headers.emplace_back(std::string(name), std::string(*value));
        }
    }

    // The body streams into memory so that a failure after the engine's head is told apart
    // from a failure to reach the engine at all.
    struct Answer {
        bool head_seen = false;
        long status = 0;
        std::optional<std::string> content_type;
        std::string body;
    };
    auto answer = std::make_shared<Answer>();
    auto on_head = [answer](long status, const Headers& headers) {
        answer->head_seen = true;
        answer->status = status;
        const auto found =
            std::ranges::find_if(headers, [](const auto& field) {
                return same_header_name(field.first, "content-type");
            });
        if (found != headers.end()) {
            answer->content_type = found->second;
        }
        return true;
    };
    auto on_chunk = [answer](std::span<const char> chunk) {
        answer->body.append(chunk.data(), chunk.size());
        return true;
    };
    Result<HttpResponse> sent = co_await state->client->stream(std::move(forwarded), on_head, on_chunk);
    if (!sent) {
        if (*refused) {
            co_return engine_missing("这台电脑还没装好转写引擎");
        }
        if (!answer->head_seen) {
            state->log(fmt::format("转给引擎失败：{}", sent.error()));
            co_return error_response(502, "engine_unreachable", "转写引擎没响应，请看电脑上的岚栖");
        }
        co_return error_response(502, "engine_unreachable", fmt::format("转写引擎回包没收全：{}", sent.error()));
    }
    const bool usable_status = answer->status >= 100 && answer->status <= 999;
    const auto status = usable_status ? static_cast<std::uint16_t>(answer->status) : std::uint16_t{502};
    co_return text_response(status, answer->content_type.value_or("application/octet-stream"), std::move(answer->body));
}

Router build_router() {
    Router router;
    const auto forward = [](std::shared_ptr<EdgeState> state, Request request) {
        return proxy_to_engine(std::move(state), std::move(request));
    };
    router.add_group(
        {
            {.method = "GET", .pattern = "/v1/models", .handler = forward},
            {.method = "POST", .pattern = "/v1/audio/transcriptions", .handler = forward},
            {.method = "GET", .pattern = "/v1/audio/transcriptions/{id}", .handler = forward},
        },
        require_token);
    router.add_group({
        {.method = "GET",
         .pattern = "/mirelo/hello",
         .handler = [](std::shared_ptr<EdgeState> state, Request) -> Task<Response> { co_return handle_hello(*state); },
         .reads_body = false},
        {.method = "POST",
         .pattern = "/mirelo/pair",
         .handler = [](std::shared_ptr<EdgeState> state, Request request) -> Task<Response> {
             co_return handle_pair(*state, request);
         },
         .reads_body = true,
         .check_head = require_json_content_type,
         .off_loop = true},
    });
    return router;
}

}  // namespace mirelo::edge
