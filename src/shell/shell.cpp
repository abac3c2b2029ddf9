#include "shell/shell.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QCoreApplication>
#include <QDir>
#include <QMetaObject>
#include <QTimer>

#include "common/log.hpp"
#include "platform/autostart.hpp"
#include "platform/descriptors.hpp"
#include "shell/qt_text.hpp"
#include "platform/folders.hpp"
#include "platform/profile.hpp"

namespace mirelo::shell {

namespace {

// Qt ends the process when a platform plugin cannot start (no display); the shell must
// instead fail its build with a text that the start-up path logs.
bool display_available() {
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (platform != nullptr && platform[0] != '\0') {
        return true;
    }
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (x11 != nullptr && x11[0] != '\0') || (wayland != nullptr && wayland[0] != '\0');
}

// While the shell is built, a fatal Qt message (a display that does not answer) is a failed
// build: logged and ended with exit code 1 instead of Qt's abort.
void fatal_while_building(QtMsgType type, const QMessageLogContext& /*context*/, const QString& message) {
    if (type == QtFatalMsg) {
        log_line_early(caused("启动失败", message.toStdString()));
        std::fflush(nullptr);
        std::_Exit(1);
    }
    std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
}

std::vector<std::string> collect_arguments(int argc, char** argv) {
    std::vector<std::string> arguments;
    arguments.reserve(static_cast<std::size_t>(argc));
    for (int i = 0; i < argc; ++i) {
        arguments.emplace_back(argv[i]);
    }
    return arguments;
}

class ShellAutostart final : public Autostart {
public:
    explicit ShellAutostart(Result<platform::XdgAutostart> entry) : entry_(std::move(entry)) {}

    Result<bool> is_enabled() override {
        if (!entry_) {
            return std::unexpected(entry_.error());
        }
        return entry_->is_enabled();
    }
    Result<> enable() override {
        if (!entry_) {
            return std::unexpected(entry_.error());
        }
        return entry_->enable();
    }
    Result<> disable() override {
        if (!entry_) {
            return std::unexpected(entry_.error());
        }
        return entry_->disable();
    }

private:
    Result<platform::XdgAutostart> entry_;
};

Result<platform::XdgAutostart> autostart_entry(const config::Context& context,
                                               const std::filesystem::path& executable,
                                               const std::vector<std::string>& arguments) {
    auto path = platform::XdgAutostart::entry_path(std::string(context.package.identifier));
    if (!path) {
        return std::unexpected(path.error());
    }
    return platform::XdgAutostart(*path, std::string(context.package.product_name), executable, arguments);
}

}  // namespace

Shell::Shell(ShellBuilder builder, config::Context context)
    : builder_(std::move(builder)), context_(std::move(context)) {}

Shell::~Shell() {
    // Workers first: a task still running must not outlive what it reaches through the handle.
    if (runtime_) {
        runtime_->stop();
    }
}

Result<std::unique_ptr<Shell>> Shell::build(ShellBuilder builder, config::Context context, int& argc,
                                            char** argv) {
    std::unique_ptr<Shell> shell(new Shell(std::move(builder), std::move(context)));
    shell->arguments_ = collect_arguments(argc, argv);
    std::error_code error;
    shell->executable_ = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        return fail("找不到自己的程序文件：{}", error.message());
    }

    if (shell->builder_.gui) {
        if (!display_available()) {
            return fail("没有图形界面可用（DISPLAY 和 WAYLAND_DISPLAY 都没设）；不带界面请用 --serve");
        }
        // The windows run in processes of their own (window_process.hpp): this one links no
        // web engine and makes no GL context.
        shell->window_program_ = std::make_unique<WindowProgram>(
            shell->builder_.window_program.empty() ? shell->executable_.parent_path() / window_program_file
                                                   : shell->builder_.window_program);
        const QtMessageHandler previous = qInstallMessageHandler(fatal_while_building);
        auto app = std::make_unique<QApplication>(argc, argv);
        qInstallMessageHandler(previous);
        // The program's windows are other processes'; the tray's menu closing must not end it.
        app->setQuitOnLastWindowClosed(false);
        if (const auto& png = shell->context_.default_icon) {
            QPixmap pixmap;
            if (pixmap.loadFromData(png->data(), static_cast<uint>(png->size()), "PNG")) {
                shell->default_icon_ = QIcon(pixmap);
                QApplication::setWindowIcon(shell->default_icon_);
            }
        }
        shell->qt_ = std::move(app);
    } else {
        shell->qt_ = std::make_unique<QCoreApplication>(argc, argv);
    }
    QCoreApplication::setApplicationName(to_qstring(shell->context_.package.product_name));

    if (shell->builder_.single_instance) {
        HandOver mine{shell->arguments_, QDir::currentPath().toStdString()};
        SingleInstance::Role role = SingleInstance::Role::First;
        auto folder = single_instance_folder();
        if (!folder) {
            return std::unexpected(folder.error());
        }
        auto claimed = SingleInstance::claim(
            *folder,
            platform::with_identifier(platform::profile::current.single_instance_names.front(),
                                      shell->context_.package.identifier),
            mine,
            [raw = shell.get()](HandOver hand_over) {
                raw->builder_.single_instance(*raw, std::move(hand_over.arguments),
                                              std::move(hand_over.working_directory));
            },
            role);
        if (!claimed) {
            return std::unexpected(claimed.error());
        }
        if (role == SingleInstance::Role::Second) {
            // Handed over: this launch ends here, before any set-up and without a log line.
            std::fflush(nullptr);
            std::_Exit(0);
        }
        shell->single_instance_ = std::move(*claimed);
    }

