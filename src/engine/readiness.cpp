#include "engine/readiness.hpp"

#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/http_client.hpp"
#include "common/json_record.hpp"
#include "common/state_slots.hpp"
#include "edge/engine_link.hpp"
#include "engine/supervisor.hpp"
#include "pcmode/commands.hpp"
#include "pcmode/receiver.hpp"
#include "platform/child.hpp"

namespace mirelo::engine {

namespace {

bool receiver_failed(AppHandle& app) {
    auto error = app.slots().edge.error.lock();
    return !error.poisoned() && error->has_value();
}

}  // namespace

Result<> write_engine_json(AppHandle& app, std::uint16_t port, const std::string& key, pid_t owner) {
    auto data_dir = app.app_data_dir();
    if (!data_dir) {
        return fail(data_dir.error());
    }
    const auto folder = *data_dir / "edge";
    const edge::Engine link{.base = fmt::format("http://127.0.0.1:{}/", port), .key = key};
    const std::string text = json::write_compact(link);
    // Through a temporary file and a rename: the receiver reads this file at every start, and
    // a crash in the middle of writing it in place would leave it empty for the next one.
    if (auto written = write_file_atomic(folder / edge::engine_file_name, text); !written) {
        return written;
    }
    // Linked in place rather than reloaded from the file: the receiver must learn whose
    // engine this is, which the file does not say.
    auto receiver = pcmode::receiver_or_error(app.slots().edge);
    if (!receiver) {
        return fail(std::move(receiver.error()));
    }
    return edge::link_own_engine((*receiver)->state->engine, link, owner);
}

Result<> withdraw_engine_link(AppHandle& app, EngineLinkGate& gate) {
    return gate.withdraw([&app]() -> Result<> {
        Result<> outcome;
        // Without a data folder no link could have been written there.
        if (auto data_dir = app.app_data_dir()) {
            std::error_code ec;
            std::filesystem::remove(*data_dir / "edge" / edge::engine_file_name, ec);
            if (ec) {
                outcome = fail(caused("engine.json 删不掉", error_text(ec)));
            }
        }
        // Cleared in place rather than reloaded, so that a file that could not be removed is
        // not read back. A receiver still starting reads the file at its start.
        if (auto receiver = pcmode::receiver_or_error(app.slots().edge)) {
            edge::unlink_own_engine((*receiver)->state->engine);
        }
        return outcome;
    });
}

Task<void> wait_engine_ready(AppHandle& app, std::uint16_t port, std::string key, EngineChoice choice,
                             EngineLaunch launch, ReadinessSettings settings) {
    auto client = HttpClient::create(HttpClientOptions{.use_proxy = false});
    if (!client) {
        log_engine_line(app, client.error());
        co_return;
    }
    const auto deadline = std::chrono::steady_clock::now() + settings.deadline;
    const std::string url = fmt::format("http://127.0.0.1:{}/healthz", port);
    while (true) {
        if (!launch.gate->current(launch.ticket)) {
            co_return;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            log_engine_line(app, fmt::format("转写引擎 {} 秒内没起来，看 engine.log",
                                             std::chrono::duration_cast<std::chrono::seconds>(settings.deadline).count()));
            co_return;
        }
        HttpRequest request;
        request.url = url;
        request.timeout = settings.request_timeout;
        auto reply = co_await (*client)->send(std::move(request));
        if (reply && reply->status >= 200 && reply->status <= 299) {
            // Only the engine's own answer counts: another program can take the port between
            // its choice and the engine's start, and would answer just as well. Finding the
            // listener's owner reads /proc, which is blocking work.
            auto owning = app.runtime().blocking_result(
                [group = launch.group, port]() -> Result<bool> { return platform::group_listens_on(group, port); });
            if (const Result<bool> owned = co_await std::move(owning); owned && *owned) {
                break;
            }
        }
        co_await sleep_for(settings.interval);
    }
    // Until the link is in place (a full disk, a receiver still starting), it is tried again
    // while this launch is current, and the failure is said once.
    bool failure_said = false;
    while (true) {
        const auto written = launch.gate->link_if_current(
            launch.ticket, [&] { return write_engine_json(app, port, key, launch.group); });
        if (!written) {
            co_return;
        }
        if (*written) {
            log_engine_line(app, fmt::format("转写引擎就绪：{}", choice.title));
            co_return;
        }
        if (!failure_said) {
            log_engine_line(app, fmt::format("转写引擎起来了，但没接上接收口：{}", written->error()));
            failure_said = true;
        }
        // A receiver whose start failed never comes: nothing to link.
        if (receiver_failed(app)) {
            co_return;
        }
        co_await sleep_for(settings.interval);
    }
}

}  // namespace mirelo::engine
