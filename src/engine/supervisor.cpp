#include "engine/supervisor.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "common/files.hpp"
#include "common/log.hpp"
#include "common/random.hpp"
#include "common/state_slots.hpp"
#include "engine/catalogue.hpp"
#include "platform/computer.hpp"
#include "platform/loopback.hpp"
#include "platform/profile.hpp"

namespace mirelo::engine {

namespace {

using namespace std::chrono_literals;

std::atomic<std::size_t> supervisors{0};

constexpr std::string_view blanks = " \t\n\v\f\r";

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// Well-formed UTF-8: no stray continuation bytes, no overlong forms, no surrogates, nothing
// above U+10FFFF.
bool is_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        char32_t point = 0;
        char32_t least = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2, point = lead & 0x1FU, least = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3, point = lead & 0x0FU, least = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4, point = lead & 0x07U, least = 0x10000;
        } else {
            return false;
        }
        if (i + length > text.size()) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            point = (point << 6) | (next & 0x3FU);
        }
        if (point < least || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
            return false;
        }
        i += length;
    }
    return true;
}

// Why the cycle ended: nothing to report, or the engine's exit while nobody stopped it.
std::optional<platform::ExitStatus> run_cycle(SupervisorState& state) {
    const auto ffmpeg = find_ffmpeg(state.root);
    if (!ffmpeg) {
        state.sink("引擎环境里缺 ffmpeg，请重新装一次");
        return std::nullopt;
    }

    // Chosen again for every launch: another program may have taken the port while the engine
    // was down, and the engine would then fail to listen on every relaunch.
    auto port = free_engine_port(state.first_port, state.port);
    if (!port) {
        state.sink(port.error());
        return std::nullopt;
    }
    state.port = *port;

    // Opened anew each cycle: the file may have been moved or deleted meanwhile.
    const int log_fd = ::open(state.log_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (log_fd < 0) {
        state.sink(errno_text(errno));
        return std::nullopt;
    }

    platform::SpawnOptions options{
        .program = venv_python_path(state.root),
        .arguments = {"-m", "uvicorn", "selfhost_asr.app:create_app", "--factory", "--host", "127.0.0.1", "--port",
                      std::to_string(state.port), "--no-access-log"},
        .environment =
            {
                {"PYTHONPATH", state.source.string()},
                {"PYTHONUTF8", "1"},
                {"PYTHONIOENCODING", "utf-8"},
                {"ASR_API_KEY", state.key},
                {"MODEL_NAMES", "mirelo-local"},
                {"ASR_BACKEND", state.backend},
                {"DIARIZATION_BACKEND", "none"},
                {"SHERPA_MODELS_DIR", models_path(state.root).string()},
                {"SHERPA_THREADS", std::to_string(sherpa_threads(platform::processor_count()))},
                {"FFMPEG_BINARY", ffmpeg->string()},
            },
        .working_dir = state.source,
        .output_fd = log_fd,
    };
    // Launched and put into the child slot under the slot's lock, which a stop takes too: a stop
    // either comes first, and nothing is launched, or finds the process in the slot and ends it,
    // so that an engine is gone once the stop that ended it returns. Reports wait until the lock
    // is let go: the sink takes the engine slot, which comes first in the lock order.
    std::optional<Result<platform::ExitWatch>> watch;
    std::optional<std::string> launch_failure;
    pid_t group = 0;
    {
        auto guard = state.child->lock();
        if (state.stop->load()) {
            ::close(log_fd);
            return std::nullopt;
        }
        auto spawned = platform::SpawnedProcess::spawn(options);
        ::close(log_fd);
        if (spawned) {
            std::unique_ptr<platform::SpawnedProcess> process = std::move(*spawned);
            // The process made its own group before it ran the engine, so joining the job
            // cannot fail here (on Windows it can, and the engine then runs outside the job).
            process->set_job(state.job);
            state.job->assign(process->pid());
            // Watched from before it is handed over, so that its end is learned the moment it
            // comes.
            watch.emplace(platform::ExitWatch::of(process->pid()));
            group = process->pid();
            *guard = std::move(process);
        } else {
            launch_failure = std::move(spawned.error());
        }
    }
    if (launch_failure) {
        state.sink(fmt::format("引擎起不来：{}", *launch_failure));
        return std::nullopt;
    }
    if (state.stop->load()) {
        // Stopped right after the launch: no report over a newer engine's status.
        return std::nullopt;
    }
    state.sink(fmt::format("转写引擎起来了（端口 {}，{}）", state.port, state.backend));
    state.launched(state.port, group);

    while (true) {
        // Without a pidfd (a kernel before 5.3) the child is looked at twice a second.
        const bool ended = *watch ? (*watch)->ended_within(500ms) : (state.clock.sleep(500ms), true);
        if (state.stop->load()) {
            return std::nullopt;
        }
        if (!ended) {
            continue;
        }
        if (*watch) {
            // Before anything else, before the process is even reaped: whatever takes the port
            // from now on must never see a phone's request.
            if (auto withdrawn = state.withdraw_link(); !withdrawn) {
                state.sink(withdrawn.error());
            }
        }
        std::optional<platform::ExitStatus> exited;
        {
            auto guard = state.child->lock();
            if (*guard) {
                exited = (*guard)->try_wait();
            }
        }
        // Reported only after the child slot is let go: the sink takes the engine slot, which
        // comes first in the lock order.
        if (state.stop->load()) {
            return std::nullopt;
        }
        if (exited) {
            if (!*watch) {
                if (auto withdrawn = state.withdraw_link(); !withdrawn) {
                    state.sink(withdrawn.error());
                }
            }
            return exited;
        }
    }
}

}  // namespace

