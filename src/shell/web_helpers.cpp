#include "shell/web_helpers.hpp"

#include <charconv>
#include <csignal>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

#include <QLibraryInfo>
#include <fmt/format.h>

#include "common/files.hpp"
#include "platform/env.hpp"

namespace mirelo::shell {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto poll_pause = std::chrono::milliseconds(20);

std::optional<pid_t> as_pid(std::string_view text) {
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
    if (error != std::errc() || end != text.data() + text.size() || pid <= 0) {
        return std::nullopt;
    }
    return pid;
}

// The parent of a running process, or nothing when it has gone.
std::optional<pid_t> parent_of(pid_t pid) {
    const auto stat = read_whole_file(fmt::format("/proc/{}/stat", pid));
    if (!stat) {
        return std::nullopt;
    }
    // "pid (name) state ppid ...": the name may hold anything, a ')' included.
    const auto name_end = stat->rfind(')');
    if (name_end == std::string::npos || name_end + 4 >= stat->size()) {
        return std::nullopt;
    }
    const std::string_view rest = std::string_view(*stat).substr(name_end + 4);
    return as_pid(rest.substr(0, rest.find(' ')));
}

bool runs(pid_t pid, const fs::path& program) {
    std::error_code error;
    const fs::path exe = fs::read_symlink(fmt::format("/proc/{}/exe", pid), error);
    return !error && exe == program;
}

struct Process {
    pid_t pid;
    pid_t parent;
};

// Every process whose chain of parents leads to `root`, parents before their children.
std::vector<Process> descendants_of(pid_t root) {
    std::vector<Process> all;
    std::error_code error;
    for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
        const auto pid = as_pid(it->path().filename().native());
        if (!pid) {
            continue;
        }
        if (const auto parent = parent_of(*pid)) {
            all.push_back({*pid, *parent});
        }
    }
    std::vector<Process> found;
    std::vector<pid_t> parents{root};
    for (std::size_t next = 0; next < parents.size(); ++next) {
        for (const Process& process : all) {
            if (process.parent == parents[next]) {
                found.push_back(process);
                parents.push_back(process.pid);
            }
        }
    }
    return found;
}

// A helper held through a process descriptor; the descriptor is closed with it.
class Helper {
public:
    Helper(Process process, int pidfd) : process_(process), pidfd_(pidfd) {}
    Helper(Helper&& other) noexcept : process_(other.process_), pidfd_(std::exchange(other.pidfd_, -1)) {}
    Helper& operator=(Helper&&) = delete;
    ~Helper() {
        if (pidfd_ >= 0) {
            ::close(pidfd_);
        }
    }

    pid_t parent() const { return process_.parent; }
    bool ended() const {
        pollfd ready{pidfd_, POLLIN, 0};
        return ::poll(&ready, 1, 0) > 0;
    }
    void signal(int number) const { ::pidfd_send_signal(pidfd_, number, nullptr, 0); }
    // For a child of this process: collects its end, waiting for it when `wait` says so.
    void reap(bool wait) const {
        siginfo_t info{};
        ::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED | (wait ? 0 : WNOHANG));
    }

private:
    Process process_;
    int pidfd_;
};

std::vector<Helper> helpers_running(const fs::path& program) {
    std::vector<Helper> helpers;
    for (const Process& process : descendants_of(::getpid())) {
        if (!runs(process.pid, program)) {
            continue;
        }
        const int pidfd = ::pidfd_open(process.pid, 0);
        if (pidfd < 0) {
            continue;  // gone meanwhile
        }
        Helper helper(process, pidfd);
        // Looked at again now that the descriptor holds the process: the id may have been
        // handed out anew between the listing and the opening.
        if (parent_of(process.pid) == process.parent && runs(process.pid, program) && !helper.ended()) {
            helpers.push_back(std::move(helper));
        }
    }
    return helpers;
}

bool all_ended(const std::vector<Helper>& helpers, pid_t self, bool renderers_only) {
    for (const Helper& helper : helpers) {
        if ((!renderers_only || helper.parent() != self) && !helper.ended()) {
            return false;
        }
    }
    return true;
}

}  // namespace

fs::path web_engine_helper_program() {
    fs::path program;
    if (auto set = platform::env_var("QTWEBENGINEPROCESS_PATH"); set && !set->empty()) {
        program = *set;
    } else {
        program = fs::path(QLibraryInfo::path(QLibraryInfo::LibraryExecutablesPath).toStdString()) /
                  "QtWebEngineProcess";
    }
    // The kernel names a process's program by its real path.
    std::error_code error;
    fs::path real = fs::canonical(program, error);
    return error ? program : real;
}

void end_helper_processes(const fs::path& program, const HelperEnding& ending) {
    const pid_t self = ::getpid();
    {
        // The zygotes are this process's children; what they started are the renderers.
        const std::vector<Helper> helpers = helpers_running(program);
        const auto deadline = Clock::now() + ending.renderers_grace;
        while (!all_ended(helpers, self, true) && Clock::now() < deadline) {
            if (ending.run_events) {
                ending.run_events();
            } else {
                std::this_thread::sleep_for(poll_pause);
            }
        }
    }

    const std::vector<Helper> helpers = helpers_running(program);
    if (helpers.empty()) {
        return;
    }
    for (const Helper& helper : helpers) {
        helper.signal(SIGTERM);
    }
    const auto deadline = Clock::now() + ending.ask_grace;
    while (!all_ended(helpers, self, false) && Clock::now() < deadline) {
        std::this_thread::sleep_for(poll_pause);
    }
    for (const Helper& helper : helpers) {
        if (!helper.ended()) {
            helper.signal(SIGKILL);
        }
    }
    // Only a child can be reaped here; the others' parents (or init) collect them.
    for (const Helper& helper : helpers) {
        if (helper.parent() == self) {
            helper.reap(true);
        }
    }
}

}  // namespace mirelo::shell
