#pragma once
// A program started as the leader of a process group of its own, and the group as a whole.
//
// The engine must never outlive the program, also when the program is killed: the child
// asks the kernel for SIGKILL when its parent goes away (PR_SET_PDEATHSIG). That signal
// follows the *thread* that forked, not the process, so spawn from a thread that lives at
// least as long as the child should. The engine supervisor does: it is the thread that
// starts, watches and outlives each engine process, and when it ends the engine goes with
// it, the same way the last holder of a Windows job object with kill-on-close ends it.
//
// The group stands in for the job: terminating it, or letting go of its last holder, kills
// every process left in it (the engine's own helpers included). What the child starts does
// not get the parent-death signal, so each group also holds a small guardian that kills the
// group once this program's end of a pipe closes: when the child is reaped here, or when the
// program ends in any way at all.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace mirelo::platform {

// The group of the process a job was given last. Terminating it kills the whole group; so
// does the last release. A group is forgotten before its leader is reaped, so that a process
// id the system hands out again later is never hit.
class ProcessGroupJob {
public:
    ProcessGroupJob() = default;
    ~ProcessGroupJob();
    ProcessGroupJob(const ProcessGroupJob&) = delete;
    ProcessGroupJob& operator=(const ProcessGroupJob&) = delete;

    void assign(pid_t group);
    void terminate();
    // Called with the leader still unreaped.
    void forget(pid_t group);

private:
    std::mutex mutex_;
    std::optional<pid_t> group_;
};

struct SpawnOptions {
    std::filesystem::path program;
    std::vector<std::string> arguments;  // after the program name
    // Added to, or replacing in, this process's own environment, in this order.
    std::vector<std::pair<std::string, std::string>> environment;
    std::filesystem::path working_dir;
    // Standard output goes here, and standard error too unless error_fd is given; standard
    // input reads the null device.
    int output_fd = -1;
    int error_fd = -1;
};

// How a process ended, and its text: "exit code: N" (N in decimal, or "0x" and eight
// lowercase hex digits when the top bit of the code is set) or "signal: N (SIGNAME)".
struct ExitStatus {
    bool signalled = false;
    unsigned code = 0;  // the exit code, or the signal number

    std::string text() const;
};

class SpawnedProcess {
public:
    // Forks on the calling thread (see above) and execs the program. An error is the
    // system's description of why the program could not be started (a missing program, a
    // missing working folder, ...), the child already reaped.
    static Result<std::unique_ptr<SpawnedProcess>> spawn(const SpawnOptions& options);

    // A child not yet reaped is killed with its group and reaped.
    ~SpawnedProcess();
    SpawnedProcess(const SpawnedProcess&) = delete;
    SpawnedProcess& operator=(const SpawnedProcess&) = delete;

    pid_t pid() const { return pid_; }

    // The job forgets this group when the child is reaped.
    void set_job(std::shared_ptr<ProcessGroupJob> job) { job_ = std::move(job); }

    // Without waiting: the exit status once the child has ended (then reaped, what was left of
    // its group killed), nothing while it runs. A failed query counts as still running.
    std::optional<ExitStatus> try_wait();

    // Waits for the child to end, then kills what is left of its group and reaps it. The
    // system's text when the end could not be waited for.
    Result<ExitStatus> wait();

    // Kills the group and waits for the leader to end. Failures are ignored.
    void kill_and_wait();

private:
    SpawnedProcess(pid_t pid, int guard_fd) : pid_(pid), guard_fd_(guard_fd) {}
    ExitStatus reap();
    // Lets the group's guardian go: it kills whatever is left of the group and ends.
    void release_guard();

    pid_t pid_;
    int guard_fd_;
    bool reaped_ = false;
    std::optional<ExitStatus> status_;
    std::shared_ptr<ProcessGroupJob> job_;
};

// A child that could not exec tells its parent why through a close-on-exec pipe: the errno
// alone. In the child between fork and exec (async-signal-safe): writes it and ends.
[[noreturn]] void report_exec_failure(int report_fd, int error);
// In the parent, once it has closed its copy of the write end: the errno the child reported,
// or 0 when the exec closed the pipe. Closes `report_fd`.
int read_exec_failure(int report_fd);

// Whether what takes connections to 127.0.0.1 on TCP `port` is the group's own and no other
// program's: there is a listener there, and every listener there (several can share a port)
// is held by a process of the group.
bool group_listens_on(pid_t group, std::uint16_t port);

// Learns of a child's end the moment it happens (a pidfd), without reaping it, so that what
// must go first (the engine's link) goes before anything else.
class ExitWatch {
public:
    // The child must not have been reaped yet. The system's text when the kernel offers no
    // pidfd.
    static Result<ExitWatch> of(pid_t child);

    ~ExitWatch();
    ExitWatch(ExitWatch&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    ExitWatch& operator=(ExitWatch&&) = delete;
    ExitWatch(const ExitWatch&) = delete;
    ExitWatch& operator=(const ExitWatch&) = delete;

    // True as soon as the child has ended (also when it ended before the call); false when
    // `limit` passed first.
    bool ended_within(std::chrono::milliseconds limit) const;

private:
    explicit ExitWatch(int fd) : fd_(fd) {}
    int fd_;
};

}  // namespace mirelo::platform
