#include "platform/child.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <set>
#include <sstream>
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

// The guardian, forked by the child after it made its group and before it execs: it waits on
// the read end of a pipe whose one write end the program keeps, and once that closes, however
// the program ended (a kill -9 included), it kills the whole group, itself with it. As a member
// it also keeps the group id from being handed out again while it lives. It runs a shell for
// the wait so as not to pin a copy of the program's memory for as long as the engine runs; the
// same wait runs in place when no shell can be started. Async-signal-safe calls only.
[[noreturn]] void guard_group(int watched, long open_max) {
    sigset_t all;
    ::sigfillset(&all);
    ::sigprocmask(SIG_SETMASK, &all, nullptr);
    if (::dup2(watched, STDIN_FILENO) == STDIN_FILENO) {
        watched = STDIN_FILENO;
        close_from(STDIN_FILENO + 1, ~0U, open_max);
    } else {
        close_from(0, static_cast<unsigned>(watched) - 1, open_max);
        close_from(static_cast<unsigned>(watched) + 1, ~0U, open_max);
    }
    // Holds no folder of the program's.
    const int moved = ::chdir("/");
    (void)moved;
    if (watched == STDIN_FILENO) {
        char shell[] = "/bin/sh";
        char option[] = "-c";
        char script[] = "while read -r line; do :; done; kill -9 0";
        char* const argv[] = {shell, option, script, nullptr};
        char* const envp[] = {nullptr};
        ::execve(shell, argv, envp);
    }
    char byte = 0;
    while (true) {
        const ssize_t got = ::read(watched, &byte, 1);
        if (got == 0 || (got < 0 && errno != EINTR)) {
            break;
        }
    }
    ::kill(0, SIGKILL);
    ::_exit(0);
}

// A file of /proc, whole; empty when it cannot be read. Opened close-on-exec like every other
// descriptor of the program (std::ifstream cannot ask for that).
std::string read_proc_file(const std::filesystem::path& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return text;
    }
    char buffer[4096];
    while (true) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return text;
}

// A number in the given base, the whole text; nothing otherwise.
template <class Number>
std::optional<Number> number_in(std::string_view text, int base = 10) {
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// The links ("socket:[inode]") of the sockets that listen on `port` of 127.0.0.1 or of every
// IPv4 address: whichever of them there is takes the connections to 127.0.0.1.
std::set<std::string> loopback_listeners(std::uint16_t port) {
    std::set<std::string> sockets;
    std::istringstream table(read_proc_file("/proc/net/tcp"));
    std::string line;
    std::getline(table, line);  // the column names
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot;
        std::string local;
        std::string remote;
        std::string state;
        std::string queues;
        std::string timer;
        std::string retransmits;
        std::string uid;
        std::string timeout;
        std::string inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        const auto colon = local.find(':');
        if (!fields || state != "0A" || colon == std::string::npos) {
            continue;
        }
        // The address as the kernel keeps it (network order), printed as a number of this
        // machine's: read back the same way, it compares with s_addr as it is.
        const auto address = number_in<in_addr_t>(std::string_view(local).substr(0, colon), 16);
        const auto local_port = number_in<std::uint16_t>(std::string_view(local).substr(colon + 1), 16);
        if (address && local_port == port && (*address == htonl(INADDR_LOOPBACK) || *address == htonl(INADDR_ANY))) {
            sockets.insert("socket:[" + inode + "]");
        }
    }
    return sockets;
}

// The process group of a process, from its stat; nothing when it is gone.
std::optional<long> process_group_of(const std::filesystem::path& proc_entry) {
    const std::string stat = read_proc_file(proc_entry / "stat");
    // The command name in parentheses may hold anything, blanks and parentheses included;
    // after it come the state, the parent and the group.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) {
        return std::nullopt;
    }
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    long parent = 0;
    long group = 0;
    if (rest >> state >> parent >> group) {
        return group;
    }
    return std::nullopt;
}

// The processes whose process group is `group`.
std::vector<pid_t> group_members(pid_t group) {
    std::vector<pid_t> members;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const auto pid = number_in<pid_t>(it->path().filename().string());
        if (pid && process_group_of(it->path()) == group) {
            members.push_back(*pid);
        }
    }
    return members;
}

// The sockets among `sockets` that a process holds.
std::set<std::string> held_by(pid_t process, const std::set<std::string>& sockets) {
    std::set<std::string> held;
    std::error_code ec;
    const auto fds = std::filesystem::path("/proc") / std::to_string(process) / "fd";
    for (std::filesystem::directory_iterator it(fds, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code unreadable;
        const auto target = std::filesystem::read_symlink(it->path(), unreadable);
        if (!unreadable && sockets.contains(target.string())) {
            held.insert(target.string());
        }
    }
    return held;
}

}  // namespace

