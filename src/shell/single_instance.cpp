/*
 * Keeps one tray instance per user. `claim` opens a lock file in the folder that
 * `single_instance_folder` picks and tries a non-blocking exclusive flock on it. The winner keeps
 * the descriptor, listens on a local socket at the same base name, and passes each hand-over it
 * decodes to its callback. A loser sends its `HandOver` there as one JSON line and waits for the
 * "ok\n" answer. The destructor closes the server before the lock descriptor, so the socket is
 * gone before another launch can take the lock.
 */
#include "shell/single_instance.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QLocalSocket>

#include "platform/env.hpp"

namespace mirelo::shell {

namespace {

using namespace std::chrono_literals;

// The first instance may hold the lock but not listen yet (it is still starting), or be busy
// on its event-loop thread for a moment: both are worth waiting for.
constexpr auto kConnectFor = 5s;
// Between connect attempts. A refused connection returns quickly, so attempts come about every 100
// ms until the 5 s deadline; an attempt that hangs waits up to 1000 ms.
constexpr auto kConnectPause = 100ms;
constexpr int kAnswerTimeoutMs = 10'000;
// A hand-over is a command line; anything longer is not one of ours.
constexpr qint64 kMaxHandOver = 1 << 20;
constexpr char kAck[] = "ok\n";

}  // namespace

Result<std::string> single_instance_folder() {
    // Only an absolute value is used; an unset or relative one falls back to the temporary folder.
    if (auto runtime = platform::env_var("XDG_RUNTIME_DIR"); runtime && runtime->starts_with('/')) {
        return *runtime;
    }
    const uid_t uid = ::getuid();
    const std::string folder = QDir::tempPath().toStdString() + "/dev.pelmor.mirelo-" + std::to_string(uid);
    // EEXIST is accepted so the folder from an earlier run is reused; lstat below then checks
    // whatever already sits at that name, without following a symlink.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return fail("单实例文件夹建不了（{}）：{}", folder, std::strerror(errno));
    }
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) {
        return fail("单实例文件夹看不了（{}）：{}", folder, std::strerror(errno));
    }
    // For example, a folder with mode 0755 gives 0755 & 077 = 055 and is refused, as is a symlink
    // or a folder owned by another uid.
    if (!S_ISDIR(info.st_mode) || info.st_uid != uid || (info.st_mode & 077) != 0) {
        return fail("单实例文件夹不是自己的私有文件夹（{}）", folder);
    }
    return folder;
}

Result<> send_hand_over(const std::string& socket_path, const HandOver& mine) {
    QLocalSocket socket;
    const auto give_up = std::chrono::steady_clock::now() + kConnectFor;
    for (;;) {
        socket.connectToServer(QString::fromStdString(socket_path));
        // Stops on success or once the deadline has passed; the state check after the loop decides
        // which.
        if (socket.waitForConnected(1000) || std::chrono::steady_clock::now() >= give_up) {
            break;
        }
        std::this_thread::sleep_for(kConnectPause);
    }
    if (socket.state() != QLocalSocket::ConnectedState) {
        return fail("连不上已经在运行的岚栖：{}", socket.errorString().toStdString());
    }
    const std::string message = json::write_compact(mine) + "\n";
    socket.write(message.data(), static_cast<qint64>(message.size()));
    if (!socket.waitForBytesWritten(kAnswerTimeoutMs)) {
        return fail("交不出启动参数：{}", socket.errorString().toStdString());
    }
    QByteArray answer;
    // Reads until a newline arrives, waiting up to 10 s for each chunk.
    while (!answer.contains('\n')) {
        if (!socket.waitForReadyRead(kAnswerTimeoutMs)) {
            return fail("运行中的岚栖没有回应：{}", socket.errorString().toStdString());
        }
        answer += socket.readAll();
    }
    // The whole answer must equal "ok\n"; any bytes after the newline also count as a wrong
    // answer.
    if (answer != kAck) {
        return fail("运行中的岚栖回应不对");
    }
    return {};
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::claim(const std::string& folder, const std::string& name,
                                                              const HandOver& mine, Callback on_hand_over,
                                                              Role& role) {
    const std::string base = folder + "/" + name;
    const std::string lock_path = base + ".lock";
    // O_NOFOLLOW refuses a symlink at the lock path. O_CLOEXEC keeps the descriptor, and with it
    // the lock, out of any program this process execs.
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return fail("单实例锁文件打不开（{}）：{}", lock_path, std::strerror(errno));
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        // Any flock error other than the lock being held fails here and leaves `role` unset.
        if (error != EWOULDBLOCK) {
            return fail("单实例锁文件锁不上（{}）：{}", lock_path, std::strerror(error));
        }
        role = Role::Second;
        if (auto sent = send_hand_over(base, mine); !sent) {
            return std::unexpected(sent.error());
        }
        // A second instance that delivered its hand-over gets a null pointer.
        return std::unique_ptr<SingleInstance>();
    }
    role = Role::First;
    // The constructor is private, so make_unique cannot reach it.
    std::unique_ptr<SingleInstance> instance(new SingleInstance(fd, std::move(on_hand_over)));
    if (auto listening = instance->listen(base); !listening) {
        return std::unexpected(listening.error());
    }
    return instance;
}

SingleInstance::SingleInstance(int lock_fd, Callback on_hand_over)
    : lock_fd_(lock_fd), on_hand_over_(std::move(on_hand_over)) {}

SingleInstance::~SingleInstance() {
    if (server_) {
        server_->close();
    }
    ::close(lock_fd_);
}

Result<> SingleInstance::listen(const std::string& path) {
    // Holding the lock makes any socket file at the path a leftover of an instance that died.
    QLocalServer::removeServer(QString::fromStdString(path));
    server_ = std::make_unique<QLocalServer>();
    // Limits connections to processes of the same user.
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(QString::fromStdString(path))) {
        return fail("单实例监听不了（{}）：{}", path, server_->errorString().toStdString());
    }
    connect(server_.get(), &QLocalServer::newConnection, this, &SingleInstance::on_connection);
    return {};
}

void SingleInstance::on_connection() {
    // One newConnection signal may stand for several pending sockets, so all of them are drained.
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            if (!socket->canReadLine()) {
                // A partial line over 1 MiB ends the connection; a shorter one waits for more
                // data.
                if (socket->bytesAvailable() > kMaxHandOver) {
                    socket->disconnectFromServer();
                }
                return;
            }
            const QByteArray line = socket->readLine(kMaxHandOver);
            auto hand_over = json::read_record<HandOver>(std::string_view(line.constData(), static_cast<std::size_t>(line.size())));
            if (hand_over) {
                socket->write(kAck);
                // Written now rather than by the event loop: what the hand-over starts (a
                // window) can hold this thread for longer than the later launch waits.
                socket->flush();
            }
            // The socket is closed in every case. A record that does not decode gets no "ok", so
            // the sender reports a wrong or missing answer.
            socket->disconnectFromServer();
            if (hand_over && on_hand_over_) {
                // Runs only after the answer has been flushed, so the later launch can end while
                // this callback is still working.
                on_hand_over_(std::move(*hand_over));
            }
        });
    }
}

}  // namespace mirelo::shell
