#pragma once
// The engine's state slot: one mutex over the installation in progress, the last status line
// and the handle of the engine started last. Its mutex always comes before a running engine's
// child slot.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/poisonable.hpp"
#include "platform/child.hpp"

namespace mirelo::engine {

// The job every engine process of one start runs in: its process group (see platform/child).
using EngineJob = platform::ProcessGroupJob;

// The engine process of the current cycle, filled by the supervisor.
using ChildSlot = Poisonable<std::unique_ptr<platform::SpawnedProcess>>;

// One started engine. The supervisor thread holds the same three parts; letting go of the
// handle stops the engine.
class RunningEngine {
public:
    RunningEngine(std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<ChildSlot> child,
                  std::shared_ptr<EngineJob> job)
        : stop_(std::move(stop)), child_(std::move(child)), job_(std::move(job)) {}
    ~RunningEngine() { stop(); }
    RunningEngine(RunningEngine&&) noexcept = default;
    RunningEngine& operator=(RunningEngine&& other) noexcept {
        if (this != &other) {
            stop();
            stop_ = std::move(other.stop_);
            child_ = std::move(other.child_);
            job_ = std::move(other.job_);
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

private:
    std::shared_ptr<std::atomic<bool>> stop_;
    std::shared_ptr<ChildSlot> child_;
    std::shared_ptr<EngineJob> job_;
};

struct EngineState {
    std::optional<std::string> installing;
    std::optional<std::string> message;
    // The engine started last; replacing or taking it out stops that engine.
    std::optional<RunningEngine> running;
};

using EngineSlot = Poisonable<EngineState>;

}  // namespace mirelo::engine
