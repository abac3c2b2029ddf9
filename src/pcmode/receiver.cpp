#include "pcmode/receiver.hpp"

#include "common/log.hpp"
#include "common/state_slots.hpp"
#include "config/context.hpp"
#include "common/encoding.hpp"
#include "platform/computer.hpp"
#include "platform/env.hpp"
#include "platform/profile.hpp"

namespace mirelo::pcmode {

void spawn_receiver_start(AppHandle& app) { app.runtime().spawn(start_receiver(app)); }

namespace {

Task<Result<edge::EdgeHandle>> start_with_settings(AppHandle& app, bool own_engine_only) {
    auto data = app.app_data_dir();
    if (!data) {
        co_return fail(caused("找不到程序数据目录", data.error()));
    }
    // A named local, not a temporary inside the co_await: GCC 12 destroys such temporaries
    // twice.
    edge::EdgeConfig config{
        .data_dir = *data / "edge",
        .pc_name = pc_display_name(),
        .version = app.context().package.version.to_string(),
        .log = [&app](std::string_view line) { log_line(app, line); },
        .port = edge::first_port,
        .connection_executor = [&app] { return app.runtime().connection_executor(); },
        .blocking = app.runtime().blocking_executor(),
        .own_engine_only = own_engine_only,
    };
    auto outcome = co_await edge::start_edge(std::move(config));
    co_return outcome;
}

}  // namespace

Task<void> start_receiver(AppHandle& app, bool own_engine_only) {
    Result<edge::EdgeHandle> outcome = co_await start_with_settings(app, own_engine_only);

    EdgeSlot& slot = app.slots().edge;
    if (!outcome) {
        log_line(app, caused("接收口起不来", outcome.error()));
        if (auto error = slot.error.lock(); !error.poisoned()) {
            *error = outcome.error();
        }
        co_return;
    }
    if (auto running = slot.running.lock(); !running.poisoned()) {
        *running = std::make_shared<edge::EdgeHandle>(std::move(*outcome));
    }
}

Result<std::shared_ptr<edge::EdgeHandle>> receiver_or_error(EdgeSlot& slot) {
    std::shared_ptr<edge::EdgeHandle> handle;
    {
        auto running = slot.running.lock();
        if (!running.poisoned()) {
            handle = *running;
        }
    }
    if (handle) {
        return handle;
    }
    std::optional<std::string> error;
    {
        auto stored = slot.error.lock();
        if (!stored.poisoned()) {
            error = *stored;
        }
    }
    if (error) {
        return fail(*error);
    }
    return fail("接收口还在启动，稍等再试");
}

std::string pc_display_name() {
    // The name goes into the hello and pairing answers (JSON) and the pairing link as text, so
    // a source that is not UTF-8 gives no name at all rather than one to mend. A variable set
    // to nothing is the user's choice and stays empty.
    if (auto name = platform::env_var(platform::profile::current.computer_name_variable);
        name && is_valid_utf8(*name)) {
        return *name;
    }
    if (auto host = platform::host_name(); host && is_valid_utf8(*host)) {
        return *host;
    }
    return "这台电脑";
}

}  // namespace mirelo::pcmode
