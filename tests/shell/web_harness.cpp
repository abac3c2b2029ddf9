// The main window's web view on its own, for the end-to-end tests that drive the page over
// the DevTools port (tests/e2e). It shows "/index.html" with a small command set of its own
// and runs until it is told to stop (SIGTERM, SIGINT) or its parent goes away. SIGUSR1 gives
// the application a dark palette and SIGUSR2 its light one back, as a desktop switching its
// scheme does through Qt's platform theme.
//
//   echo   replies with its arguments, then sends the event "ping" with {"n":1}
//   fail   rejects with "出错了：原因"
//   later  replies {"from":"another thread"} from another thread after 50 ms
//   any other name is not a command
//
// With MIRELO_HARNESS_SCRIPT_TAIL set, "/main.js" is served with that text appended while the
// page keeps the digest the build computed for the script: a script changed after the build.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <brotli/encode.h>

#include <QApplication>
#include <QColor>
#include <QPalette>
#include <QPointer>
#include <QSocketNotifier>

#include "config/context.hpp"
#include "shell/sanitizer_defaults.hpp"
#include "shell/asset_scheme.hpp"
#include "shell/web_window.hpp"

namespace {

using mirelo::shell::PageCall;
using mirelo::shell::WebWindow;

int stop_fds[2] = {-1, -1};

// What a signal asks of the event loop, one byte each.
enum Ask : char { stop, dark_palette, light_palette };

void on_signal(int signal) {
    const char byte = signal == SIGUSR1 ? dark_palette : signal == SIGUSR2 ? light_palette : stop;
    [[maybe_unused]] const auto written = ::write(stop_fds[1], &byte, 1);
}

std::optional<std::vector<std::uint8_t>> brotli(const std::vector<std::uint8_t>& input) {
    std::size_t size = BrotliEncoderMaxCompressedSize(input.size());
    std::vector<std::uint8_t> out(size);
    if (size == 0 || BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                                           input.size(), input.data(), &size, out.data()) == BROTLI_FALSE) {
        return std::nullopt;
    }
    out.resize(size);
    return out;
}

// What a changed set of assets refers to.
struct ServedAssets {
    std::vector<mirelo::config::Asset> entries;
    std::vector<std::string_view> sources;
    std::vector<std::uint8_t> altered_script;
};

// The embedded page, or the page with "/main.js" changed by `tail`: every other file and every
// digest stay as built. The returned set refers to `storage`.
std::optional<mirelo::config::AssetSet> served_assets(const char* tail, ServedAssets& storage) {
    const mirelo::config::AssetSet& built = mirelo::config::embedded_assets();
    if (tail == nullptr) {
        return built;
    }
    auto script = built.asset_bytes("/main.js");
    if (!script) {
        return std::nullopt;
    }
    script->insert(script->end(), tail, tail + std::string_view(tail).size());
    auto stored = brotli(*script);
    if (!stored) {
        return std::nullopt;
    }
    storage.altered_script = std::move(*stored);
    storage.entries.assign(built.entries().begin(), built.entries().end());
    for (auto& entry : storage.entries) {
        if (entry.key == "/main.js") {
            entry.stored = storage.altered_script;
        }
    }
    // The page's sources as the built set gives them: the global digests and its own.
    storage.sources = built.csp_sources("/index.html");
    return mirelo::config::AssetSet(storage.entries, storage.sources, {});
}

}  // namespace

int main(int argc, char** argv) {
    // A test runner that dies must not leave the web engine running.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);

    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    mirelo::shell::register_asset_scheme();
    QApplication app(argc, argv);

    // Stopping goes through the event loop, so that the engine shuts down in order.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, stop_fds) != 0) {
        std::perror("socketpair");
        return 1;
    }
    QSocketNotifier stop_notifier(stop_fds[0], QSocketNotifier::Read);
    const QPalette light = QApplication::palette();
    QObject::connect(&stop_notifier, &QSocketNotifier::activated, &app, [&light] {
        char byte = stop;
        if (::read(stop_fds[0], &byte, 1) == 1 && byte != stop) {
            QPalette palette = light;
            if (byte == dark_palette) {
                palette.setColor(QPalette::Window, QColor(32, 32, 32));
                palette.setColor(QPalette::WindowText, QColor(242, 242, 242));
            }
            QApplication::setPalette(palette);
            return;
        }
        QCoreApplication::quit();
    });
    for (const int signal : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2}) {
        std::signal(signal, on_signal);
    }

    ServedAssets storage;
    const auto assets = served_assets(std::getenv("MIRELO_HARNESS_SCRIPT_TAIL"), storage);
    if (!assets) {
        std::fprintf(stderr, "web_harness: cannot change the script\n");
        return 1;
    }
    auto context = mirelo::config::generated_context(*assets);
    if (!context) {
        std::fprintf(stderr, "web_harness: %s\n", context.error().c_str());
        return 1;
    }

    QPointer<WebWindow> window;
    auto dispatcher = [&window](PageCall call) {
        if (call.name == "echo") {
            call.reply(true, call.args);
            if (window) {
                window->emit_event("ping", {{"n", 1}});
            }
            return true;
        }
        if (call.name == "fail") {
            call.reply(false, "出错了：原因");
            return true;
        }
        if (call.name == "later") {
            std::thread([reply = std::move(call.reply)] {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                reply(true, {{"from", "another thread"}});
            }).detach();
            return true;
        }
        return false;
    };

    const mirelo::shell::WindowSpec spec{
        .label = "main",
        .page = "/index.html",
        .title = "岚栖",
    };
    auto built = WebWindow::create(spec, *context, dispatcher);
    if (!built) {
        std::fprintf(stderr, "web_harness: %s\n", built.error().c_str());
        return 1;
    }
    window = *built;
    std::fprintf(stderr, "web_harness: window open\n");

    const int code = QApplication::exec();
    delete window.data();
    return code;
}
