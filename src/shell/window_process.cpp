#include "shell/window_process.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <utility>

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>
#include <fmt/format.h>

#include "common/files.hpp"
#include "platform/child.hpp"

extern char** environ;

namespace mirelo::shell {

namespace {

// Replies and payloads can hold text the program did not write (file names, a server's words);
// bytes that are not UTF-8 are replaced rather than make the message fail.
std::string json_text(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

platform::ExitStatus exit_status_of(const siginfo_t& info) {
    if (info.si_code == CLD_EXITED) {
        return {false, static_cast<unsigned>(info.si_status)};
    }
    return {true, static_cast<unsigned>(info.si_status)};
}

// Why a window's process is ended whose end of the channel stopped reading.
constexpr std::string_view not_reading = "窗口进程不再收消息";

// How long the channel may stay open once the window's process has ended: only a process
// the window started and that outlived it could hold it, and it has nothing to say.
constexpr auto exit_after_channel = std::chrono::seconds(1);

}  // namespace

WindowProgram::WindowProgram(std::filesystem::path path) : path_(std::move(path)) {
    fd_ = ::open(path_.c_str(), O_PATH | O_CLOEXEC);
    if (fd_ < 0) {
        open_error_ = errno_text(errno);
    }
}

WindowProgram::~WindowProgram() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

Result<int> WindowProgram::descriptor() const {
    if (fd_ < 0) {
        return fail(caused(fmt::format("找不到窗口程序 {}", path_.string()), open_error_));
    }
    return fd_;
}

Result<std::unique_ptr<WindowProcess>> WindowProcess::start(const WindowProgram& program, const WindowSpec& spec,
                                                            Handlers handlers) {
    auto program_fd = program.descriptor();
    if (!program_fd) {
        return std::unexpected(program_fd.error());
    }
    const std::string what = fmt::format("启动窗口程序 {} 失败", program.path().string());
    int channel[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) {
        return fail(caused(what, errno_text(errno)));
    }
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        const int error = errno;
        ::close(channel[0]);
        ::close(channel[1]);
        return fail(caused(what, errno_text(error)));
    }

    // Everything the child needs is made before the fork: between fork and exec only
    // async-signal-safe calls are allowed in a process that has other threads.
    std::string path = program.path().string();
    char* const argv[] = {path.data(), nullptr};
    sigset_t none;
    ::sigemptyset(&none);
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    const pid_t parent = ::getpid();

