/*
 * Starts commands as child processes with a merged environment and redirected output, then tracks
 * them by PID. running() reaps without blocking and caches the decoded status, which wait_for
 * polls and stop and the destructor reuse. Paths to the program, source tree and output folder
 * come from environment variables with built-in fallbacks.
 */
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace mirelo::testing {

namespace {

std::filesystem::path from_env(const char* name, const char* built_in) {
    const char* value = std::getenv(name);
    // An empty variable counts as unset, so the built-in path is used.
    return value != nullptr && value[0] != '\0' ? value : built_in;
}

int decode_status(int status) {
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        // A child killed by SIGKILL (9) reads as 137, the way a shell reports it; anything else,
        // such as a stopped child, gives -1.
        return 128 + WTERMSIG(status);
    }
    return -1;
}

}  // namespace

std::filesystem::path program_path() { return from_env("MIRELO_EXE", MIRELO_EXE_PATH); }
std::filesystem::path source_dir() { return from_env("MIRELO_SOURCE_DIR", MIRELO_SOURCE_PATH); }
std::filesystem::path test_output() { return from_env("MIRELO_TEST_OUTPUT", MIRELO_TEST_OUTPUT_PATH); }

void run_shell(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

ChildProcess::ChildProcess(std::vector<std::string> argv, const EnvChanges& env,
                           const std::optional<std::filesystem::path>& output_file, int fd3) {
    std::map<std::string, std::string> merged;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text(*entry);
        const auto equals = text.find('=');
        if (equals != std::string::npos) {
            // A later duplicate name overwrites an earlier one; entries without '=' are dropped.
            merged[text.substr(0, equals)] = text.substr(equals + 1);
        }
    }
    for (const auto& [name, value] : env) {
        if (value) {
            merged[name] = *value;
        } else {
            merged.erase(name);
        }
    }
    std::vector<std::string> env_texts;
    for (const auto& [name, value] : merged) {
        env_texts.push_back(name + "=" + value);
    }
    std::vector<char*> envp;
    for (auto& text : env_texts) {
        envp.push_back(text.data());
    }
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (auto& arg : argv) {
        args.push_back(arg.data());
    }
    args.push_back(nullptr);
    // Without an output file both streams still need a target, so they go to /dev/null.
    const std::string out = output_file ? output_file->string() : std::string("/dev/null");

    // Everything is prepared before the fork: the child only makes system calls.
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) {
        throw std::runtime_error(std::string("fork failed: ") + std::strerror(errno));
    }
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, the death signal would never come, so a
        // changed parent PID ends the child at once.
        if (::getppid() != parent) {
            ::_exit(127);
        }
        const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        const int log = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        // dup2 onto descriptor 3 leaves the copy open across execve. When fd3 already is 3, dup2
        // would change nothing, so its close-on-exec flag is cleared instead. Exit code 127 marks
        // any failure to set up or to exec.
        if (in < 0 || log < 0 || ::dup2(in, STDIN_FILENO) < 0 || ::dup2(log, STDOUT_FILENO) < 0 ||
            ::dup2(log, STDERR_FILENO) < 0 || (fd3 >= 0 && fd3 != 3 && ::dup2(fd3, 3) < 0) ||
            (fd3 == 3 && ::fcntl(3, F_SETFD, 0) < 0)) {
            ::_exit(127);
        }
        // The child gets what it is handed and nothing else of the test's: a program under test
        // is checked for the descriptors it holds.
        ::close_range(fd3 >= 0 ? 4 : 3, ~0U, 0);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
}

ChildProcess::~ChildProcess() {
    if (running()) {
        stop(SIGKILL);
    }
}

bool ChildProcess::running() {
    if (status_) {
        return false;
    }
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
        status_ = decode_status(status);
        return false;
    }
    // waitpid gives 0 while the child runs; an error also reads as not running, with no status
    // kept.
    return done == 0;
}

std::optional<int> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
    eventually([this] { return !running(); }, timeout);
    return status_;
}

int ChildProcess::stop(int signal_number) {
    if (running()) {
        ::kill(pid_, signal_number);
        int status = 0;
        // The blocking wait is retried when a signal interrupts it, so an interrupted wait does
        // not leave the child unreaped.
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        status_ = decode_status(status);
    }
    // A child that had already ended returns its stored status; -1 comes only when no status was
    // ever read.
    return status_.value_or(-1);
}

}  // namespace mirelo::testing
