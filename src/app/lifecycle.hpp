#pragma once
// What the program does with the shell once it runs: the set-up hook that starts one of the
// four modes, the run-event handler, the single-instance callback and the headless tasks.

#include <chrono>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "app/start_options.hpp"
#include "common/app_handle.hpp"
#include "common/result.hpp"
#include "common/runtime.hpp"
#include "shell/run_event.hpp"

namespace mirelo::app {

// What only the desktop can do, handed to the set-up hook by the shell.
struct DesktopHooks {
    std::function<Result<>()> build_tray;
};

// The set-up hook, on the event-loop thread. arguments: the process's arguments without the
// program path, for the start line. An error ends the process with exit code 101.
Result<> setup_app(StartOptions options, std::span<const std::string> arguments, AppHandle& app,
                   const DesktopHooks& desktop);

void on_run_event(AppHandle& app, shell::RunEvent& event);

// Whether "installed.json" names a tier: the receiver then uses no engine link but the one
// of the engine this run launched and saw ready.
bool tier_installed(AppHandle& app);

// Starts the tier "installed.json" names, if any; a failed start is logged as
// "转写引擎没起来：{}" and the program goes on.
void start_installed_engine(AppHandle& app);

// The serve mode's self-test: after self_test_delay, one fresh pairing link in the receiver's
// "offer-for-test.txt" for the scripts that drive a headless PC; a failure is logged as
// "写自测配对码失败：{}" and not tried again.
inline constexpr std::chrono::seconds self_test_delay{3};
Task<void> self_test_offer_task(AppHandle& app);

// The headless modes' task bodies; both end the process with their exit code.
Task<void> headless_install_engine(AppHandle& app, std::string choice);
Task<void> headless_update_now(AppHandle& app);

// Ends the process at once with the code, without the shell's exit event: the headless modes
// and the start-up failures end this way.
[[noreturn]] void end_process(int code);

// "收到退出请求 code=None" / "收到退出请求 code=Some(0)"
std::string exit_request_line(std::optional<int> code);

}  // namespace mirelo::app
