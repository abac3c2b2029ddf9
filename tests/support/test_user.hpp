#pragma once
// A user of the test's own for running the real program: data, configuration, home and the
// single-instance socket all under the test's folder, so that tests never touch the real
// user's files or a running instance, and no display unless the test gives one.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace mirelo::testing {

// A proxy address nothing listens on: the update check's "unreachable feed".
inline constexpr std::string_view unreachable_proxy = "http://127.0.0.1:9";

class TestUser {
public:
    TestUser();

    // The environment of a program run as this user. `display`: an X display for DISPLAY,
    // "offscreen" for Qt's display-free platform, or empty for none at all.
    EnvChanges env(const std::string& display = "") const;

    // Starts the built program with the arguments; its output goes to output_file().
    std::unique_ptr<ChildProcess> launch(std::vector<std::string> arguments, const std::string& display = "") const;

    std::filesystem::path log_file() const;
    std::filesystem::path output_file() const { return dir_ / "output.txt"; }
    // The messages of the log without their time stamps, each stamp checked for its form.
    std::vector<std::string> messages() const;
    bool logged(const std::string& message) const;
    // The log and the program's output, for a failure message.
    std::string diagnostics() const;

    const std::filesystem::path& dir() const { return dir_.path(); }
    std::filesystem::path operator/(const std::filesystem::path& rest) const { return dir_ / rest; }

private:
    TempDir dir_;
};

}  // namespace mirelo::testing