    const pid_t pid = ::fork();
    if (pid == 0) {
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::sigaction(SIGPIPE, &default_action, nullptr);
        // A tray program that ends in any way takes its window with it; the channel's close
        // says the same, this covers a window that does not read it.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) {
            ::_exit(0);
        }
        // Above the channel's number first, so that placing the channel cannot close them.
        const int out = ::fcntl(report[1], F_DUPFD_CLOEXEC, window_channel_fd + 1);
        const int exe = ::fcntl(*program_fd, F_DUPFD_CLOEXEC, window_channel_fd + 1);
        const int end = ::fcntl(channel[1], F_DUPFD_CLOEXEC, window_channel_fd + 1);
        if (out < 0) {
            ::_exit(127);
        }
        if (exe < 0 || end < 0 || ::dup2(end, window_channel_fd) != window_channel_fd) {
            platform::report_exec_failure(out, errno);
        }
        // Everything else this process holds stays behind at the exec.
        if (::close_range(window_channel_fd + 1, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
            platform::report_exec_failure(out, errno);
        }
        ::syscall(SYS_execveat, exe, "", argv, environ, AT_EMPTY_PATH);
        platform::report_exec_failure(out, errno);
    }
    const int fork_error = errno;
    ::close(channel[1]);
    ::close(report[1]);
    if (pid < 0) {
        ::close(channel[0]);
        ::close(report[0]);
        return fail(caused(what, errno_text(fork_error)));
    }
    // Closes at the exec, or brings the child's errno.
    if (const int error = platform::read_exec_failure(report[0]); error != 0) {
        ::waitpid(pid, nullptr, 0);
        ::close(channel[0]);
        return fail(caused(what, errno_text(error)));
    }
    const int pidfd = static_cast<int>(::pidfd_open(pid, 0));
    if (pidfd < 0) {
        const int open_error = errno;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        ::close(channel[0]);
        return fail(caused(what, errno_text(open_error)));
    }
    std::unique_ptr<WindowProcess> process(new WindowProcess(spec.label, pid, pidfd, channel[0], std::move(handlers)));
    process->send({"open", spec.label, spec.page, spec.title, std::to_string(spec.width), std::to_string(spec.height),
                   std::to_string(spec.min_width), std::to_string(spec.min_height)});
    return process;
}

WindowProcess::WindowProcess(std::string label, pid_t pid, int pidfd, int channel_fd, Handlers handlers)
    : label_(std::move(label)), pid_(pid), pidfd_(pidfd), handlers_(std::move(handlers)) {
    channel_ = std::make_unique<WindowChannel>(
        channel_fd, WindowChannel::Handlers{
                        .frame = [this](Frame frame) { on_frame(std::move(frame)); },
                        .closed = [this](const std::string& fault) { on_channel_closed(fault); },
                    });
    exit_notifier_ = std::make_unique<QSocketNotifier>(pidfd_, QSocketNotifier::Read);
    QObject::connect(exit_notifier_.get(), &QSocketNotifier::activated, this, [this] { on_process_exit(); });
}

WindowProcess::~WindowProcess() {
    end(std::chrono::seconds(6));
    ::close(pidfd_);
}

void WindowProcess::send(std::initializer_list<std::string_view> texts) {
    if (!channel_closed_ && !channel_->send(texts)) {
        kill_for(std::string(not_reading));
    }
}

void WindowProcess::bring_forward() { send({"raise"}); }

void WindowProcess::send_event(std::string_view name, const nlohmann::ordered_json& payload) {
    send({"event", name, json_text(payload)});
}

void WindowProcess::on_frame(Frame frame) {
    const std::string& kind = frame.front();
    if (kind == "call" && frame.size() == 4) {
        // Settles the call once, whoever replies first and from whatever thread; the answer
        // is carried to the event-loop thread, where it is dropped if the window has gone.
        auto answered = std::make_shared<std::atomic<bool>>(false);
        auto reply = [self = QPointer<WindowProcess>(this), id = frame[1], answered](bool ok,
                                                                                  nlohmann::ordered_json value) {
            if (answered->exchange(true)) {
                return;
            }
            QCoreApplication* app = QCoreApplication::instance();
            if (app == nullptr) {
                return;
            }
            QMetaObject::invokeMethod(app, [self, id, ok, text = json_text(value)] {
                if (WindowProcess* process = self.data(); process != nullptr && process->running()) {
                    process->send({"reply", id, ok ? "1" : "0", text});
                }
            });
        };
        // The window's bridge has read these arguments already; read again here, the tray
        // takes nothing from the window's process on trust.
        auto args = read_page_arguments(frame[3], frame[2]);
        if (!args) {
            reply(false, args.error());
            return;
        }
        dispatch_page_call(handlers_.dispatch, PageCall{std::move(frame[2]), std::move(*args), std::move(reply)});
    } else if (kind == "shown" && frame.size() == 1) {
        shown_ = true;
    } else if (kind == "closed" && frame.size() == 1 && shown_) {
        // Gone for the user: the next opening starts a new window rather than wait for this
        // process to end, and lets it go first.
        ended_ = true;
        if (handlers_.closed) {
            handlers_.closed();
        }
    } else if (kind == "failed" && frame.size() == 2 && !shown_) {
        fault_ = std::move(frame[1]);
    } else {
        kill_for("窗口进程发来的消息看不懂");
    }
}

void WindowProcess::on_channel_closed(const std::string& fault) {
    channel_closed_ = true;
    if (!fault.empty()) {
        kill_for(fault);
    }
    finish();
}

void WindowProcess::on_process_exit() {
    exit_notifier_->setEnabled(false);
    siginfo_t info{};
    if (::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG) != 0 || info.si_pid == 0) {
        exit_notifier_->setEnabled(true);
        return;
    }
    reaped_ = true;
    exit_status_ = exit_status_of(info);
    // What the process sent before it ended is read first; a channel that some other process
    // still holds open is closed after a moment.
    QTimer::singleShot(exit_after_channel, this, [this] {
        if (!channel_closed_) {
            channel_->close();
            channel_closed_ = true;
            finish();
        }
    });
    finish();
}

void WindowProcess::kill_for(std::string fault) {
    if (!fault_) {
        fault_ = std::move(fault);
    }
    ::pidfd_send_signal(pidfd_, SIGKILL, nullptr, 0);
}

void WindowProcess::finish() {
    if (ended_ || !channel_closed_ || !exit_status_) {
        return;
    }
    ended_ = true;
    if (!shown_) {
        if (handlers_.failed) {
            handlers_.failed(fault_ ? *fault_ : caused("窗口进程在窗口出现前结束了", exit_status_->text()));
        }
    } else if (!fault_ && !exit_status_->signalled && exit_status_->code == 0) {
        if (handlers_.closed) {
            handlers_.closed();
        }
    } else if (handlers_.died) {
        handlers_.died(fault_ ? caused(*fault_, exit_status_->text()) : exit_status_->text());
    }
}

void WindowProcess::end(std::chrono::milliseconds grace) {
    ended_ = true;
    channel_->close();
    channel_closed_ = true;
    exit_notifier_->setEnabled(false);
    if (reaped_) {
        return;
    }
    pollfd exited{pidfd_, POLLIN, 0};
    int ready = 0;
    do {
        ready = ::poll(&exited, 1, static_cast<int>(grace.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) {
        ::pidfd_send_signal(pidfd_, SIGKILL, nullptr, 0);
    }
    siginfo_t info{};
    ::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED);
    reaped_ = true;
}

}  // namespace mirelo::shell
