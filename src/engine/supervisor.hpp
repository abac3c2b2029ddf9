#pragma once
// Starting the speech engine of one tier and keeping it running: the engine's key and port,
// a supervisor thread that launches the engine process and relaunches it with back-off
// whenever it exits, the handle in the engine slot, and the readiness wait. Also the two ways
// an engine ends, and the status line through which the engine manager talks to the log and
// the page.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/app_handle.hpp"
#include "common/result.hpp"
#include "engine/engine_slot.hpp"
#include "engine/readiness.hpp"

namespace mirelo::engine {

inline constexpr std::uint16_t first_engine_port = 38213;
inline constexpr std::uint16_t engine_port_count = 10;

// The supervisor's sense of time. The program uses the steady clock and real sleeps; tests
// hand in a clock of their own so that the back-off sequence runs in moments.
struct SupervisorClock {
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
    std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds d) {
        std::this_thread::sleep_for(d);
    };
};

struct EngineTimings {
    SupervisorClock clock{};
    ReadinessSettings readiness{};
    // The first of the ten ports tried; tests that fill the range use one of their own, so
    // that programs other tests start meanwhile still find a port.
    std::uint16_t first_port = first_engine_port;
};

// Starts the engine of the tier whose id is `choice` and returns once its supervisor and its
// readiness wait are started; a previous engine is stopped first. Errors: the resolver's text,
// "没有这一档：{}", the random source's or the system's text for the key,
// "端口 {} 起往后 10 个都被占了", or the system's text for the log folder.
Result<> start_engine(AppHandle& app, std::string_view choice);
Result<> start_engine(AppHandle& app, std::string_view choice, const EngineTimings& timings);

// Ends that engine; never fails, harmless twice.
void stop_engine(RunningEngine& engine);

// Takes the running engine out of the slot and stops it; a poisoned slot or none: nothing.
void shutdown_engine(AppHandle& app);

// The line into the program's log, and kept as the engine's status for the page.
void log_engine_line(AppHandle& app, std::string_view line);

// What the supervisor reports through; the program's one instance passes to log_engine_line.
using EngineLogSink = std::function<void(std::string_view)>;

// Everything a supervisor thread is handed when it starts.
struct SupervisorState {
    std::filesystem::path root;
    std::filesystem::path source;
    std::string key;
    std::filesystem::path log_file;
    std::string backend;
    std::uint16_t port = 0;
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<ChildSlot> child;
    std::shared_ptr<EngineJob> job;
    EngineLogSink sink;
    SupervisorClock clock{};
    std::uint64_t backoff_seconds = 5;
};

// The body of a supervisor thread: launch, watch, back off, again, until the stop flag is set.
void supervise_engine(SupervisorState state);

// The key in "key.txt" of the engine root: kept when its trimmed text has at least 32 bytes,
// otherwise 24 random bytes as 48 lowercase hex digits written in its place (owner only).
Result<std::string> engine_key(const std::filesystem::path& root);

// The first port of `first` and the nine after it free on 127.0.0.1, or "端口 {first} 起往后
// 10 个都被占了".
Result<std::uint16_t> free_engine_port(std::uint16_t first = first_engine_port);

// "SHERPA_THREADS" for n logical processors: 4 for 0, else n / 2 within 2..8.
unsigned sherpa_threads(unsigned processors);

// The first regular file named like ffmpeg in the engine environment, in listing order.
std::optional<std::filesystem::path> find_ffmpeg(const std::filesystem::path& root);

// Supervisor threads still running, for tests that must outlive them.
std::size_t live_supervisors();

}  // namespace mirelo::engine
