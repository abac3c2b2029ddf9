/*
 * Builds and drives the runtime's threads: a shared io_context for detached tasks, one
 * single-threaded loop per task worker for connections, and a blocking pool, each kept alive by a
 * work guard so that run() waits instead of returning when idle. Every thread runs its context
 * through run_loop, which hands escaping exceptions to the fault handler and resumes. Stopping
 * releases every guard and stops every context before joining.
 */
#include "common/runtime.hpp"

#include <algorithm>
#include <exception>

#include <pthread.h>

#include <boost/asio/detached.hpp>

namespace mirelo {

Runtime::Runtime(unsigned workers, unsigned blocking_threads, FaultHandler on_fault)
    : work_(asio::make_work_guard(io_)), fault_(std::move(on_fault)) {
    const unsigned count = workers == 0 ? default_workers : workers;
    const unsigned blocking = blocking_threads == 0 ? default_blocking_threads : blocking_threads;
    loops_.reserve(count);
    // The threads are count task workers, count connection loops of one thread each, and the
    // blocking pool: with the defaults, 2 + 2 + 3 = 7.
    workers_.reserve(2 * count + blocking);
    for (unsigned i = 0; i < count; ++i) {
        loops_.push_back(std::make_unique<Loop>(1));
    }
    start_threads(io_, count, "mirelo-task");
    for (auto& loop : loops_) {
        start_threads(loop->io, 1, "mirelo-conn");
    }
    start_threads(pool_.io, blocking, "mirelo-block");
}

void Runtime::start_threads(asio::io_context& io, unsigned count, const char* name) {
    for (unsigned i = 0; i < count; ++i) {
        workers_.emplace_back([this, &io, name] { run_loop(io, name); });
    }
}

asio::any_io_executor Runtime::connection_executor() {
    // The relaxed counter only spreads connections and orders nothing: with two loops, successive
    // calls get loops 0, 1, 0, 1.
    return loops_[next_loop_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]->io.get_executor();
}

Runtime::~Runtime() { stop(); }

bool Runtime::on_worker() const {
    const auto self = std::this_thread::get_id();
    return std::ranges::any_of(workers_, [self](const std::thread& worker) { return worker.get_id() == self; });
}

void Runtime::stop() {
    work_.reset();
    io_.stop();
    for (auto& loop : loops_) {
        loop->work.reset();
        loop->io.stop();
    }
    pool_.work.reset();
    pool_.io.stop();
    // A thread joining itself would throw std::system_error, so a stop from inside the runtime
    // skips the joins.
    if (on_worker()) {
        return;
    }
    for (auto& worker : workers_) {
        if (worker.joinable()) {
            worker.join();
        }
    }
}

// A handler that throws leaves run() by its exception; the loop itself is unharmed and every
// other task on it goes on, so the thread reports the fault and runs the loop again rather
// than end the process.
void Runtime::run_loop(asio::io_context& io, const char* name) {
    ::pthread_setname_np(::pthread_self(), name);
    while (true) {
        try {
            // run() returns normally only after stop(), or once the guard is gone and the queue is
            // empty, which ends the thread.
            io.run();
            return;
        } catch (...) {
            report(std::current_exception());
        }
    }
}

void Runtime::report(std::exception_ptr error) const noexcept {
    if (!error || !fault_) {
        return;
    }
    try {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            fault_(e.what());
        } catch (...) {
            fault_("unknown exception");
        }
    } catch (...) {
        // The report itself failed (out of memory): the fault goes unreported.
    }
}

std::function<void(std::exception_ptr)> Runtime::fault_completion() {
    return [this](std::exception_ptr error) { report(error); };
}

// A task that finishes normally passes a null exception_ptr, which report ignores.
void Runtime::spawn(Task<void> task) { asio::co_spawn(io_, std::move(task), fault_completion()); }

Task<void> sleep_for(std::chrono::steady_clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace mirelo
