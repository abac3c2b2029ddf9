#pragma once
// Starting the speech engine of one tier and keeping it running: the engine's key and port,
// a supervisor thread that launches the engine process and relaunches it with back-off
// whenever it exits, the handle in the engine slot, and the readiness wait. Also the two ways
// an engine ends, and the status line through which the engine manager talks to the log and
// the page.

#include <sys/types.h>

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

// Starts the engine of the tier whose id is `choice` and returns once its supervisor is started
// (which starts a readiness wait for every launch); a previous engine is stopped first, and the
// receiver's link stays down until this one answers. Errors: the resolver's text,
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
    // The port of the last launch: kept by the next one while it is still free, since another
    // program may take it while the engine is down.
    std::uint16_t port = 0;
    std::uint16_t first_port = first_engine_port;
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<ChildSlot> child;
    std::shared_ptr<EngineJob> job;
    EngineLogSink sink;
    // Told of every launch, with its port and the process group it leads, so that the receiver
    // is linked to it once it answers.
    std::function<void(std::uint16_t port, pid_t group)> launched;
    // Run when the engine has exited on its own: the receiver's link goes, until the next
    // launch answers. An error is reported through the sink.
    std::function<Result<>()> withdraw_link;
    SupervisorClock clock{};
    std::uint64_t backoff_seconds = 5;
};

// The body of a supervisor thread: launch, watch, back off, again, until the stop flag is set.
void supervise_engine(SupervisorState state);

// The key in "key.txt" of the engine root: kept when its trimmed text has at least 32 bytes,
// otherwise 24 random bytes as 48 lowercase hex digits written in its place (owner only).
Result<std::string> engine_key(const std::filesystem::path& root);

// A port free on 127.0.0.1 among `first` and the nine after it: `current` while it is still
// free, else the next free one after it (round the ten), or the first free one when there is
// no current port. "端口 {first} 起往后 10 个都被占了" when all ten are taken.
Result<std::uint16_t> free_engine_port(std::uint16_t first = first_engine_port,
                                       std::optional<std::uint16_t> current = std::nullopt);

// "SHERPA_THREADS" for n logical processors: 4 for 0, else n / 2 within 2..8.
unsigned sherpa_threads(unsigned processors);

// The first regular file named like ffmpeg in the engine environment, in listing order.
std::optional<std::filesystem::path> find_ffmpeg(const std::filesystem::path& root);

// Supervisor threads still running, for tests that must outlive them.
std::size_t live_supervisors();

}  // namespace mirelo::engine
