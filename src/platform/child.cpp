#include "platform/child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

extern char** environ;

namespace mirelo::platform {

namespace {

std::string system_text(int error) { return std::system_category().message(error); }

bool replaced(std::string_view entry, const std::vector<std::pair<std::string, std::string>>& changes) {
    const auto equals = entry.find('=');
    const std::string_view name = entry.substr(0, equals);
    for (const auto& [key, value] : changes) {
        if (key == name) {
            return true;
        }
    }
    return false;
}

// What the child writes to the parent when it cannot exec: errno, nothing else.
void report_and_exit(int channel, int error) {
    const ssize_t put = ::write(channel, &error, sizeof error);
    (void)put;
    ::_exit(127);
}

// Async-signal-safe, for the child between fork and exec; `limit` was read before the fork.
void close_from(unsigned first, unsigned last, long limit) {
    if (first > last) {
        return;
    }
    if (::close_range(first, last, 0) != 0) {
        // Kernels before 5.9: the slow way, up to the descriptor limit.
        const unsigned top = limit > 0 ? static_cast<unsigned>(limit) - 1 : 1023U;
        for (unsigned fd = first; fd <= last && fd <= top; ++fd) {
            ::close(static_cast<int>(fd));
        }
    }
}

// The descriptor itself when it is above the standard streams, else a close-on-exec copy
// above them (the original closed); -1 on failure.
int above_standard_streams(int fd) {
    if (fd < 0 || fd > STDERR_FILENO) {
        return fd;
    }
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    ::close(fd);
    return moved;
}

}  // namespace

ProcessGroupJob::~ProcessGroupJob() { terminate(); }

void ProcessGroupJob::assign(pid_t group) {
    std::lock_guard lock(mutex_);
    group_ = group;
}

void ProcessGroupJob::terminate() {
    std::lock_guard lock(mutex_);
    if (group_) {
        ::kill(-*group_, SIGKILL);
    }
}

void ProcessGroupJob::forget(pid_t group) {
    std::lock_guard lock(mutex_);
    if (group_ == group) {
        group_.reset();
    }
}

std::string ExitStatus::text() const {
    if (signalled) {
        const char* abbrev = ::sigabbrev_np(static_cast<int>(code));
        return abbrev != nullptr ? fmt::format("signal: {} (SIG{})", code, abbrev) : fmt::format("signal: {}", code);
    }
    if ((code & 0x80000000U) != 0) {
        return fmt::format("exit code: 0x{:08x}", code);
    }
    return fmt::format("exit code: {}", code);
}

Result<std::unique_ptr<SpawnedProcess>> SpawnedProcess::spawn(const SpawnOptions& options) {
    // Everything the child needs is built before the fork: between fork and exec only
    // async-signal-safe calls are allowed in a process that has other threads.
    const std::string program = options.program.string();
    const std::string working_dir = options.working_dir.string();
    std::vector<std::string> argument_texts;
    argument_texts.reserve(options.arguments.size() + 1);
    argument_texts.push_back(program);
    argument_texts.insert(argument_texts.end(), options.arguments.begin(), options.arguments.end());
    std::vector<char*> argv;
    for (auto& text : argument_texts) {
        argv.push_back(text.data());
    }
    argv.push_back(nullptr);

    std::vector<std::string> environment_texts;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        if (!replaced(*entry, options.environment)) {
            environment_texts.emplace_back(*entry);
        }
    }
    for (const auto& [name, value] : options.environment) {
        environment_texts.push_back(name + "=" + value);
    }
    std::vector<char*> envp;
    for (auto& text : environment_texts) {
        envp.push_back(text.data());
    }
    envp.push_back(nullptr);

