// The window's process, `mirelo-window`: started by the tray program when a window is needed,
// with its end of the channel as descriptor 3 (window_channel.hpp), and ended when the window
// closes or the channel does. It shows one page of the program in a web view; every call the
// page makes goes over the channel to the tray program, which holds the commands, the state
// and the receiver. It reads no file of the program's data and holds no key or token.

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QPixmap>
#include <QPointer>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QSocketNotifier>

#include "config/context.hpp"
#include "shell/asset_scheme.hpp"
#include "shell/qt_text.hpp"
#include "shell/sanitizer_defaults.hpp"
#include "shell/web_window.hpp"
#include "shell/window_channel.hpp"

namespace {

using namespace mirelo;
using namespace mirelo::shell;

int stop_fds[2] = {-1, -1};

void on_stop_signal(int /*signal*/) {
    const char byte = 0;
    [[maybe_unused]] const auto written = ::write(stop_fds[1], &byte, 1);
}

bool is_stream_socket(int fd) {
    struct stat status {};
    int type = 0;
    socklen_t size = sizeof type;
    return ::fstat(fd, &status) == 0 && S_ISSOCK(status.st_mode) &&
           ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) == 0 && type == SOCK_STREAM;
}

std::optional<int> number(const std::string& text) {
    try {
        std::size_t used = 0;
        const int value = std::stoi(text, &used);
        if (used == text.size()) {
            return value;
        }
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// The window the tray asked for with "open", or nothing when the frame is not one.
std::optional<WindowSpec> window_spec(const Frame& frame) {
    if (frame.size() != 8) {
        return std::nullopt;
    }
    const auto width = number(frame[4]);
    const auto height = number(frame[5]);
    const auto min_width = number(frame[6]);
    const auto min_height = number(frame[7]);
    if (!width || !height || !min_width || !min_height) {
        return std::nullopt;
    }
    return WindowSpec{frame[1], frame[2], frame[3], *width, *height, *min_width, *min_height};
}

// The window and the calls of its page that wait for the tray's reply.
class Window {
public:
    explicit Window(config::Context context) : context_(std::move(context)) {}

    void attach(WindowChannel& channel) { channel_ = &channel; }

    void on_frame(Frame frame) {
        const std::string& kind = frame.front();
        if (kind == "open" && !opened_) {
            opened_ = true;
            open(frame);
        } else if (kind == "reply" && frame.size() == 4) {
            const auto call = pending_.find(frame[1]);
            if (call == pending_.end()) {
                return;
            }
            auto reply = std::move(call->second);
            pending_.erase(call);
            auto value = nlohmann::ordered_json::parse(frame[3], nullptr, false);
            reply(frame[2] == "1", value.is_discarded() ? nlohmann::ordered_json("回复看不懂") : std::move(value));
        } else if (kind == "event" && frame.size() == 3 && window_) {
            auto payload = nlohmann::ordered_json::parse(frame[2], nullptr, false);
            window_->emit_event(frame[1], payload.is_discarded() ? nlohmann::ordered_json() : std::move(payload));
        } else if (kind == "raise" && window_) {
            window_->setWindowState(window_->windowState() & ~Qt::WindowMinimized);
            window_->show();
            window_->raise();
            window_->activateWindow();
        }
    }

private:
    void open(const Frame& frame) {
        const auto spec = window_spec(frame);
        if (!spec) {
            fail_and_exit("窗口的说明看不懂");
        }
        auto built = WebWindow::create(*spec, context_, [this](PageCall call) {
            const std::string id = std::to_string(++last_id_);
            pending_.emplace(id, std::move(call.reply));
            channel_->send({"call", id, call.name, call.args.dump()});
            return true;
        });
        if (!built) {
            fail_and_exit(built.error());
        }
        window_ = *built;
        channel_->send({"shown"});
    }

    [[noreturn]] void fail_and_exit(const std::string& text) {
        channel_->send({"failed", text});
        channel_->flush(5000);
        std::fflush(nullptr);
        std::_Exit(1);
    }

    config::Context context_;
    WindowChannel* channel_ = nullptr;
    QPointer<WebWindow> window_;
    bool opened_ = false;
    std::uint64_t last_id_ = 0;
    std::map<std::string, std::function<void(bool, nlohmann::ordered_json)>> pending_;
};

}  // namespace

int main(int argc, char** argv) {
    if (!is_stream_socket(window_channel_fd)) {
        std::fprintf(stderr, "mirelo-window: 这是岚栖的窗口程序，只由岚栖自己启动\n");
        return 2;
    }
    // Nothing this process starts (the web engine's helpers) gets the channel.
    ::fcntl(window_channel_fd, F_SETFD, FD_CLOEXEC);

    // The page is drawn in software, with no GL context at all: a small page of text and a QR
    // code gains nothing from one, and on a software renderer (Mesa's llvmpipe, what a desktop
    // without a GPU driver has) a context maps some 60 MiB of compiler and renderer and starts
    // a thread per core, for as long as the window is open. Qt Quick, under the web view,
    // draws in software; the X platform plugin offers no GL, and the web engine then
    // composites in software too. Both before the application object exists.
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    qputenv("QT_XCB_GL_INTEGRATION", "none");
    // Before the application object, as the web engine requires of its schemes.
    register_asset_scheme();
    QApplication app(argc, argv);

    // Stopping goes through the event loop, so that the engine shuts down in order.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, stop_fds) != 0) {
        std::perror("mirelo-window: socketpair");
        return 1;
    }
    QSocketNotifier stop_notifier(stop_fds[0], QSocketNotifier::Read);
    QObject::connect(&stop_notifier, &QSocketNotifier::activated, &app, [] { QCoreApplication::quit(); });
    std::signal(SIGTERM, on_stop_signal);
    std::signal(SIGINT, on_stop_signal);

    auto context = config::generated_context(config::embedded_assets());
    if (!context) {
        std::fprintf(stderr, "mirelo-window: %s\n", context.error().c_str());
        return 1;
    }
    QCoreApplication::setApplicationName(to_qstring(context->package.product_name));
    if (const auto& png = context->default_icon) {
        QPixmap pixmap;
        if (pixmap.loadFromData(png->data(), static_cast<uint>(png->size()), "PNG")) {
            QApplication::setWindowIcon(QIcon(pixmap));
        }
    }

    Window window(std::move(*context));
    WindowChannel channel(window_channel_fd,
                          WindowChannel::Handlers{
                              .frame = [&window](Frame frame) { window.on_frame(std::move(frame)); },
                              // The tray program closed its end, or ended: so does the window.
                              .closed = [](const std::string&) { QCoreApplication::quit(); },
                          });
    window.attach(channel);

    // The window closed by the user: the tray may open a new one at once, while this process
    // still ends.
    QObject::connect(&app, &QGuiApplication::lastWindowClosed, &app, [&channel] {
        channel.send({"closed"});
        channel.flush(1000);
    });

    // Ends with the window's closing (the last window) or the channel's.
    const int code = QApplication::exec();
    std::fflush(nullptr);
    // The web engine's helpers end by themselves once this process is gone and their channels
    // to it close. Its threads may still run; ending here keeps them from racing the
    // destruction of what they use.
    std::_Exit(code);
}
