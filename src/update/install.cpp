#include "update/install.hpp"

#include <charconv>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/log.hpp"
#include "common/state_slots.hpp"
#include "config/context.hpp"
#include "update/minisign.hpp"
#include "update/package.hpp"

namespace mirelo::update {

namespace {

// The whole package is held in memory until its signature is checked; a server that sends
// without end must not take all of it.
constexpr std::uint64_t package_limit = std::uint64_t{1} << 30;

std::optional<std::uint64_t> content_length(const Headers& headers) {
    for (const auto& [name, value] : headers) {
        if (!same_header_name(name, "Content-Length")) {
            continue;
        }
        std::uint64_t length = 0;
        const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
        if (error != std::errc() || end != value.data() + value.size() || value.empty()) {
            return std::nullopt;
        }
        return length;
    }
    return std::nullopt;
}

// What the client's thread learns of the package while the task awaits it.
struct PackageDownload {
    long status = 0;
    std::optional<std::uint64_t> total;
    std::vector<std::uint8_t> bytes;
    bool too_large = false;
};

Task<Result<std::vector<std::uint8_t>>> download_package(AppHandle& app, const UpdateSource& source,
                                                         const std::string& url) {
    auto client = updater_client(source);
    if (!client) {
        co_return fail(std::move(client.error()));
    }
    HttpRequest request = updater_request(app, url, "application/octet-stream");
    auto download = std::make_shared<PackageDownload>();
    auto on_head = [download](long status, const Headers& headers) {
        download->status = status;
        if (status < 200 || status > 299) {
            return false;
        }
        download->total = content_length(headers);
        if (download->total && *download->total > package_limit) {
            download->too_large = true;
            return false;
        }
        return true;
    };
    // One event per chunk as it arrives, the last included; no event before the first. The
    // handler runs on the client's thread: the shell handle lives as long as the process, and
    // its emit hands the event to the event loop.
    auto on_chunk = [download, &app](std::span<const char> chunk) {
        if (download->bytes.size() + chunk.size() > package_limit) {
            download->too_large = true;
            return false;
        }
        download->bytes.insert(download->bytes.end(), chunk.begin(), chunk.end());
        try {
            app.emit("update-progress",
                     json::to_json(UpdateProgress{.downloaded = download->bytes.size(), .total = download->total}));
        } catch (...) {
            // A page that misses one step of the progress does not stop the update.
        }
        return true;
    };
    auto streaming = (*client)->stream(std::move(request), std::move(on_head), std::move(on_chunk));
    auto streamed = co_await std::move(streaming);
    if (download->status != 0 && (download->status < 200 || download->status > 299)) {
        co_return fail("Download request failed with status: `{}`", status_text(download->status));
    }
    if (download->too_large) {
        co_return fail("the update package is larger than {} bytes", package_limit);
    }
    if (!streamed) {
        co_return fail(std::move(streamed.error()));
    }
    co_return std::move(download->bytes);
}

// The folder the running program was installed into: the folder of its executable, which is
// the shell's resource folder.
Result<std::filesystem::path> install_folder(const AppHandle& app) {
    auto folder = app.resource_dir();
    if (!folder) {
        return fail(std::move(folder.error()));
    }
    if (folder->empty() || !folder->has_parent_path() || folder->parent_path() == *folder) {
        return fail("Failed to determine updater package extract path.");
    }
    return std::move(*folder);
}

// The file name the running program was started under. The restart after an update starts
// that name again from the updated folder, so the package must hold it, whatever the release
// calls its program (a user may have renamed it). Linux names a program whose file has been
// replaced since it started "{path} (deleted)"; the restart still starts the path.
Result<std::string> running_program_name() {
    std::error_code ec;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return fail(error_text(ec));
    }
    constexpr std::string_view replaced = " (deleted)";
    std::string name = program.filename().string();
    if (name.ends_with(replaced)) {
        name.resize(name.size() - replaced.size());
    }
    return name;
}

Task<Result<>> fetch_verify_install(const OfferedUpdate& update, AppHandle& app, const UpdateSource& source) {
    auto downloading = download_package(app, source, update.download_url);
    auto package = co_await std::move(downloading);
    if (!package) {
        co_return fail(std::move(package.error()));
    }
    if (auto verified = verify_package_signature(*package, update.signature, app.context().updater.pubkey,
                                                 update.version);
        !verified) {
        co_return verified;
    }
    auto folder = install_folder(app);
    if (!folder) {
        co_return fail(std::move(folder.error()));
    }
    auto program = running_program_name();
    if (!program) {
        co_return fail(std::move(program.error()));
    }
    // Unpacking a package of a few hundred megabytes is blocking work.
    auto job = [bytes = std::move(*package), target = std::move(*folder), program = std::move(*program)] {
        return install_tar_package(bytes, target, program);
    };
    auto installing = app.runtime().blocking_result(std::move(job));
    co_return co_await std::move(installing);
}

void end_engine_before_restart(AppHandle& app) {
    std::optional<engine::RunningEngine> running;
    {
        auto guard = app.slots().engine.lock();
        if (!guard.poisoned()) {
            running = std::exchange(guard->running, std::nullopt);
        }
    }
    if (running) {
        running->stop();
    }
}

}  // namespace

