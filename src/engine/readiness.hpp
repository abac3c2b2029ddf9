#pragma once
// Waiting until a started engine answers, then writing the engine link "engine.json" for the
// receiver and asking the receiver to read it again.

#include <chrono>
#include <cstdint>
#include <string>

#include "common/app_handle.hpp"
#include "common/result.hpp"
#include "common/runtime.hpp"
#include "engine/catalogue.hpp"

namespace mirelo::engine {

struct ReadinessSettings {
    std::chrono::milliseconds deadline{std::chrono::seconds(180)};
    std::chrono::milliseconds interval{std::chrono::seconds(1)};
    // Each health request on its own. A listener that accepts and never answers would
    // otherwise hold the wait past its deadline; an expiry counts as a failed request.
    std::chrono::milliseconds request_timeout{std::chrono::seconds(5)};
};

// Polls "http://127.0.0.1:{port}/healthz" until a 2xx answer or the deadline, then writes
// the link; its only outputs are the link and one status line through log_engine_line.
Task<void> wait_engine_ready(AppHandle& app, std::uint16_t port, std::string key, EngineChoice choice,
                             ReadinessSettings settings = {});

// "engine.json" in the app data folder's "edge": {"base":"http://127.0.0.1:{port}/","key":...},
// compact, readable by the owner only (the key is a secret); then the receiver's reload.
Result<> write_engine_json(AppHandle& app, std::uint16_t port, const std::string& key);

}  // namespace mirelo::engine
