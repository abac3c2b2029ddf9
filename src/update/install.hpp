#pragma once
// Installing an offered update, and the two checks no user starts: every six hours in tray
// mode, and once in the headless mode "--update-now".

#include <chrono>
#include <cstdint>
#include <optional>

#include "common/app_handle.hpp"
#include "common/json_record.hpp"
#include "common/result.hpp"
#include "common/runtime.hpp"
#include "update/check.hpp"
#include "update/pending_update.hpp"

namespace mirelo::update {

// The payload of "update-progress": bytes of the package so far, and its "Content-Length".
struct UpdateProgress {
    std::uint64_t downloaded = 0;
    std::optional<std::uint64_t> total;

    static constexpr auto json_record = json::record("UpdateProgress",
                                                     json::field("downloaded", &UpdateProgress::downloaded),
                                                     json::field("total", &UpdateProgress::total));
};

inline constexpr std::chrono::seconds update_check_period{21600};

// Downloads the package (one "update-progress" per chunk), checks its signature against the
// built-in updater key, installs it over the program's folder and asks the shell to restart
// the program. The package must hold a program under the file name the running program was
// started as, which the restart starts again; without one the installed tree stays. The
// error text is logged behind "更新失败：" and returned bare.
Task<Result<>> download_and_install_update(OfferedUpdate update, AppHandle& app);
Task<Result<>> download_and_install_update(OfferedUpdate update, AppHandle& app, UpdateSource source);

// What updates of the program's folder that were killed left beside it (see
// remove_update_leftovers in update/package.hpp); run at every start. Blocking, briefly.
void remove_update_leftovers(const AppHandle& app);

// The page command: "先点「检查更新」" when no check has offered an update since the last
// installation attempt.
Task<Result<>> install_update(AppHandle& app, PendingUpdate& pending);
Task<Result<>> install_update(AppHandle& app, PendingUpdate& pending, UpdateSource source);

struct UpdateTimerSettings {
    UpdateSource source = built_in_source();
    std::chrono::steady_clock::duration period = update_check_period;
};

// Starts update_timer_task as a detached task; tray mode only, once.
void spawn_update_timer(AppHandle& app);
// Checks at once, then again a period after each check ends; never ends by itself.
Task<void> update_timer_task(AppHandle& app, UpdateTimerSettings settings = {});

// The exit code of the headless mode once its work is done, or none when an installed update
// has handed over to the restarted program.
Task<std::optional<int>> run_update_now(AppHandle& app, UpdateSource source);

}  // namespace mirelo::update