void remove_update_leftovers(const AppHandle& app) {
    if (auto folder = install_folder(app)) {
        remove_update_leftovers(*folder);
    }
}

Task<Result<>> download_and_install_update(OfferedUpdate update, AppHandle& app) {
    auto installing = download_and_install_update(std::move(update), app, built_in_source());
    co_return co_await std::move(installing);
}

Task<Result<>> download_and_install_update(OfferedUpdate update, AppHandle& app, UpdateSource source) {
    log_line(app, fmt::format("开始更新：{} → {}", update.current_version, update.version));
    auto installing = fetch_verify_install(update, app, source);
    auto installed = co_await std::move(installing);
    if (!installed) {
        log_line(app, caused("更新失败", installed.error()));
        co_return installed;
    }
    // The new files are in place: the program starts again from them with its arguments.
    log_line(app, "更新装好了，重开岚栖");
    // The restart replaces the program in this same process, whose children stay its
    // children: an engine still running (or ended and unreaped) would live on as a child the
    // new program knows nothing of, a zombie for its whole run. Ended and reaped here, first.
    end_engine_before_restart(app);
    app.restart();
    co_return Result<>{};
}

Task<Result<>> install_update(AppHandle& app, PendingUpdate& pending) {
    auto installing = install_update(app, pending, built_in_source());
    co_return co_await std::move(installing);
}

Task<Result<>> install_update(AppHandle& app, PendingUpdate& pending, UpdateSource source) {
    // Taken out before the download: a second click meanwhile finds nothing to install.
    auto update = take_pending_update(pending);
    if (!update) {
        co_return fail("先点「检查更新」");
    }
    auto installing = download_and_install_update(std::move(*update), app, std::move(source));
    co_return co_await std::move(installing);
}

void spawn_update_timer(AppHandle& app) { app.runtime().spawn(update_timer_task(app)); }

Task<void> update_timer_task(AppHandle& app, UpdateTimerSettings settings) {
    for (;;) {
        auto checking = check_for_update(app, settings.source);
        auto checked = co_await std::move(checking);
        if (!checked) {
            log_line(app, caused("定时检查失败", checked.error()));
        } else if (!*checked) {
            log_line(app, "定时检查：已是最新版本");
        } else {
            // An error or nothing newer leaves an update found earlier shown and installable;
            // an offer replaces it.
            const UpdateAvailable available = update_available_from(**checked);
            log_line(app, fmt::format("定时检查：有新版本 {}", available.version));
            app.set_update_indicator(available.version);
            try {
                app.emit("update-available", json::to_json(available));
            } catch (...) {
                // Without the page the tray still shows the offer.
            }
            store_pending_update(app.slots().pending_update, std::move(*checked));
        }
        co_await sleep_for(settings.period);
    }
}

Task<std::optional<int>> run_update_now(AppHandle& app, UpdateSource source) {
    auto checking = check_for_update(app, source);
    auto checked = co_await std::move(checking);
    int code = 0;
    if (!checked) {
        log_line(app, caused("无界面检查失败", checked.error()));
        code = 2;
    } else if (!*checked) {
        log_line(app, "无界面检查：已是最新版本");
    } else {
        auto installing = download_and_install_update(std::move(**checked), app, std::move(source));
        auto installed = co_await std::move(installing);
        if (installed) {
            // The restarted program carries on from here with the same arguments.
            co_return std::nullopt;
        }
        code = 3;
    }
    log_line(app, fmt::format("无界面模式结束，退出码 {}", code));
    co_return code;
}

}  // namespace mirelo::update
