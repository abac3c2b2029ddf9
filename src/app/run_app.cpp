#include "app/run_app.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <pthread.h>

#include <openssl/ssl.h>

#include "app/dispatch.hpp"
#include "app/lifecycle.hpp"
#include "app/start_options.hpp"
#include "app/tray.hpp"
#include "common/log.hpp"
#include "config/context.hpp"
#include "platform/memory.hpp"
#include "shell/shell.hpp"

namespace mirelo::app {

namespace {

constexpr std::size_t kConfigurationStack = 8 * 1024 * 1024;

struct ConfigurationBuild {
    std::optional<config::Context> context;
    std::string failure;
};

void* build_configuration(void* raw) {
    auto* build = static_cast<ConfigurationBuild*>(raw);
    try {
        auto context = config::generated_context(config::embedded_assets());
        if (context) {
            build->context = std::move(*context);
        } else {
            build->failure = context.error();
        }
    } catch (const std::exception& e) {
        build->failure = e.what();
    } catch (...) {
        build->failure = "unknown exception";
    }
    return nullptr;
}

// The configuration is built on a thread of its own with an 8 MiB stack; a thread that
// cannot start or a build that fails ends the process with exit code 101, nothing logged.
config::Context configuration_or_exit() {
    ConfigurationBuild build;
    pthread_attr_t attributes;
    pthread_t thread;
    if (pthread_attr_init(&attributes) != 0 ||
        pthread_attr_setstacksize(&attributes, kConfigurationStack) != 0 ||
        pthread_create(&thread, &attributes, build_configuration, &build) != 0) {
        end_process(101);
    }
    pthread_attr_destroy(&attributes);
    pthread_join(thread, nullptr);
    if (!build.context) {
        std::fprintf(stderr, "mirelo: built-in configuration failed: %s\n", build.failure.c_str());
        end_process(101);
    }
    return std::move(*build.context);
}

}  // namespace

void run_app(int argc, char** argv) {
    // Loads OpenSSL's default provider for the whole process before any TLS configuration
    // is made; calling it again later is harmless.
    OPENSSL_init_ssl(0, nullptr);
    // Before any thread exists: the receiver's request bodies (up to 64 MiB) come and go on
    // many threads, and their memory must go back when they do.
    platform::map_large_allocations_apart(1024 * 1024);

    const std::vector<std::string> arguments(argv, argv + argc);
    StartOptions options = parse_start_options(arguments);

    shell::ShellBuilder builder;
    builder.gui = is_tray_mode(options);
    if (is_tray_mode(options)) {
        // The second launch's arguments and folder are not used: it only asks for the window.
        builder.single_instance = [](shell::Shell& shell, std::vector<std::string>, std::string) {
            show_main_window(shell);
        };
    }
    // The self-update facility joins here with the update subsystem.
    builder.autostart_arguments = {"--autostart"};
    // The state slots are registered with the shell, empty: see StateSlots.
    builder.dispatcher = [](shell::Shell& shell, shell::PageCall call) {
        return dispatch_page_command(shell, std::move(call));
    };
    builder.update_indicator = set_update_indicator;
    builder.setup = [options = std::move(options),
                     rest = std::vector<std::string>(arguments.begin() + (arguments.empty() ? 0 : 1),
                                                     arguments.end())](shell::Shell& shell) mutable {
        return setup_app(std::move(options), rest, shell, DesktopHooks{[&shell] { return build_tray(shell); }});
    };
    builder.on_run_event = on_run_event;

    config::Context context = configuration_or_exit();

    auto shell = shell::Shell::build(std::move(builder), std::move(context), argc, argv);
    if (!shell) {
        log_line_early(caused("启动失败", shell.error()));
        end_process(1);
    }
    (*shell)->run();
}

}  // namespace mirelo::app