unsigned sherpa_threads(unsigned processors) {
    if (processors == 0) {
        return 4;
    }
    return std::clamp(processors / 2, 2U, 8U);
}

std::optional<std::filesystem::path> find_ffmpeg(const std::filesystem::path& root) {
    std::error_code ec;
    std::filesystem::directory_iterator it(ffmpeg_folder_path(root), ec);
    if (ec) {
        return std::nullopt;
    }
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) {
            return std::nullopt;
        }
        std::error_code entry_error;
        if (platform::profile::current.is_ffmpeg_name(it->path().filename().string()) &&
            it->is_regular_file(entry_error) && !entry_error) {
            return it->path();
        }
    }
    return std::nullopt;
}

Result<std::string> engine_key(const std::filesystem::path& root) {
    const auto file = key_file_path(root);
    if (auto text = read_whole_file(file); text && is_utf8(*text)) {
        const auto key = trimmed(*text);
        if (key.size() >= 32) {
            // Kept as it is, but readable by its owner only, whoever made it.
            std::error_code ignored;
            std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                         ignored);
            return std::string(key);
        }
    }
    std::array<std::uint8_t, 24> bytes{};
    try {
        random_fill(bytes);
    } catch (const FatalFault& fault) {
        return fail(fault.what());
    }
    std::string key = hex_lower(bytes);
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    if (ec) {
        return fail(error_text(ec));
    }
    if (auto written = write_file_atomic(file, key); !written) {
        return fail(written.error());
    }
    return key;
}

Result<std::uint16_t> free_engine_port(std::uint16_t first, std::optional<std::uint16_t> current) {
    const unsigned start = current && *current >= first && *current - first < engine_port_count ? *current - first : 0U;
    for (unsigned offset = 0; offset < engine_port_count; ++offset) {
        const auto port = static_cast<std::uint16_t>(first + (start + offset) % engine_port_count);
        // Taken as the engine's server will take it: a port whose last connection lingers in
        // TIME_WAIT is free for it.
        if (const int fd = platform::listen_on_loopback(port); fd >= 0) {
            ::close(fd);
            return port;
        }
    }
    return fail("端口 {} 起往后 10 个都被占了", first);
}

void log_engine_line(AppHandle& app, std::string_view line) {
    log_line(app, line);
    auto guard = app.slots().engine.lock();
    if (guard.poisoned()) {
        return;
    }
    guard->message = std::string(line);
}

void stop_engine(RunningEngine& engine) { engine.stop(); }

void shutdown_engine(AppHandle& app) {
    auto guard = app.slots().engine.lock();
    if (guard.poisoned()) {
        return;
    }
    if (auto running = std::exchange(guard->running, std::nullopt)) {
        stop_engine(*running);
        // The link outlives no engine of this program: the next run confirms its own.
        if (running->gate()) {
            if (auto withdrawn = withdraw_engine_link(app, *running->gate()); !withdrawn) {
                log_line(app, withdrawn.error());
            }
        }
    }
}

void supervise_engine(SupervisorState state) {
    while (!state.stop->load()) {
        const auto started = state.clock.now();
        const auto exited = run_cycle(state);
        if (state.stop->load()) {
            return;
        }
        const auto ran = std::chrono::duration_cast<std::chrono::seconds>(state.clock.now() - started);
        const std::uint64_t delay = ran >= 600s ? 5 : state.backoff_seconds;
        if (exited) {
            state.sink(fmt::format("转写引擎退出了（{}），{} 秒后重开", exited->text(), delay));
        }
        state.clock.sleep(std::chrono::seconds(delay));
        state.backoff_seconds = std::min<std::uint64_t>(delay * 2, 300);
    }
}

std::size_t live_supervisors() { return supervisors.load(); }

