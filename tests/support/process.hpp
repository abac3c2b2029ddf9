#pragma once
// Starting the real program (or any command) from a test, with its own environment, and
// ending it again by its PID.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <thread>

#include <sys/types.h>

namespace mirelo::testing {

// The built program.
std::filesystem::path program_path();
// The source tree the program was built from.
std::filesystem::path source_dir();
// Where tests leave pictures and other output for people to look at.
std::filesystem::path test_output();

// Runs a shell command line made by the test (fixtures: tar, openssl, minisign) and fails the
// test when it does not succeed.
void run_shell(const std::string& command);

// Changes to the test's own environment for the child: a value sets, nullopt removes.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// A child dies with the test program that started it (a parent-death signal), so a test that
// is killed, or crashes, leaves nothing running.
class ChildProcess {
public:
    // Output of the child (both streams) goes to output_file when given, else is dropped.
    // fd3: a descriptor of the test's that the child gets as its descriptor 3.
    ChildProcess(std::vector<std::string> argv, const EnvChanges& env,
                 const std::optional<std::filesystem::path>& output_file = std::nullopt, int fd3 = -1);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // The exit code (128 + signal for a signal) once the child ended within the timeout.
    std::optional<int> wait_for(std::chrono::milliseconds timeout);
    bool running();
    // Sends the signal to the child and reaps it.
    int stop(int signal_number);

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// Polls until pred is true or the timeout passes; returns the last value of pred.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
}

}  // namespace mirelo::testing
