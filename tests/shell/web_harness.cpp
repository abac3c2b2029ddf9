// The main window's web view on its own, for the end-to-end tests that drive the page over
// the DevTools port (tests/e2e). It shows "/index.html" with a small command set of its own
// and runs until it is told to stop (SIGTERM, SIGINT) or its parent goes away.
//
//   echo   replies with its arguments, then sends the event "ping" with {"n":1}
//   fail   rejects with "出错了：原因"
//   later  replies {"from":"another thread"} from another thread after 50 ms
//   any other name is not a command

#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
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

void on_stop_signal(int /*signal*/) {
    const char byte = 0;
    [[maybe_unused]] const auto written = ::write(stop_fds[1], &byte, 1);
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
    QObject::connect(&stop_notifier, &QSocketNotifier::activated, &app, [] { QCoreApplication::quit(); });
    std::signal(SIGTERM, on_stop_signal);
    std::signal(SIGINT, on_stop_signal);

    auto context = mirelo::config::generated_context(mirelo::config::embedded_assets());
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
