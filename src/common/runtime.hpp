#pragma once
// The asynchronous runtime: one io_context driven by worker threads for the program's
// detached tasks (C++20 coroutines), a separate pool for blocking work that the tasks await,
// so that a long uv run or an archive unpack never stalls network work, and event loops of one
// thread each for connections.
//
// Connections do not share the tasks' io_context: its one queue serialises every completion,
// and under many phone connections its workers spend their time waking each other rather than
// working. A connection stays on one loop; a task stays free to run on any worker, so one that
// blocks for a moment holds up no one else.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <exception>
#include <expected>
#include <functional>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace mirelo {

namespace asio = boost::asio;

template <class T = void>
using Task = asio::awaitable<T>;

class Runtime {
public:
    using FaultHandler = std::function<void(std::string_view)>;

    // workers = 0 means the program's own count (default_workers), and there are as many
    // connection loops; blocking_threads = 0 means default_blocking_threads. The
    // fault handler receives the text of every exception that escapes a detached task or a
    // handler on one of the runtime's threads; without one the text is dropped.
    explicit Runtime(unsigned workers = 0, unsigned blocking_threads = 0, FaultHandler on_fault = {});

    // The program serves a few phones and runs one install or update at a time, whatever the
    // machine's core count: two task workers and two connection loops keep up with a handful
    // of phones (a forwarded request mostly waits on the engine), and three blocking threads
    // let an unpack and a digest run while a pairing still finds one free. Every thread is
    // named after its kind ("mirelo-task", "mirelo-conn", "mirelo-block") so that it can be
    // counted from outside.
    static constexpr unsigned default_workers = 2;
    static constexpr unsigned default_blocking_threads = 3;
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context& io() { return io_; }
    asio::any_io_executor executor() { return io_.get_executor(); }
    // The blocking pool, for work that must not hold a task's worker or a connection's loop.
    asio::any_io_executor blocking_executor() { return pool_.io.get_executor(); }

    // The next connection loop, in turn. What runs there runs on that loop's one thread.
    asio::any_io_executor connection_executor();

    // Starts a detached task. Nothing waits for it; an exception that leaves it is handed to
    // the fault handler instead of ending the process.
    void spawn(Task<void> task);

    // The same for a callable that returns the task, such as a capturing lambda coroutine:
    // the callable is kept alive in the task's frame, so its captures outlive every suspension.
    template <class F>
        requires std::is_invocable_r_v<Task<void>, F&>
    void spawn(F make_task) {
        asio::co_spawn(io_, std::move(make_task), fault_completion());
    }

    // Runs f on the blocking pool and resumes the awaiting task with its result (or its
    // exception) on the task's own executor.
    template <class F>
    Task<std::invoke_result_t<F&>> blocking(F f) {
        using R = std::invoke_result_t<F&>;
        // Named first: g++ 12 destroys a temporary written inside a co_await expression twice,
        // which frees whatever the callable owns twice.
        auto body = [fn = std::move(f)]() mutable -> Task<R> { co_return fn(); };
        auto spawned = asio::co_spawn(pool_.io.get_executor(), std::move(body), asio::use_awaitable);
        co_return co_await std::move(spawned);
    }

    // The same for a job that answers a Result: when the job throws instead (or the pool
    // fails), the exception's text becomes the error, as every other failure of a step is
    // reported.
    template <class F>
        requires requires(std::invoke_result_t<F&> r) { r.error(); }
    Task<std::invoke_result_t<F&>> blocking_result(F f) {
        using R = std::invoke_result_t<F&>;
        std::optional<std::string> failure;
        std::optional<R> result;
        // A handler cannot await: the failure is carried out of it first.
        try {
            auto running = blocking(std::move(f));
            result.emplace(co_await std::move(running));
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (failure) {
            co_return R(std::unexpect, std::move(*failure));
        }
        co_return std::move(*result);
    }

    // Stops the workers and the pool. From outside the runtime it also waits for them; from
    // one of its own tasks it only asks, and the destructor (never run on a worker) waits.
    void stop();

private:
    std::function<void(std::exception_ptr)> fault_completion();
    void report(std::exception_ptr error) const noexcept;
    void start_threads(asio::io_context& io, unsigned count, const char* name);
    void run_loop(asio::io_context& io, const char* name);
    bool on_worker() const;

    struct Loop {
        explicit Loop(int concurrency_hint) : io(concurrency_hint) {}
        asio::io_context io;
        asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    };

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::unique_ptr<Loop>> loops_;
    std::atomic<std::size_t> next_loop_{0};
    Loop pool_{BOOST_ASIO_CONCURRENCY_HINT_DEFAULT};
    std::vector<std::thread> workers_;  // every thread of the runtime, whatever it runs
    FaultHandler fault_;
};

// Suspends the calling task for d on the runtime's timer.
Task<void> sleep_for(std::chrono::steady_clock::duration d);

}  // namespace mirelo
