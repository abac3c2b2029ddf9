#pragma once
// Waiting until a started engine answers, then writing the engine link "engine.json" for the
// receiver and asking the receiver to read it again; and taking the link down again when the
// engine ends.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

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

// Which launch of one started engine may link the receiver to it. Every launch opens a new
// ticket; the engine's exit withdraws it together with the link, and a stopped engine links
// nothing more. Linking and withdrawing take turns under one lock, so that no link is written
// after the exit that withdrew it: between an exit and the next launch's answer the receiver
// forwards to nobody, whoever takes the port meanwhile.
class EngineLinkGate {
public:
    explicit EngineLinkGate(std::shared_ptr<const std::atomic<bool>> stop) : stop_(std::move(stop)) {}
    EngineLinkGate(const EngineLinkGate&) = delete;
    EngineLinkGate& operator=(const EngineLinkGate&) = delete;

    // A new launch; the one before it can link no more.
    std::uint64_t open() {
        std::lock_guard lock(mutex_);
        current_ = ++last_;
        return current_;
    }

    bool current(std::uint64_t ticket) {
        std::lock_guard lock(mutex_);
        return is_current(ticket);
    }

    // What `link` answers, when the ticket is still the current launch of an engine that is
    // not stopped; nothing, without running it, otherwise.
    template <class Link>
    std::optional<std::invoke_result_t<Link&>> link_if_current(std::uint64_t ticket, Link link) {
        std::lock_guard lock(mutex_);
        if (!is_current(ticket)) {
            return std::nullopt;
        }
        return link();
    }

    // No launch so far may link any more; `unlink` runs under the same lock.
    template <class Unlink>
    std::invoke_result_t<Unlink&> withdraw(Unlink unlink) {
        std::lock_guard lock(mutex_);
        current_ = 0;
        return unlink();
    }

private:
    bool is_current(std::uint64_t ticket) const { return ticket != 0 && ticket == current_ && !stop_->load(); }

    std::mutex mutex_;
    std::uint64_t last_ = 0;
    std::uint64_t current_ = 0;  // 0: none
    std::shared_ptr<const std::atomic<bool>> stop_;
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
// compact, readable by the owner only (the key is a secret); then the receiver's reload.
Result<> write_engine_json(AppHandle& app, std::uint16_t port, const std::string& key);

// Withdraws every launch of the gate and the link with them: "engine.json" goes, and the
// running receiver forwards nothing until the next link is written (phones meanwhile get the
// receiver's answer for a missing engine). "engine.json 删不掉：{}" when the file stays.
Result<> withdraw_engine_link(AppHandle& app, EngineLinkGate& gate);

}  // namespace mirelo::engine
