#include "app/lifecycle.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include <fmt/format.h>

#include "common/log.hpp"
#include "config/context.hpp"
#include "engine/catalogue.hpp"
#include "engine/install.hpp"
#include "engine/supervisor.hpp"
#include "pcmode/commands.hpp"
#include "pcmode/receiver.hpp"
#include "update/install.hpp"

namespace mirelo::app {

void end_process(int code) {
    std::fflush(nullptr);
    std::_Exit(code);
}

std::string exit_request_line(std::optional<int> code) {
    return code ? fmt::format("收到退出请求 code=Some({})", *code) : std::string("收到退出请求 code=None");
}

bool tier_installed(AppHandle& app) {
    const auto dirs = engine::engine_dirs(app);
    return dirs && engine::read_installed(dirs->root).has_value();
}

void start_installed_engine(AppHandle& app) {
    // No folders, or nothing installed: nothing to start, and nothing worth a line.
    const auto dirs = engine::engine_dirs(app);
    if (!dirs) {
        return;
    }
    const auto installed = engine::read_installed(dirs->root);
    if (!installed) {
        return;
    }
    if (auto started = engine::start_engine(app, installed->choice); !started) {
        engine::log_engine_line(app, caused("转写引擎没起来", started.error()));
    }
}

Result<> setup_app(StartOptions options, std::span<const std::string> arguments, AppHandle& app,
                   const DesktopHooks& desktop) {
    log_line(app, fmt::format("启动 版本 {} 参数 {}", app.context().package.version.to_string(),
                              list_notation(arguments)));
    // An update killed while it unpacked, or while it removed the tree it replaced, left a
    // folder beside the program's that nothing else would remove.
    update::remove_update_leftovers(app);

    if (options.update_now) {
        app.runtime().spawn(headless_update_now(app));
        return {};
    }
    if (options.install_choice) {
        app.runtime().spawn(headless_install_engine(app, std::move(*options.install_choice)));
        return {};
    }

    // Tray and serve modes. The installed engine starts once the receiver holds its port: the
    // two port ranges overlap, and an engine whose port the receiver took afterwards would
    // fail to listen on every relaunch.
    app.runtime().spawn([&app]() -> Task<void> {
        co_await pcmode::start_receiver(app, tier_installed(app));
        start_installed_engine(app);
    });
    if (options.serve) {
        app.runtime().spawn(self_test_offer_task(app));
        return {};
    }
    if (!desktop.build_tray) {
        return fail("托盘建不了：没有桌面");
    }
    if (auto tray = desktop.build_tray(); !tray) {
        return tray;
    }
    update::spawn_update_timer(app);
    return {};
}

void on_run_event(AppHandle& app, shell::RunEvent& event) {
    switch (event.kind) {
        case shell::RunEvent::Kind::ExitRequested:
            log_line(app, exit_request_line(event.code));
            // Without a code the last window has closed: the program stays in the tray.
            if (!event.code) {
                event.refuse();
            }
            break;
        case shell::RunEvent::Kind::Exit:
            engine::shutdown_engine(app);
            log_line(app, "退出");
            break;
    }
}

Task<void> self_test_offer_task(AppHandle& app) {
    co_await sleep_for(self_test_delay);
    Result<> written;
    // A failing random source ends this one attempt, not the serve mode.
    try {
        written = pcmode::write_test_offer(app);
    } catch (const std::exception& e) {
        written = fail(e.what());
    }
    if (!written) {
        log_line(app, caused("写自测配对码失败", written.error()));
    }
}

Task<void> headless_install_engine(AppHandle& app, std::string choice) {
    // Unlike the page's command, this mode neither marks the installation in the engine slot
    // (nothing else runs that could ask) nor starts the engine: the process ends right after.
    Result<> installed;
    // A fatal fault ends the installation as a failure: the process must still end with its
    // code rather than wait for ever.
    try {
        auto installation = engine::install_engine(app, std::move(choice));
        installed = co_await std::move(installation);
    } catch (const std::exception& e) {
        installed = fail(e.what());
    }
    const int code = installed ? 0 : 1;
    if (!installed) {
        log_line(app, caused("无界面装引擎没成", installed.error()));
    }
    log_line(app, fmt::format("无界面装引擎结束，退出码 {}", code));
    end_process(code);
}

Task<void> headless_update_now(AppHandle& app) {
    std::optional<int> code;
    try {
        auto running = update::run_update_now(app, update::built_in_source());
        code = co_await std::move(running);
    } catch (const std::exception& e) {
        // A fatal fault still ends the process with a code rather than leave it waiting.
        log_line(app, caused("无界面检查失败", e.what()));
        log_line(app, fmt::format("无界面模式结束，退出码 {}", 2));
        code = 2;
    }
    // None: an update was installed and the shell is starting the new program in this
    // process's place.
    if (code) {
        end_process(*code);
    }
}

}  // namespace mirelo::app
