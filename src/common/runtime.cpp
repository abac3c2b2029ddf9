#include "common/runtime.hpp"

#include <algorithm>
#include <exception>

#include <boost/asio/detached.hpp>

namespace mirelo {

namespace {

unsigned default_workers() {
    return std::max(2u, std::thread::hardware_concurrency());
}

}  // namespace

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : work_(asio::make_work_guard(io_)),
      pool_(blocking_threads == 0 ? default_workers() : blocking_threads) {
    const unsigned count = workers == 0 ? default_workers() : workers;
    workers_.reserve(count);
    for (unsigned i = 0; i < count; ++i) {
        workers_.emplace_back([this] { io_.run(); });
    }
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
    work_.reset();
    io_.stop();
    for (auto& worker : workers_) {
        if (!worker.joinable()) {
            continue;
        }
        if (worker.get_id() == std::this_thread::get_id()) {
            worker.detach();  // a task asked for the stop; its own thread ends when it returns
        } else {
            worker.join();
        }
    }
    pool_.stop();
    pool_.join();
}

void Runtime::set_fault_handler(FaultHandler handler) { fault_ = std::move(handler); }

void Runtime::spawn(Task<void> task) {
    asio::co_spawn(io_, std::move(task), [this](std::exception_ptr error) {
        if (!error || !fault_) {
            return;
        }
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            fault_(e.what());
        } catch (...) {
            fault_("unknown exception");
        }
    });
}

Task<void> sleep_for(std::chrono::steady_clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace mirelo
