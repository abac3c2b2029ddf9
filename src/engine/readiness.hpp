#pragma once
// Waiting until a started engine answers, then writing the engine link "engine.json" for the
// receiver and asking the receiver to read it again; and taking the link down again when the
// engine ends.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/app_handle.hpp"
#include "common/result.hpp"
#include "common/runtime.hpp"
#include "engine/catalogue.hpp"
#include "engine/engine_slot.hpp"

namespace mirelo::engine {

struct ReadinessSettings {
    std::chrono::milliseconds deadline{std::chrono::seconds(180)};
    std::chrono::milliseconds interval{std::chrono::seconds(1)};
    // Each health request on its own. A listener that accepts and never answers would
    // otherwise hold the wait past its deadline; an expiry counts as a failed request.
    std::chrono::milliseconds request_timeout{std::chrono::seconds(5)};
};

// The launch a readiness wait is for: its ticket, and the process group the engine leads.
struct EngineLaunch {
    std::shared_ptr<EngineLinkGate> gate;
    std::uint64_t ticket = 0;
    pid_t group = 0;
};

// Polls "http://127.0.0.1:{port}/healthz" until a 2xx answer from a listener of the launch's
// own group, or the deadline, then writes the link; its only outputs are the link and one
// status line through log_engine_line. Once the launch is no longer current (its engine ended
// or was stopped) it ends without either: a later launch has a wait of its own.
Task<void> wait_engine_ready(AppHandle& app, std::uint16_t port, std::string key, EngineChoice choice,
                             EngineLaunch launch, ReadinessSettings settings = {});

// "engine.json" in the app data folder's "edge": {"base":"http://127.0.0.1:{port}/","key":...},
// compact, readable by the owner only (the key is a secret); then the running receiver is
// linked to the engine whose process group `owner` listens there ("接收口还在启动，稍等再试"
// while it starts).
Result<> write_engine_json(AppHandle& app, std::uint16_t port, const std::string& key, pid_t owner);

// Withdraws every launch of the gate and the link with them: "engine.json" goes, and the
// running receiver forwards nothing until the next link is written (phones meanwhile get the
// receiver's answer for a missing engine). "engine.json 删不掉：{}" when the file stays.
Result<> withdraw_engine_link(AppHandle& app, EngineLinkGate& gate);

}  // namespace mirelo::engine
