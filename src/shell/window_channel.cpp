/*
 * Turns lists of texts into length-prefixed frames and back, and carries them over one end of a
 * local stream socket on the Qt event loop. encode_frame writes a frame. FrameReader buffers the
 * bytes as they arrive and gives back only whole frames; after an oversized or malformed frame it
 * refuses all further input. WindowChannel owns the socket and passes each frame it reads to the
 * frame handler. It reports the end through end(), which closes before calling the closed handler,
 * so that handler runs at most once.
 */
#include "shell/window_channel.hpp"

#include <optional>

#include <unistd.h>

#include <QLocalSocket>
#include <fmt/format.h>

namespace mirelo::shell {

namespace {

constexpr std::size_t length_size = 4;

void put_length(std::string& out, std::size_t length) {
    for (std::size_t i = 0; i < length_size; ++i) {
        // Low byte first, and only the low 32 bits: 258 becomes bytes 2, 1, 0, 0.
        out.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
    }
}

std::size_t get_length(std::string_view bytes) {
    std::size_t length = 0;
    for (std::size_t i = 0; i < length_size; ++i) {
        // The unsigned char cast keeps a byte of 0x80 or more from sign-extending into the higher
        // bits; the caller guarantees at least four bytes.
        length |= static_cast<std::size_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
    }
    return length;
}

// The texts of one frame's body, or nothing when they do not fill it exactly.
std::optional<Frame> split_body(std::string_view body) {
    Frame texts;
    while (!body.empty()) {
        if (body.size() < length_size) {
            return std::nullopt;
        }
        const std::size_t length = get_length(body);
        body.remove_prefix(length_size);
        // Compared against what remains rather than added to a position, so a huge announced
        // length cannot overflow.
        if (length > body.size()) {
            return std::nullopt;
        }
        texts.emplace_back(body.substr(0, length));
        body.remove_prefix(length);
    }
    // A frame with no texts is refused, so every handed-out frame has a kind at front().
    if (texts.empty()) {
        return std::nullopt;
    }
    return texts;
}

}  // namespace

std::string encode_frame(std::initializer_list<std::string_view> texts) {
    std::size_t body = 0;
    for (const auto text : texts) {
        // For {"shown"}: the body is 4 + 5 = 9, and the whole frame is 13 bytes.
        body += length_size + text.size();
    }
    std::string out;
    out.reserve(length_size + body);
    put_length(out, body);
    for (const auto text : texts) {
        put_length(out, text.size());
        out.append(text);
    }
    return out;
}

Result<std::vector<Frame>> FrameReader::take(std::string_view bytes) {
    if (failed_) {
        return fail("通道已经出错");
    }
    buffer_.append(bytes);
    std::vector<Frame> frames;
    std::size_t at = 0;
    // Whole frames are passed over by advancing `at` and erased once at the end, so a burst of
    // many frames costs a single erase.
    while (buffer_.size() - at >= length_size) {
        const std::size_t length = get_length(std::string_view(buffer_).substr(at));
        // Checked before waiting for the body, so a huge announced length fails at once instead of
        // being buffered.
        if (length > max_frame_size) {
            failed_ = true;
            return fail("通道上的消息太大：{} 字节", length);
        }
        // A partial frame stays in the buffer until a later take completes it.
        if (buffer_.size() - at - length_size < length) {
            break;
        }
        auto texts = split_body(std::string_view(buffer_).substr(at + length_size, length));
        if (!texts) {
            failed_ = true;
            return fail("通道上的消息格式不对");
        }
        frames.push_back(std::move(*texts));
        at += length_size + length;
    }
    buffer_.erase(0, at);
    return frames;
}

WindowChannel::WindowChannel(int fd, Handlers handlers)
    : socket_(std::make_unique<QLocalSocket>()), handlers_(std::move(handlers)) {
    // The socket did not take the descriptor, so it is closed here; no signal is connected, so no
    // handler ever runs.
    if (!socket_->setSocketDescriptor(fd, QLocalSocket::ConnectedState, QIODevice::ReadWrite)) {
        ::close(fd);
        closed_ = true;
        return;
    }
    QObject::connect(socket_.get(), &QLocalSocket::readyRead, socket_.get(), [this] { read(); });
    QObject::connect(socket_.get(), &QLocalSocket::disconnected, socket_.get(), [this] {
        // What came before the close is read first.
        read();
        end({});
    });
    QObject::connect(socket_.get(), &QLocalSocket::errorOccurred, socket_.get(),
                     [this](QLocalSocket::LocalSocketError error) {
                         // A peer close is left to the disconnected handler, which reports it with
                         // an empty fault.
                         if (error != QLocalSocket::PeerClosedError) {
                             read();
                             end(socket_->errorString().toStdString());
                         }
                     });
}

WindowChannel::~WindowChannel() {
    *alive_ = false;
    close();
}

void WindowChannel::read() {
    // A weak copy, since the handler may destroy this object, and after that no member may be
    // touched.
    const std::weak_ptr<bool> alive = alive_;
    while (!closed_ && socket_->bytesAvailable() > 0) {
        const QByteArray bytes = socket_->readAll();
        auto frames = reader_.take(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
        if (!frames) {
            end(frames.error());
            return;
        }
        for (auto& frame : *frames) {
            handlers_.frame(std::move(frame));
            // The handler may have closed this end, or ended this object.
            const auto still = alive.lock();
            if (!still || !*still || closed_) {
                return;
            }
        }
    }
}

void WindowChannel::end(const std::string& fault) {
    if (closed_) {
        return;
    }
    // Closing first makes any re-entry from the handler see closed_, so nothing is reported twice.
    close();
    if (handlers_.closed) {
        handlers_.closed(fault);
    }
}

bool WindowChannel::send(std::initializer_list<std::string_view> texts) {
    if (closed_) {
        return false;
    }
    if (static_cast<std::size_t>(socket_->bytesToWrite()) > max_frame_size) {
        return false;
    }
    const std::string frame = encode_frame(texts);
    socket_->write(frame.data(), static_cast<qint64>(frame.size()));
    return true;
}

void WindowChannel::flush(int milliseconds) {
    if (!closed_ && socket_->bytesToWrite() > 0) {
        socket_->waitForBytesWritten(milliseconds);
    }
}

void WindowChannel::close() {
    if (closed_) {
        return;
    }
    closed_ = true;
    // Drops the lambdas' connections, so the signals abort() raises reach no handler.
    socket_->disconnect();
    socket_->abort();
}

}  // namespace mirelo::shell
