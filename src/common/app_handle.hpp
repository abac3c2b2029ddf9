#pragma once
// The shell handle: everything the subsystems need of the desktop shell, and nothing of Qt.
// The Qt shell implements it for the program; tests use a headless implementation over
// temporary folders that records the events sent to the page.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/result.hpp"

namespace mirelo {

namespace config {
struct Context;
}

class Runtime;
struct StateSlots;

// The start-at-login facility: the user's login entry that starts the program with
// "--autostart".
class Autostart {
public:
    virtual ~Autostart() = default;
    virtual Result<bool> is_enabled() = 0;
    virtual Result<> enable() = 0;
    virtual Result<> disable() = 0;
};

class AppHandle {
public:
    virtual ~AppHandle() = default;

    // The path resolver's four folders.
    virtual Result<std::filesystem::path> app_data_dir() const = 0;
    virtual Result<std::filesystem::path> app_local_data_dir() const = 0;
    virtual Result<std::filesystem::path> app_log_dir() const = 0;
    virtual Result<std::filesystem::path> resource_dir() const = 0;

    // The built-in configuration, read-only for the life of the process.
    virtual const config::Context& context() const = 0;

    // The state slots, registered empty before the shell starts.
    virtual StateSlots& slots() = 0;

    // Sends an event with its JSON payload to every web view of the program.
    virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;

    // Shows in the tray whether an update is offered (a version) or not. Callable from any
    // thread; without a tray it changes nothing.
    virtual void set_update_indicator(const std::optional<std::string>& version) = 0;

    // Runs fn on the shell's event-loop thread, the only way work reaches that thread.
    virtual void run_on_main(std::function<void()> fn) = 0;

    // Asks the shell to exit with the code; the run-event handler sees the request.
    virtual void request_exit(int code) = 0;

    // Ends this process and starts the program again with the same arguments.
    virtual void restart() = 0;

    virtual Autostart& autostart() = 0;

    virtual Runtime& runtime() = 0;
};

}  // namespace mirelo