    // A program started with its standard streams closed hands out 0, 1 or 2 for new
    // descriptors; the child's own 0, 1 and 2 would then overwrite them. Everything the child
    // uses after setting those up lives above them.
    const int null_fd = above_standard_streams(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (null_fd < 0) {
        return fail(system_text(errno));
    }
    int channel[2];
    if (::pipe2(channel, O_CLOEXEC) != 0) {
        const int error = errno;
        ::close(null_fd);
        return fail(system_text(error));
    }
    channel[0] = above_standard_streams(channel[0]);
    channel[1] = above_standard_streams(channel[1]);
    const auto lifted = [](int fd) { return fd > STDERR_FILENO ? fd : ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1); };
    const int output_fd = lifted(options.output_fd);
    const int error_fd = options.error_fd < 0 ? output_fd : lifted(options.error_fd);
    const auto release = [&] {
        ::close(null_fd);
        if (output_fd != options.output_fd && output_fd >= 0) {
            ::close(output_fd);
        }
        if (options.error_fd >= 0 && error_fd != options.error_fd && error_fd >= 0) {
            ::close(error_fd);
        }
    };
    if (channel[0] < 0 || channel[1] < 0 || output_fd < 0 || error_fd < 0) {
        const int error = errno;
        release();
        ::close(channel[0]);
        ::close(channel[1]);
        return fail(system_text(error));
    }
    const long open_max = ::sysconf(_SC_OPEN_MAX);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        const int error = errno;
        release();
        ::close(channel[0]);
        ::close(channel[1]);
        return fail(system_text(error));
    }
    if (pid == 0) {
        ::close(channel[0]);
        ::setsid();
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The parent may have gone between the fork and the prctl; then nobody would ever
        // send the signal.
        if (::getppid() != parent) {
            ::_exit(127);
        }
        sigset_t all;
        ::sigemptyset(&all);
        ::sigprocmask(SIG_SETMASK, &all, nullptr);
        if (::dup2(null_fd, STDIN_FILENO) < 0 || ::dup2(output_fd, STDOUT_FILENO) < 0 ||
            ::dup2(error_fd, STDERR_FILENO) < 0) {
            report_and_exit(channel[1], errno);
        }
        // Nothing else of the program's reaches the engine (listening sockets included); the
        // channel closes itself at exec.
        const auto keep = static_cast<unsigned>(channel[1]);
        close_from(3, keep - 1, open_max);
        close_from(keep + 1, ~0U, open_max);
        if (::chdir(working_dir.c_str()) != 0) {
            report_and_exit(channel[1], errno);
        }
        ::execve(program.c_str(), argv.data(), envp.data());
        report_and_exit(channel[1], errno);
    }
    release();
    ::close(channel[1]);
    int child_error = 0;
    ssize_t got = 0;
    do {
        got = ::read(channel[0], &child_error, sizeof child_error);
    } while (got < 0 && errno == EINTR);
    ::close(channel[0]);
    std::unique_ptr<SpawnedProcess> child(new SpawnedProcess(pid));
    if (got == static_cast<ssize_t>(sizeof child_error)) {
        child->reap();
        return fail(system_text(child_error));
    }
    return child;
}

SpawnedProcess::~SpawnedProcess() { kill_and_wait(); }

std::optional<ExitStatus> SpawnedProcess::try_wait() {
    if (reaped_) {
        return status_;
    }
    siginfo_t info{};
    // WNOWAIT: the ended leader stays a zombie, so its group id cannot be handed out again
    // while what is left of the group is swept away.
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) {
        return std::nullopt;
    }
    ::kill(-pid_, SIGKILL);
    return reap();
}

Result<ExitStatus> SpawnedProcess::wait() {
    if (reaped_) {
        if (status_) {
            return *status_;
        }
        return fail(system_text(ECHILD));
    }
    siginfo_t info{};
    int waited = 0;
    do {
        waited = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
    } while (waited != 0 && errno == EINTR);
    if (waited != 0) {
        // Someone else reaped it, or children are ignored: how it ended cannot be known, and
        // an unknown end must not pass for a clean one.
        const int error = errno;
        ::kill(-pid_, SIGKILL);
        reaped_ = true;
        return fail(system_text(error));
    }
    ::kill(-pid_, SIGKILL);
    return reap();
}

void SpawnedProcess::kill_and_wait() {
    if (reaped_) {
        return;
    }
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    reap();
}

ExitStatus SpawnedProcess::reap() {
    if (job_) {
        job_->forget(pid_);
    }
    int status = 0;
    pid_t done = 0;
    do {
        done = ::waitpid(pid_, &status, 0);
    } while (done < 0 && errno == EINTR);
    reaped_ = true;
    ExitStatus result;
    if (done == pid_ && WIFSIGNALED(status)) {
        result.signalled = true;
        result.code = static_cast<unsigned>(WTERMSIG(status));
    } else if (done == pid_ && WIFEXITED(status)) {
        result.code = static_cast<unsigned>(WEXITSTATUS(status));
    }
    status_ = result;
    return result;
}

}  // namespace mirelo::platform
