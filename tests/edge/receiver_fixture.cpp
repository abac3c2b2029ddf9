#include "edge/receiver_fixture.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <future>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "common/encoding.hpp"
#include "common/log.hpp"
#include "support/files.hpp"

namespace mirelo::edge::testing {

namespace {

namespace fs = std::filesystem;
using mirelo::testing::ChildProcess;
using mirelo::testing::eventually;
using mirelo::testing::read_text;

// Lowers ASCII letters only and ignores the locale, so header names compare case-insensitively
// while any other byte, UTF-8 included, passes through unchanged.
std::string lower(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
    return out;
}

// The fields of the last non-1xx head in a file written by `curl -D`.
Headers final_head(const std::string& text, int& status) {
    Headers headers;
    // The status starts at 0, and field lines are skipped while it is 0, so nothing before the
    // first final status line is kept.
    status = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        auto end = text.find('\n', at);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = text.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        // Each status line starts a new head. A code of 200 or more, or below 100 (0 when no
        // number follows the space), replaces the status and clears the fields. A 1xx code changes
        // nothing: for "HTTP/1.1 100 Continue" then "HTTP/1.1 200 OK" only the fields after the
        // 200 line survive.
        if (line.starts_with("HTTP/")) {
            const auto blank = line.find(' ');
            const int code = blank == std::string::npos ? 0 : std::atoi(line.c_str() + blank + 1);
            if (code >= 200 || code < 100) {
                status = code;
                headers.clear();
            }
            continue;
        }
        const auto colon = line.find(':');
        // Blank separator lines and lines without a colon carry no field.
        if (colon == std::string::npos || status == 0) {
            continue;
        }
        std::string value = line.substr(colon + 1);
        // Only the leading spaces and tabs of the value are stripped. The trailing CR was already
        // removed above.
        value.erase(0, value.find_first_not_of(" \t"));
        headers.emplace_back(line.substr(0, colon), value);
    }
    return headers;
}

void set_io_timeout(int fd, std::chrono::seconds limit) {
    // Both directions get the same whole-second limit. After it passes, a blocked recv or send
    // fails with EAGAIN or EWOULDBLOCK instead of waiting on.
    timeval tv{.tv_sec = static_cast<time_t>(limit.count()), .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void set_read_timeout(int fd, std::chrono::milliseconds limit) {
    // A zero time would mean waiting for ever.
    const auto ms = std::max<std::chrono::milliseconds::rep>(limit.count(), 1);
    // For example, 1500 ms gives tv_sec 1 and tv_usec 500000.
    timeval tv{.tv_sec = static_cast<time_t>(ms / 1000), .tv_usec = static_cast<suseconds_t>(ms % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// How one read of an answer ended.
enum class ReadOutcome { bytes, timed_out, closed };

// The waiting rule of read_answer over any one-read function.
template <class ReadOnce>
std::string read_until_quiet(int fd, std::chrono::milliseconds limit, std::chrono::milliseconds quiet, bool& closed,
                             ReadOnce read_once) {
    using Clock = std::chrono::steady_clock;
    std::string text;
    closed = false;
    auto deadline = Clock::now() + limit;
    while (true) {
        // The time left is recomputed on each pass. Once it reaches zero, the text gathered so far
        // is returned and closed stays false.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return text;
        }
        // Narrows the socket's receive timeout to the time left, so a blocking read_once comes
        // back by the deadline.
        set_read_timeout(fd, left);
        switch (read_once(text)) {
            case ReadOutcome::bytes:
                // After any bytes, the deadline becomes now plus quiet, even if that lies past the
                // original limit. With limit 2000 ms and quiet 300 ms, bytes at 100 ms and 250 ms
                // end the read about 550 ms in when nothing more comes.
                deadline = Clock::now() + quiet;
                break;
            case ReadOutcome::timed_out:
                return text;
            case ReadOutcome::closed:
                closed = true;
                return text;
        }
    }
}

std::string openssl_errors() {
    std::string text;
    // ERR_get_error pops the oldest queued error and returns 0 when the queue is empty, so the
    // loop drains the thread's queue and joins the messages with "; ".
    while (const unsigned long code = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        text += text.empty() ? buffer : std::string("; ") + buffer;
    }
    return text;
}

}  // namespace

CommandResult run_command(std::vector<std::string> argv, std::chrono::seconds timeout) {
    // Counts across all calls, so each output file gets its own number.
    static std::atomic<unsigned> runs{0};
    TempDir dir;
    const fs::path output = dir / fmt::format("output-{}.txt", runs++);
    ChildProcess child(std::move(argv), {}, output);
    CommandResult result;
    // wait_for yields a code only if the child ended within the timeout. Otherwise the child is
    // killed and exit_code keeps its -1.
    if (const auto code = child.wait_for(timeout)) {
        result.exit_code = *code;
    } else {
        child.stop(SIGKILL);
    }
    // The output is read after the exit or the kill, and before the temporary folder is removed at
    // return.
    result.output = read_text(output);
    return result;
}

std::optional<std::string> CurlResult::header(std::string_view name) const {
    // Names are compared without case, and the first matching field wins.
    for (const auto& [field, value] : headers) {
        if (lower(field) == lower(name)) {
            return value;
        }
    }
    return std::nullopt;
}

std::size_t CurlResult::count_header(std::string_view name) const {
    // Counts repeated fields of one name, so a test can tell a header sent twice from one sent
    // once.
    return static_cast<std::size_t>(
        std::ranges::count_if(headers, [&](const auto& field) { return lower(field.first) == lower(name); }));
}

StandInEngine::StandInEngine() {
    const fs::path script = mirelo::testing::source_dir() / "tests" / "edge" / "stand_in_engine.py";
    // The script gets the path of the port file it must write and the path of the request log it
    // appends to.
    child_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/python3", script.string(), (dir_ / "port").string(),
                                 (dir_ / "requests.jsonl").string()},
        mirelo::testing::EnvChanges{}, dir_ / "engine-output.txt");
    // The script writes the port file once it is listening. The check polls for up to 20 s, and on
    // failure the exception carries the script's own output.
    if (!eventually([&] { return fs::exists(dir_ / "port"); }, std::chrono::seconds(20))) {
        throw std::runtime_error("the stand-in engine did not start: " + read_text(dir_ / "engine-output.txt"));
    }
    // The port file's text is read as a decimal number.
    port_ = static_cast<std::uint16_t>(std::stoi(read_text(dir_ / "port")));
}

std::string StandInEngine::base() const { return fmt::format("http://127.0.0.1:{}/", port_); }

std::vector<nlohmann::json> StandInEngine::requests() const {
    std::vector<nlohmann::json> out;
    for (const std::string& line : mirelo::testing::read_lines(dir_ / "requests.jsonl")) {
        // One JSON object per line, oldest first. A malformed line makes parse throw.
        out.push_back(nlohmann::json::parse(line));
    }
    return out;
}

std::string engine_link_text(std::string_view base, std::string_view key) {
    return nlohmann::json{{"base", base}, {"key", key}}.dump();
}

Receiver::Receiver(std::optional<std::string> engine_json, std::optional<fs::path> log_folder) {
    const fs::path data_dir = dir_ / "edge";
    fs::create_directories(data_dir);
    // The stored phone's token_sha256 is the digest of phone_token, so the bearer token that
    // curl_as_phone sends matches it. pc_id and paired_at are fixed values.
    const nlohmann::ordered_json stored = {
        {"pc_id", "0a1b2c3d4e5f"},
        {"phones",
         {{{"id", phone_id}, {"name", "测试手机"}, {"token_sha256", sha256_hex(phone_token)}, {"paired_at", 1700000000}}}},
    };
    // Written before the edge starts, so its first load finds this phone instead of creating an
    // empty registry.
    std::ofstream(data_dir / "phones.json") << stored.dump(2);
    if (engine_json) {
        // Without engine_json no engine.json exists, which gives a receiver without an engine.
        std::ofstream(data_dir / "engine.json") << *engine_json;
    }

    runtime_ = std::make_unique<Runtime>(2);
    EdgeConfig config{
        .data_dir = data_dir,
        .pc_name = "测试电脑",
        .version = "0.3.0",
        .log =
            [this, log_folder](std::string_view line) {
                // The line goes to the folder first, then into the in-memory list. The mutex keeps
                // appends coming from the runtime's threads apart from log_lines reads on the test
                // thread.
                if (log_folder) {
                    append_log(*log_folder, line);
                }
                const std::lock_guard lock(log_mutex_);
                log_.emplace_back(line);
            },
        .port = 0,
        .connection_executor = [runtime = runtime_.get()] { return runtime->connection_executor(); },
        .blocking = runtime_->blocking_executor(),
    };
    // use_future plus get() blocks the test thread until start_edge finishes on the runtime. The
    // result holds either the handle or an error text, and port 0 means the real port is read from
    // the handle later.
    auto started = asio::co_spawn(runtime_->executor(), start_edge(std::move(config)), asio::use_future).get();
    if (!started) {
        throw std::runtime_error("the receiver did not start: " + started.error());
    }
    handle_ = std::move(*started);
}

Receiver::~Receiver() {
    // The destructor body runs before any member is destroyed, so the runtime is stopped and freed
    // while handle_, log_ and the data folder still exist.
    runtime_->stop();
    runtime_.reset();
}

// The target is appended as given, so it must begin with "/".
std::string Receiver::url(std::string_view target) const { return fmt::format("https://127.0.0.1:{}{}", port(), target); }

std::string Receiver::new_offer() {
    auto registry = handle_.state->registry.lock();
    // The offer is made on the registry held in the receiver's state, stamped with the steady
    // clock, which is the clock the registry tests pass to new_offer too.
    return edge::new_offer(*registry, std::chrono::steady_clock::now());
}

std::vector<std::string> Receiver::log_lines() const {
    const std::lock_guard lock(log_mutex_);
    return log_;
}

std::size_t Receiver::count_log(std::string_view prefix) const {
    // Copies the lines under the lock, then counts without holding it.
    const auto lines = log_lines();
    return static_cast<std::size_t>(std::ranges::count_if(lines, [&](const std::string& line) { return line.starts_with(prefix); }));
}

CurlResult Receiver::curl(std::vector<std::string> args, std::string_view target, std::chrono::seconds timeout) const {
    // The per-call number keeps the head and body files of different calls apart inside the same
    // dir_.
    const unsigned call = curl_calls_++;
    const fs::path head_file = dir_ / fmt::format("curl-{}-head.txt", call);
    const fs::path body_file = dir_ / fmt::format("curl-{}-body.bin", call);
    // -sS hides progress but keeps error messages in the output, -k accepts the receiver's
    // certificate without checking it, and --max-time bounds curl itself.
    std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "-k", "--max-time", std::to_string(timeout.count()),
                                     "-D", head_file.string(), "-o", body_file.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(url(target));
    // Five extra seconds let curl's own --max-time end it first, so the exit code is curl's and
    // not the -1 of a kill.
    const CommandResult run = run_command(std::move(argv), timeout + std::chrono::seconds(5));

    CurlResult result;
    result.exit_code = run.exit_code;
    result.output = run.output;
    // A missing head file, meaning curl got no answer, leaves the headers empty and status 0.
    result.headers = final_head(fs::exists(head_file) ? read_text(head_file) : std::string(), result.status);
    result.body = fs::exists(body_file) ? read_text(body_file) : std::string();
    return result;
}

CurlResult Receiver::curl_as_phone(std::vector<std::string> args, std::string_view target) const {
    // The Authorization header goes first, so the test's own arguments follow it and the URL stays
    // last.
    args.insert(args.begin(), {"-H", fmt::format("Authorization: Bearer {}", phone_token)});
    return curl(std::move(args), target);
}

TlsClient::TlsClient(std::uint16_t port, std::chrono::seconds io_timeout) : port_(port), io_timeout_(io_timeout) {
    // If the context cannot be made, ssl_ stays null, and handshake and read_answer then report no
    // connection.
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (ctx_ != nullptr) {
        // Turns off verification, so any certificate the server presents is accepted.
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
        ssl_ = SSL_new(ctx_);
    }
    // The socket is made here and not in connect, so a test can use up descriptors between
    // construction and connect.
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ >= 0) {
        set_io_timeout(fd_, io_timeout);
    }
}

bool TlsClient::connect() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Returns false when the socket could not be made or the connect failed.
    return fd_ >= 0 && ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

TlsClient::~TlsClient() {
    if (ssl_ != nullptr) {
        SSL_free(ssl_);
    }
    if (ctx_ != nullptr) {
        SSL_CTX_free(ctx_);
    }
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

std::string TlsClient::handshake() {
    if (fd_ < 0 || ssl_ == nullptr) {
        return "no connection";
    }
    // The SSL object is tied to the socket only now, after the TCP connect.
    SSL_set_fd(ssl_, fd_);
    if (SSL_connect(ssl_) != 1) {
        // errno is included because a failure at the system-call level may leave the OpenSSL queue
        // empty. openssl_errors also empties that queue.
        return fmt::format("handshake failed (errno {}): {}", errno, openssl_errors());
    }
    return {};
}

std::string TlsClient::open() { return connect() ? handshake() : std::string("no connection"); }

bool TlsClient::send(std::string_view bytes) {
    return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
}

// SSL_shutdown gives 0 after sending the alert when the server's alert has not come yet, and 1
// when both have. Only a negative result counts as failure.
bool TlsClient::close_notify() { return ssl_ != nullptr && SSL_shutdown(ssl_) >= 0; }

std::string TlsClient::read_answer(std::chrono::milliseconds limit, std::chrono::milliseconds quiet, bool& closed) {
    // With no TLS state or no socket, nothing can be read, so the reader reports the connection
    // closed.
    if (ssl_ == nullptr || fd_ < 0) {
        closed = true;
        return {};
    }
    std::string text = read_until_quiet(fd_, limit, quiet, closed, [this](std::string& out) {
        char chunk[4096];
        // Cleared so that a value left from an earlier call is not taken for this read's cause.
        errno = 0;
        const int got = SSL_read(ssl_, chunk, sizeof chunk);
        if (got > 0) {
            out.append(chunk, static_cast<std::size_t>(got));
            return ReadOutcome::bytes;
        }
        const int error = SSL_get_error(ssl_, got);
        // WANT_READ, or a system error with EAGAIN, means the receive timeout fired. Everything
        // else counts as closed, including a close alert, a reset or a protocol error.
        const bool timed_out = error == SSL_ERROR_WANT_READ ||
                               (error == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK));
        // Empties the error queue, so later handshake texts do not pick up errors left by this
        // read.
        ERR_clear_error();
        return timed_out ? ReadOutcome::timed_out : ReadOutcome::closed;
    });
    // read_until_quiet narrowed the receive timeout, so the constructor's io_timeout is put back
    // for later reads.
    set_io_timeout(fd_, io_timeout_);
    return text;
}

std::string TlsClient::read_to_end(bool& closed) {
    std::string text;
    char chunk[4096];
    while (true) {
        errno = 0;
        const int got = SSL_read(ssl_, chunk, sizeof chunk);
        if (got > 0) {
            text.append(chunk, static_cast<std::size_t>(got));
            continue;
        }
        const int error = SSL_get_error(ssl_, got);
        // Closed means a close alert, a socket error other than a timeout, or a TLS protocol
        // error. Since errno was cleared, an end of stream without an alert (SYSCALL with errno 0)
        // also counts as closed. A timeout under io_timeout leaves closed false and returns the
        // text so far.
        closed = error == SSL_ERROR_ZERO_RETURN ||
                 (error == SSL_ERROR_SYSCALL && errno != EAGAIN && errno != EWOULDBLOCK) || error == SSL_ERROR_SSL;
        ERR_clear_error();
        return text;
    }
}

std::string read_plain_until_closed(int fd, std::chrono::seconds limit, bool& closed) {
    // The limit replaces the socket's earlier timeouts in both directions and stays in force after
    // return.
    set_io_timeout(fd, limit);
    std::string text;
    char chunk[4096];
    while (true) {
        const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got > 0) {
            text.append(chunk, static_cast<std::size_t>(got));
            continue;
        }
        // 0 is an orderly close. Any error other than a timeout, such as a reset, also counts as
        // closed.
        closed = got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        return text;
    }
}

bool send_plain(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE.
        const ssize_t put = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        // Interrupted before anything was sent, so the same bytes are tried again.
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            return false;
        }
        // After a partial send, only the unsent rest is tried on the next pass.
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
    return true;
}

std::string read_plain_answer(int fd, std::chrono::milliseconds limit, std::chrono::milliseconds quiet, bool& closed) {
    return read_until_quiet(fd, limit, quiet, closed, [fd](std::string& out) {
        char chunk[4096];
        const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got > 0) {
            out.append(chunk, static_cast<std::size_t>(got));
            return ReadOutcome::bytes;
        }
        // EINTR also counts as a timeout here, so an interrupted read ends the answer instead of
        // retrying.
        const bool timed_out = got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
        return timed_out ? ReadOutcome::timed_out : ReadOutcome::closed;
    });
}

}  // namespace mirelo::edge::testing