Result<> start_engine(AppHandle& app, std::string_view choice) { return start_engine(app, choice, EngineTimings{}); }

namespace {

// What a start needs before anything is launched.
struct StartPlace {
    EngineDirs dirs;
    const EngineChoice* choice = nullptr;
    std::string key;
    std::uint16_t port = 0;
    std::filesystem::path log_dir;
};

// A start that failed leaves no link that no engine of this run confirmed: an earlier run's
// "engine.json" names a port anyone may hold by now. An engine still running from an earlier
// start keeps its own link.
void withdraw_unless_running(AppHandle& app) {
    {
        auto guard = app.slots().engine.lock();
        if (!guard.poisoned() && guard->running) {
            return;
        }
    }
    EngineLinkGate nobody(std::make_shared<std::atomic<bool>>(true));
    if (auto withdrawn = withdraw_engine_link(app, nobody); !withdrawn) {
        log_engine_line(app, withdrawn.error());
    }
}

Result<StartPlace> start_place(AppHandle& app, std::string_view choice_id, const EngineTimings& timings) {
    auto dirs = engine_dirs(app);
    if (!dirs) {
        return fail(dirs.error());
    }
    const EngineChoice* choice = find_choice(choice_id);
    if (choice == nullptr) {
        return fail("没有这一档：{}", choice_id);
    }
    auto key = engine_key(dirs->root);
    if (!key) {
        return fail(key.error());
    }
    auto port = free_engine_port(timings.first_port);
    if (!port) {
        return fail(port.error());
    }
    auto log_dir = app.app_log_dir();
    if (!log_dir) {
        return fail(log_dir.error());
    }
    std::error_code ec;
    std::filesystem::create_directories(*log_dir, ec);
    if (ec) {
        return fail(error_text(ec));
    }
    return StartPlace{.dirs = std::move(*dirs), .choice = choice, .key = std::move(*key), .port = *port,
                      .log_dir = std::move(*log_dir)};
}

}  // namespace

Result<> start_engine(AppHandle& app, std::string_view choice_id, const EngineTimings& timings) {
    auto place = start_place(app, choice_id, timings);
    if (!place) {
        withdraw_unless_running(app);
        return fail(std::move(place.error()));
    }
    const EngineChoice* choice = place->choice;

    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto child = std::make_shared<ChildSlot>();
    // Making a process group cannot fail, so unlike a Windows job object there is no start
    // without one.
    auto job = std::make_shared<EngineJob>();

    // A link left by an engine that is gone (an earlier run's, or an earlier start's) names a
    // port that anyone may hold by now: the receiver forwards nothing until this engine answers.
    auto gate = std::make_shared<EngineLinkGate>(stop);
    if (auto withdrawn = withdraw_engine_link(app, *gate); !withdrawn) {
        log_engine_line(app, withdrawn.error());
    }

    SupervisorState state{
        .root = place->dirs.root,
        .source = place->dirs.source,
        .key = place->key,
        .log_file = place->log_dir / "engine.log",
        .backend = choice->backend,
        .port = place->port,
        .first_port = timings.first_port,
        .stop = stop,
        .child = child,
        .job = job,
        .sink = [&app](std::string_view line) { log_engine_line(app, line); },
        .launched =
            [&app, gate, key = place->key, choice = *choice, readiness = timings.readiness](std::uint16_t launched_port,
                                                                                       pid_t group) {
                const EngineLaunch launch{.gate = gate, .ticket = gate->open(), .group = group};
                app.runtime().spawn(wait_engine_ready(app, launched_port, key, choice, launch, readiness));
            },
        .withdraw_link = [&app, gate] { return withdraw_engine_link(app, *gate); },
        .clock = timings.clock,
        .backoff_seconds = 5,
    };
    ++supervisors;
    try {
        // Nobody joins it: it ends by itself at its next look at the stop flag. The engine
        // processes are forked on this thread, so their parent-death signal fires when it ends.
        std::thread([state = std::move(state)]() mutable {
            ::pthread_setname_np(::pthread_self(), "mirelo-engine");
            supervise_engine(std::move(state));
            --supervisors;
        }).detach();
    } catch (const std::system_error& error) {
        --supervisors;
        return fail(error.code().message());
    }

    std::optional<RunningEngine> started(std::in_place, stop, child, job, gate);
    {
        auto guard = app.slots().engine.lock();
        if (!guard.poisoned()) {
            auto previous = std::exchange(guard->running, std::move(started));
            if (previous) {
                stop_engine(*previous);
                previous.reset();
            }
        }
    }
    // Only when the slot was poisoned is the new engine still here; letting go stops it.
    started.reset();
    return {};
}

}  // namespace mirelo::engine
