#include "shell/single_instance.hpp"

#include <chrono>
#include <cstdlib>
#include <thread>

#include <unistd.h>

#include <QDir>
#include <QLocalSocket>
#include <nlohmann/json.hpp>

namespace mirelo::shell {

namespace {

constexpr int kConnectAttempts = 30;
constexpr auto kConnectPause = std::chrono::milliseconds(100);
constexpr int kIoTimeoutMs = 3000;
constexpr char kAck[] = "ok\n";

std::string encode(const HandOver& hand_over) {
    nlohmann::json doc = {{"arguments", hand_over.arguments}, {"cwd", hand_over.working_directory}};
    return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::optional<HandOver> decode(const QByteArray& line) {
    auto doc = nlohmann::json::parse(line.constData(), line.constData() + line.size(), nullptr, false);
    if (!doc.is_object() || !doc["arguments"].is_array() || !doc["cwd"].is_string()) {
        return std::nullopt;
    }
    HandOver hand_over;
    for (const auto& argument : doc["arguments"]) {
        if (!argument.is_string()) {
            return std::nullopt;
        }
        hand_over.arguments.push_back(argument.get<std::string>());
    }
    hand_over.working_directory = doc["cwd"].get<std::string>();
    return hand_over;
}

}  // namespace

std::string single_instance_path(const std::string& name) {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
        return std::string(runtime) + "/" + name;
    }
    return QDir::tempPath().toStdString() + "/" + name + "-" + std::to_string(::getuid());
}

Result<> send_hand_over(const std::string& path, const HandOver& mine, int timeout_ms) {
    QLocalSocket socket;
    // The first instance may hold the lock but not listen yet: it is still starting.
    for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
        socket.connectToServer(QString::fromStdString(path));
        if (socket.waitForConnected(timeout_ms)) {
            break;
        }
        std::this_thread::sleep_for(kConnectPause);
    }
    if (socket.state() != QLocalSocket::ConnectedState) {
        return fail("连不上已经在运行的岚栖：{}", socket.errorString().toStdString());
    }
    const std::string message = encode(mine);
    socket.write(message.data(), static_cast<qint64>(message.size()));
    if (!socket.waitForBytesWritten(timeout_ms)) {
        return fail("交不出启动参数：{}", socket.errorString().toStdString());
    }
    QByteArray answer;
    while (!answer.contains('\n')) {
        if (!socket.waitForReadyRead(timeout_ms)) {
            return fail("运行中的岚栖没有回应：{}", socket.errorString().toStdString());
        }
        answer += socket.readAll();
    }
    if (answer != kAck) {
        return fail("运行中的岚栖回应不对");
    }
    return {};
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::claim(const std::string& name, const HandOver& mine,
                                                              Callback on_hand_over, Role& role) {
    const std::string path = single_instance_path(name);
    auto lock = std::make_unique<QLockFile>(QString::fromStdString(path + ".lock"));
    // Only a dead holder makes the lock stale, never its age: a tray instance runs for weeks.
    lock->setStaleLockTime(0);
    if (!lock->tryLock(0)) {
        if (lock->error() != QLockFile::LockFailedError) {
            return fail("单实例锁文件打不开（{}.lock）", path);
        }
        role = Role::Second;
        if (auto sent = send_hand_over(path, mine, kIoTimeoutMs); !sent) {
            return std::unexpected(sent.error());
        }
        return std::unique_ptr<SingleInstance>();
    }
    role = Role::First;
    std::unique_ptr<SingleInstance> instance(new SingleInstance(std::move(lock), std::move(on_hand_over)));
    if (auto listening = instance->listen(path); !listening) {
        return std::unexpected(listening.error());
    }
    return instance;
}

SingleInstance::SingleInstance(std::unique_ptr<QLockFile> lock, Callback on_hand_over)
    : lock_(std::move(lock)), on_hand_over_(std::move(on_hand_over)) {}

SingleInstance::~SingleInstance() { release(); }

void SingleInstance::release() {
    if (server_) {
        server_->close();
        server_.reset();
    }
    if (lock_) {
        lock_->unlock();
        lock_.reset();
    }
}

Result<> SingleInstance::listen(const std::string& path) {
    // Holding the lock makes any socket file at the path a leftover of a crashed instance.
    QLocalServer::removeServer(QString::fromStdString(path));
    server_ = std::make_unique<QLocalServer>();
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(QString::fromStdString(path))) {
        return fail("单实例监听不了（{}）：{}", path, server_->errorString().toStdString());
    }
    connect(server_.get(), &QLocalServer::newConnection, this, &SingleInstance::on_connection);
    return {};
}

void SingleInstance::on_connection() {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            if (!socket->canReadLine()) {
                return;
            }
            const auto hand_over = decode(socket->readLine());
            if (hand_over) {
                socket->write(kAck);
            }
            socket->disconnectFromServer();
            if (hand_over && on_hand_over_) {
                on_hand_over_(*hand_over);
            }
        });
    }
}

}  // namespace mirelo::shell
