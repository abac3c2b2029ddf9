/*
 * Exercises Runtime: spawning tasks, blocking() running a callable off the awaiting thread and
 * resuming the task with its value or exception, and sleep_for. It also covers fault reporting for
 * exceptions escaping a task or a posted handler, and shutdown with work still pending. Each test
 * hands its result back through a std::promise and waits at most five seconds on the future, so a
 * hang becomes a failure instead of stalling the suite. The last two tests cover Poisonable, whose
 * lock guard records an exception thrown while it is held.
 */
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include "common/poisonable.hpp"
#include "common/runtime.hpp"

namespace mirelo {
namespace {

using namespace std::chrono_literals;

// Coroutine bodies are functions rather than capturing lambdas: a lambda's captures die with
// the temporary closure while the coroutine frame still refers to them.
Task<void> report_thread_and_value(Runtime& runtime, std::promise<std::pair<bool, int>>& done) {
    // The worker's id is taken before the await, so the callable can compare it with the thread it
    // actually runs on.
    const auto worker = std::this_thread::get_id();
    const auto [elsewhere, value] =
        co_await runtime.blocking([worker] { return std::pair{std::this_thread::get_id() != worker, 42}; });
    done.set_value({elsewhere, value});
}

// A callable that owns memory, as a file path does: it must come back once, not be freed twice.
Task<void> blocking_with_owned_capture(Runtime& runtime, std::promise<std::string>& done) {
    std::string owned(100, 'x');
    auto job = [owned] { return owned + "!"; };
    // The job is moved into blocking() and the awaitable is kept in a named variable before being
    // awaited as an rvalue. The captured string must survive both moves and come back as the 100
    // 'x' plus '!'.
    auto result = runtime.blocking(std::move(job));
    done.set_value(co_await std::move(result));
}

Task<void> catch_blocking_failure(Runtime& runtime, std::promise<std::string>& caught) {
    try {
        // The throw surfaces at the co_await, so the line setting "no exception" is never reached
        // and the catch records what().
        co_await runtime.blocking([]() -> int { throw std::runtime_error("disk gone"); });
        caught.set_value("no exception");
    } catch (const std::runtime_error& e) {
        caught.set_value(e.what());
    }
}

Task<void> fail_after_a_moment() {
    co_await sleep_for(1ms);
    // Thrown after the sleep has resumed the task, so nothing awaits this task and the exception
    // leaves it for the runtime's fault handler.
    throw std::runtime_error("系统随机数不可用");
}

Task<void> signal(std::promise<void>& done) {
    done.set_value();
    co_return;
}

Task<void> measure_sleep(std::promise<std::chrono::steady_clock::duration>& slept) {
    const auto start = std::chrono::steady_clock::now();
    co_await sleep_for(50ms);
    slept.set_value(std::chrono::steady_clock::now() - start);
}

TEST(Runtime, BlockingWorkRunsOffTheWorkersAndResumesWithItsResult) {
    std::promise<std::pair<bool, int>> done;
    Runtime runtime(2, 2);
    runtime.spawn(report_thread_and_value(runtime, done));
    auto future = done.get_future();
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(future.get(), (std::pair{true, 42}));
}

TEST(Runtime, BlockingWorkKeepsWhatItsCallableOwns) {
    std::promise<std::string> done;
    Runtime runtime(2, 2);
    runtime.spawn(blocking_with_owned_capture(runtime, done));
    auto future = done.get_future();
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(future.get(), std::string(100, 'x') + "!");
}

TEST(Runtime, AnExceptionFromBlockingWorkReachesTheTask) {
    std::promise<std::string> caught;
    Runtime runtime(2, 2);
    runtime.spawn(catch_blocking_failure(runtime, caught));
    auto future = caught.get_future();
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(future.get(), "disk gone");
}

TEST(Runtime, AnEscapingExceptionGoesToTheFaultHandlerAndTheRuntimeGoesOn) {
    std::promise<std::string> fault;
    std::promise<void> later;
    // The third constructor argument receives the text of an escaped exception; the test expects
    // exactly the thrown what().
    Runtime runtime(2, 2, [&](std::string_view text) { fault.set_value(std::string(text)); });
    runtime.spawn(fail_after_a_moment());
    auto future = fault.get_future();
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(future.get(), "系统随机数不可用");

    // A task spawned after the fault must still run, showing the fault did not stop the workers.
    runtime.spawn(signal(later));
    EXPECT_EQ(later.get_future().wait_for(5s), std::future_status::ready);
}

// A handler that throws outside any task (inside a library's composed operation, say) leaves
// run() by its exception: the thread reports it and runs its loop again, and every loop keeps
// serving, however often it happens.
TEST(Runtime, AHandlerThatThrowsOnAnyLoopIsReportedAndTheLoopsGoOn) {
    std::mutex mutex;
    std::vector<std::string> faults;
    Runtime runtime(2, 1, [&](std::string_view text) {
        const std::lock_guard lock(mutex);
        faults.emplace_back(text);
    });
    std::vector<asio::any_io_executor> loops = {runtime.executor()};
    for (int i = 0; i < 2; ++i) {
        loops.push_back(runtime.connection_executor());
    }
    // Each loop gets four throwing handlers and then one that sets a promise; that promise is
    // fulfilled only if the loop kept serving after all four throws.
    for (const auto& loop : loops) {
        for (int i = 0; i < 4; ++i) {
            asio::post(loop, [] { throw std::length_error("field value too large"); });
        }
    }
    for (const auto& loop : loops) {
        std::promise<void> served;
        asio::post(loop, [&served] { served.set_value(); });
        EXPECT_EQ(served.get_future().wait_for(5s), std::future_status::ready);
    }
    const auto reported = [&] {
        const std::lock_guard lock(mutex);
        return faults;
    };
    // Waits up to 500 × 10 ms = 5 s, because reports can arrive after the served promise is set;
    // with 3 loops × 4 throws, 12 reports are expected.
    for (int i = 0; i < 500 && reported().size() < loops.size() * 4; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(reported(), std::vector<std::string>(loops.size() * 4, "field value too large"));
}

TEST(Runtime, SleepWaitsAtLeastItsDuration) {
    std::promise<std::chrono::steady_clock::duration> slept;
    Runtime runtime(2, 1);
    runtime.spawn(measure_sleep(slept));
    auto future = slept.get_future();
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    // Only a lower bound is checked: a timer may fire late, but never before its 50 ms.
    EXPECT_GE(future.get(), 50ms);
}

TEST(Runtime, ACapturingLambdaTaskKeepsItsCapturesAcrossSuspensions) {
    std::promise<std::string> done;
    Runtime runtime(2, 1);
    std::string text = "captured";
    // Unlike the free functions above, this passes a capturing lambda straight to spawn; the test
    // holds only if copy is still readable after the 5 ms suspension.
    runtime.spawn([&done, copy = text]() -> Task<void> {
        co_await sleep_for(5ms);
        done.set_value(copy);
    });
    auto future = done.get_future();
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(future.get(), "captured");
}

Task<void> stop_from_inside(Runtime& runtime, std::promise<void>& asked) {
    runtime.stop();
    asked.set_value();
    co_return;
}

Task<void> sleep_long() { co_await sleep_for(std::chrono::hours(1)); }

TEST(Runtime, StoppingWithTasksInFlightOrFromInsideATaskEndsCleanly) {
    {
        Runtime runtime(2, 2);
        runtime.spawn(sleep_long());
        // The awaitable returned by blocking() is spawned directly instead of being awaited inside
        // a task.
        runtime.spawn(runtime.blocking([] { std::this_thread::sleep_for(20ms); }));
    }  // must not wait for the hour, nor crash
    std::promise<void> asked;
    // Held on the heap so the test can destroy the runtime explicitly, after the task has called
    // stop() on its own runtime.
    auto runtime = std::make_unique<Runtime>(2, 1);
    runtime->spawn(stop_from_inside(*runtime, asked));
    ASSERT_EQ(asked.get_future().wait_for(5s), std::future_status::ready);
    runtime.reset();  // the destructor waits for the workers the task could not join
}

TEST(Poisonable, AnExceptionWhileHoldingTheLockPoisonsIt) {
    Poisonable<int> value(1);
    {
        auto guard = value.lock();
        *guard = 2;
    }
    // The first guard ended without an exception, so the value must not be poisoned yet.
    EXPECT_FALSE(value.is_poisoned());
    try {
        auto guard = value.lock();
        *guard = 3;
        // The guard's destructor runs while this exception unwinds, which marks the value
        // poisoned; the write of 3 made before the throw remains.
        throw std::runtime_error("half way");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(value.is_poisoned());
    auto guard = value.lock();
    EXPECT_TRUE(guard.poisoned());
    EXPECT_EQ(*guard, 3);  // the value stays reachable for those who can use it
}

TEST(Poisonable, AGuardTakenWhileUnwindingAnotherExceptionDoesNotPoison) {
    Poisonable<int> value(0);
    // Cleanup takes and releases a guard while an unrelated exception unwinds. Poisoning must
    // therefore track exceptions raised while a guard is held, not any exception merely in flight.
    struct Cleanup {
        Poisonable<int>& target;
        ~Cleanup() {
            auto guard = target.lock();  // runs during unwinding, but itself completes
            *guard = 7;
        }
    };
    try {
        Cleanup cleanup{value};
        throw std::runtime_error("elsewhere");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(value.is_poisoned());
    EXPECT_EQ(*value.lock(), 7);
}

}  // namespace
}  // namespace mirelo
