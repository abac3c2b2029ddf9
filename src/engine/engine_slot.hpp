#pragma once
// The engine's state slot: one mutex over the installation in progress, the last status line
// and the handle of the engine started last. Its mutex always comes before a running engine's
// child slot.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "common/poisonable.hpp"
#include "platform/child.hpp"

namespace mirelo::engine {

// The job every engine process of one start runs in: its process group (see platform/child).
using EngineJob = platform::ProcessGroupJob;

// The engine process of the current cycle, filled by the supervisor.
using ChildSlot = Poisonable<std::unique_ptr<platform::SpawnedProcess>>;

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

// One started engine. The supervisor thread holds the same three parts and the gate through
// which its launches link the receiver; letting go of the handle stops the engine.
class RunningEngine {
public:
    RunningEngine(std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<ChildSlot> child,
                  std::shared_ptr<EngineJob> job, std::shared_ptr<EngineLinkGate> gate = nullptr)
        : stop_(std::move(stop)), child_(std::move(child)), job_(std::move(job)), gate_(std::move(gate)) {}
    ~RunningEngine() { stop(); }
    RunningEngine(RunningEngine&&) noexcept = default;
    RunningEngine& operator=(RunningEngine&& other) noexcept {
        if (this != &other) {
            stop();
            stop_ = std::move(other.stop_);
            child_ = std::move(other.child_);
            job_ = std::move(other.job_);
            gate_ = std::move(other.gate_);
        }
        return *this;
    }
    RunningEngine(const RunningEngine&) = delete;
    RunningEngine& operator=(const RunningEngine&) = delete;

    // The supervisor launches nothing more; the group is killed and the process in the child
    // slot killed and waited for. Harmless to repeat. Kept here rather than in the supervisor
    // so that whoever owns the slots can let go of an engine without linking the manager.
    void stop() noexcept {
        if (stop_) {
            stop_->store(true);
        }
        if (job_) {
            job_->terminate();
        }
        if (child_) {
            auto guard = child_->lock();
            if (!guard.poisoned() && *guard) {
                std::unique_ptr<platform::SpawnedProcess> process = std::move(*guard);
                process->kill_and_wait();
            }
        }
    }

    const std::shared_ptr<std::atomic<bool>>& stop_flag() const { return stop_; }
    const std::shared_ptr<ChildSlot>& child() const { return child_; }
    const std::shared_ptr<EngineJob>& job() const { return job_; }
    // Through which this engine's launches link the receiver; none when nothing may.
    const std::shared_ptr<EngineLinkGate>& gate() const { return gate_; }

private:
    std::shared_ptr<std::atomic<bool>> stop_;
    std::shared_ptr<ChildSlot> child_;
    std::shared_ptr<EngineJob> job_;
    std::shared_ptr<EngineLinkGate> gate_;
};

struct EngineState {
    std::optional<std::string> installing;
    std::optional<std::string> message;
    // The engine started last; replacing or taking it out stops that engine.
    std::optional<RunningEngine> running;
};

using EngineSlot = Poisonable<EngineState>;

}  // namespace mirelo::engine