    shell->autostart_ = std::make_unique<ShellAutostart>(
        autostart_entry(shell->context_, shell->executable_, shell->builder_.autostart_arguments));
    shell->runtime_ = std::make_unique<Runtime>(
        0, 0, [raw = shell.get()](std::string_view text) { log_line(*raw, caused("后台任务出错", text)); });
    return shell;
}

void Shell::run() {
    QTimer::singleShot(0, qt_.get(), [this] {
        if (builder_.setup) {
            if (auto ready = builder_.setup(*this); !ready) {
                std::fflush(nullptr);
                std::_Exit(101);
            }
        }
    });
    const int code = qt_->exec();
    std::fflush(nullptr);
    // Detached tasks and supervisor threads may still run; ending here keeps them from
    // racing the destruction of what they use.
    std::_Exit(code);
}

Result<std::filesystem::path> Shell::app_data_dir() const {
    return platform::app_data_dir(std::string(context_.package.identifier));
}

Result<std::filesystem::path> Shell::app_local_data_dir() const {
    return platform::app_local_data_dir(std::string(context_.package.identifier));
}

Result<std::filesystem::path> Shell::app_log_dir() const {
    return platform::app_log_dir(std::string(context_.package.identifier));
}

Result<std::filesystem::path> Shell::resource_dir() const { return platform::resource_dir(); }

void Shell::emit(std::string_view event, const nlohmann::ordered_json& payload) {
    // Windows live on the event-loop thread; an event sent from a task goes there first.
    run_on_main([this, name = std::string(event), payload] {
        for (const auto& window : windows_) {
            if (window->running()) {
                window->send_event(name, payload);
            }
        }
    });
}

void Shell::set_update_indicator(const std::optional<std::string>& version) {
    run_on_main([this, version] {
        if (builder_.update_indicator) {
            builder_.update_indicator(*this, version);
        }
    });
}

WindowProcess* Shell::window(std::string_view label) const {
    for (const auto& window : windows_) {
        if (window->running() && window->label() == label) {
            return window.get();
        }
    }
    return nullptr;
}

Result<WindowProcess*> Shell::build_window(const WindowSpec& spec, std::function<void(const std::string&)> failed) {
    if (!window_program_) {
        return fail("窗口只能在图形界面里打开");
    }
    // Processes that ended are let go here, never inside their own handlers.
    std::erase_if(windows_, [](const auto& window) { return !window->running(); });
    auto started = WindowProcess::start(
        *window_program_, spec,
        WindowProcess::Handlers{
            .dispatch = [this](PageCall call) { return builder_.dispatcher && builder_.dispatcher(*this, std::move(call)); },
            .failed = std::move(failed),
            // As the last window closing: the run-event handler keeps the program in the tray.
            .closed = [this] { handle_exit_request(std::nullopt); },
            .died = [this](const std::string& cause) { log_line(*this, caused("窗口进程意外结束", cause)); },
        });
    if (!started) {
        return std::unexpected(started.error());
    }
    windows_.push_back(std::move(*started));
    return windows_.back().get();
}

void Shell::keep_tray(std::string id, std::unique_ptr<QSystemTrayIcon> icon, std::unique_ptr<QMenu> menu) {
    // One icon per id: a tray built again replaces the earlier one.
    std::erase_if(trays_, [&](const Tray& tray) { return tray.id == id; });
    trays_.push_back(Tray{std::move(id), std::move(menu), std::move(icon)});
}

QSystemTrayIcon* Shell::tray(std::string_view id) const {
    for (const auto& tray : trays_) {
        if (tray.id == id) {
            return tray.icon.get();
        }
    }
    return nullptr;
}

void Shell::run_on_main(std::function<void()> fn) {
    QMetaObject::invokeMethod(qt_.get(), std::move(fn), Qt::QueuedConnection);
}

void Shell::request_exit(int code) {
    run_on_main([this, code] { handle_exit_request(code); });
}

void Shell::handle_exit_request(std::optional<int> code) {
    // A restart closes the windows itself on its way to replacing the process.
    if (exiting_ || restarting_) {
        return;
    }
    RunEvent request{RunEvent::Kind::ExitRequested, code};
    if (builder_.on_run_event) {
        builder_.on_run_event(*this, request);
    }
    if (request.refused || !code) {
        return;
    }
    exiting_ = true;
    RunEvent exit{RunEvent::Kind::Exit, code};
    if (builder_.on_run_event) {
        builder_.on_run_event(*this, exit);
    }
    end_windows();
    QCoreApplication::exit(*code);
}

void Shell::end_windows() {
    // Each window ends its web engine's helpers before its process ends (window_main.cpp).
    for (const auto& window : windows_) {
        window->end(std::chrono::seconds(6));
    }
    windows_.clear();
}

void Shell::restart() {
    run_on_main([this] {
        if (restarting_) {
            return;
        }
        restarting_ = true;
        // The lock is closed by exec; the socket must go too, so that the new process finds the
        // name free rather than handing over to this one.
        single_instance_.reset();
        // The tray's icon goes before the new program shows its own, and the windows' processes
        // would outlive the exec.
        trays_.clear();
        end_windows();
        std::vector<char*> argv;
        argv.reserve(arguments_.size() + 1);
        for (auto& argument : arguments_) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        std::fflush(nullptr);
        // The program opens every descriptor close-on-exec; libraries do not all, and none
        // may reach the new image: a listening socket there would hold the receiver's port.
        platform::mark_all_close_on_exec();
        // The path as it was read at start-up: after an update that path holds the new
        // executable, while /proc/self/exe now would name the old one this process runs.
        ::execv(executable_.c_str(), argv.data());
        // exec failed: end like a normal exit rather than run on half torn down.
        log_line(*this, caused("重开岚栖失败", std::strerror(errno)));
        std::_Exit(1);
    });
}

Autostart& Shell::autostart() { return *autostart_; }

}  // namespace mirelo::shell