bool group_listens_on(pid_t group, std::uint16_t port) {
    std::set<std::string> unclaimed = loopback_listeners(port);
    if (unclaimed.empty()) {
        return false;
    }
    const auto claim = [&](pid_t member) {
        for (const auto& socket : held_by(member, unclaimed)) {
            unclaimed.erase(socket);
        }
        return unclaimed.empty();
    };
    // The leader first (while it still leads the group): the engine's server listens in it,
    // and only when that does not settle it is every process looked at for the other members.
    if (process_group_of(std::filesystem::path("/proc") / std::to_string(group)) == group && claim(group)) {
        return true;
    }
    for (const pid_t member : group_members(group)) {
        if (member != group && claim(member)) {
            return true;
        }
    }
    return false;
}

Result<ExitWatch> ExitWatch::of(pid_t child) {
    const long fd = ::syscall(SYS_pidfd_open, child, 0);
    if (fd < 0) {
        return fail(system_text(errno));
    }
    // A pidfd is close-on-exec from the start.
    return ExitWatch(static_cast<int>(fd));
}

ExitWatch::~ExitWatch() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

bool ExitWatch::ended_within(std::chrono::milliseconds limit) const {
    pollfd watched{.fd = fd_, .events = POLLIN, .revents = 0};
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const int ready = ::poll(&watched, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        if (ready > 0) {
            return true;
        }
        if (ready == 0 || errno != EINTR) {
            return false;
        }
    }
}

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
    // The guardian's pipe: its read end goes to the guardian alone, its write end stays here
    // alone, close-on-exec, so that nothing but this process's end closes it.
    int guard[2];
    if (::pipe2(guard, O_CLOEXEC) != 0) {
        const int error = errno;
        ::close(null_fd);
        ::close(channel[0]);
        ::close(channel[1]);
        return fail(system_text(error));
    }
    guard[0] = above_standard_streams(guard[0]);
    guard[1] = above_standard_streams(guard[1]);
    const auto lifted = [](int fd) { return fd > STDERR_FILENO ? fd : ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1); };
    const int output_fd = lifted(options.output_fd);
    const int error_fd = options.error_fd < 0 ? output_fd : lifted(options.error_fd);
    const auto release = [&] {
        ::close(null_fd);
        ::close(guard[0]);
        if (output_fd != options.output_fd && output_fd >= 0) {
            ::close(output_fd);
        }
        if (options.error_fd >= 0 && error_fd != options.error_fd && error_fd >= 0) {
            ::close(error_fd);
        }
    };
    if (channel[0] < 0 || channel[1] < 0 || guard[0] < 0 || guard[1] < 0 || output_fd < 0 || error_fd < 0) {
        const int error = errno;
        release();
        ::close(channel[0]);
        ::close(channel[1]);
        ::close(guard[1]);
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
        ::close(guard[1]);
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
        // The parent-death signal reaches this process only; the guardian ends what it starts.
        ::close(guard[1]);
        const pid_t guardian = ::fork();
        if (guardian < 0) {
            report_exec_failure(channel[1], errno);
        }
        if (guardian == 0) {
            guard_group(guard[0], open_max);
        }
        ::close(guard[0]);
        sigset_t all;
        ::sigemptyset(&all);
        ::sigprocmask(SIG_SETMASK, &all, nullptr);
        if (::dup2(null_fd, STDIN_FILENO) < 0 || ::dup2(output_fd, STDOUT_FILENO) < 0 ||
            ::dup2(error_fd, STDERR_FILENO) < 0) {
            report_exec_failure(channel[1], errno);
        }
        // Nothing else of the program's reaches the engine (listening sockets included); the
        // channel closes itself at exec.
        const auto keep = static_cast<unsigned>(channel[1]);
        close_from(3, keep - 1, open_max);
        close_from(keep + 1, ~0U, open_max);
        if (::chdir(working_dir.c_str()) != 0) {
            report_exec_failure(channel[1], errno);
        }
        ::execve(program.c_str(), argv.data(), envp.data());
        report_exec_failure(channel[1], errno);
    }
    release();
    ::close(channel[1]);
    const int child_error = read_exec_failure(channel[0]);
    std::unique_ptr<SpawnedProcess> child(new SpawnedProcess(pid, guard[1]));
    if (child_error != 0) {
        child->reap();
        return fail(system_text(child_error));
    }
    return child;
}

void report_exec_failure(int report_fd, int error) {
    const ssize_t put = ::write(report_fd, &error, sizeof error);
    (void)put;
    ::_exit(127);
}

int read_exec_failure(int report_fd) {
    int error = 0;
    ssize_t got = 0;
    do {
        got = ::read(report_fd, &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    ::close(report_fd);
    return got == static_cast<ssize_t>(sizeof error) ? error : 0;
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
        release_guard();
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

void SpawnedProcess::release_guard() {
    if (guard_fd_ >= 0) {
        ::close(guard_fd_);
        guard_fd_ = -1;
    }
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
    release_guard();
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
