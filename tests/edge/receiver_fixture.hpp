#pragma once
// A real receiver for tests that talk to it over the network the way phones do: started with
// start_edge on an ephemeral port, on a runtime of its own, in a folder of its own that already
// holds one paired phone. Beside it: the stand-in engine it can forward to, curl as the phone,
// and a bare blocking TLS client for the cases where the test must control every byte.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/types.h>

#include "common/http_client.hpp"
#include "common/runtime.hpp"
#include "edge/edge.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"


namespace mirelo::edge::testing {

using mirelo::testing::TempDir;

// The paired phone that every receiver of the fixture knows.
inline constexpr std::string_view phone_token = "phone-token-for-the-peer-tests-0123456789ab";
inline constexpr std::string_view phone_id = "iphone-test-1";
inline constexpr std::string_view engine_key = "engine-key-the-phone-never-sees";

struct CommandResult {
    int exit_code = -1;  // -1: killed after its time ran out
    std::string output;  // standard output and error together
};

// Runs a program (absolute path) with standard input from /dev/null.
CommandResult run_command(std::vector<std::string> argv, std::chrono::seconds timeout = std::chrono::seconds(60));

// What curl saw of one exchange.
struct CurlResult {
    int exit_code = -1;
    int status = 0;       // of the final answer; 0 when there was none
    Headers headers;      // of the final answer, 1xx answers left out
    std::string body;
    std::string output;   // curl's own messages

    std::optional<std::string> header(std::string_view name) const;
    std::size_t count_header(std::string_view name) const;
};

// The local speech engine's stand-in (tests/edge/stand_in_engine.py) as a child process.
class StandInEngine {
public:
    StandInEngine();

    std::uint16_t port() const { return port_; }
    // The engine link's base, as the engine manager writes it.
    std::string base() const;
    // Every request the engine got so far, oldest first.
    std::vector<nlohmann::json> requests() const;

private:
    TempDir dir_;
    std::unique_ptr<mirelo::testing::ChildProcess> child_;
    std::uint16_t port_ = 0;
};

// The text of "engine.json" for the engine at `base`.
std::string engine_link_text(std::string_view base, std::string_view key = engine_key);

class Receiver {
public:
    // `engine_json`: the text of "engine.json", or nothing for a receiver without an engine.
    // `log_folder`: where the program's own log writer also writes every line, when given.
    explicit Receiver(std::optional<std::string> engine_json = std::nullopt,
                      std::optional<std::filesystem::path> log_folder = std::nullopt);
    ~Receiver();
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    std::uint16_t port() const { return handle_.port; }
    EdgeHandle& handle() { return handle_; }
    const std::filesystem::path& data_dir() const { return handle_.data_dir; }
    std::string url(std::string_view target) const;

    // Opens a pairing offer as the page would; answers its secret.
    std::string new_offer();

    std::vector<std::string> log_lines() const;
    std::size_t count_log(std::string_view prefix) const;

    // curl as the phone: `-sS -k`, the arguments, then the receiver's URL for `target`.
    CurlResult curl(std::vector<std::string> args, std::string_view target,
                    std::chrono::seconds timeout = std::chrono::seconds(60)) const;
    // The same with the paired phone's token.
    CurlResult curl_as_phone(std::vector<std::string> args, std::string_view target) const;

private:
    // A receiver started by a test never reaches the machine's own mDNS responder.
    mirelo::testing::ScopedEnv no_system_bus_{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/mirelo-test-bus"};
    TempDir dir_;
    std::unique_ptr<Runtime> runtime_;
    mutable std::atomic<unsigned> curl_calls_{0};
    mutable std::mutex log_mutex_;
    std::vector<std::string> log_;
    EdgeHandle handle_;
};

// A blocking TLS client over a TCP socket of its own, trusting any certificate. Every read
// and write gives up after `io_timeout`.
class TlsClient {
public:
    // Makes everything the connection needs, the socket included, without connecting, so that
    // a test can run out of descriptors in between.
    explicit TlsClient(std::uint16_t port, std::chrono::seconds io_timeout = std::chrono::seconds(60));
    ~TlsClient();
    TlsClient(const TlsClient&) = delete;
    TlsClient& operator=(const TlsClient&) = delete;

    int fd() const { return fd_; }
    // A plain TCP connection to 127.0.0.1:`port`; no TLS yet.
    bool connect();
    // An empty text, or what went wrong.
    std::string handshake();
    // connect() and handshake() together: an empty text, or what went wrong.
    std::string open();
    bool send(std::string_view bytes);
    // Sends the TLS close alert and nothing more: the client's half of the close, after which
    // it can still read what the server sends.
    bool close_notify();
    // Everything until the server closes (or the time runs out); `closed` tells which.
    std::string read_to_end(bool& closed);
    // What the server sends until it closes, until `limit` passes without a byte, or, once
    // bytes have come, until `quiet` passes without more (an answer on a connection the server
    // keeps open). `closed` tells whether the server closed.
    std::string read_answer(std::chrono::milliseconds limit, std::chrono::milliseconds quiet, bool& closed);

private:
    std::uint16_t port_;
    std::chrono::seconds io_timeout_;
    int fd_ = -1;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
};

// Blocks until the peer closes the plain TCP connection (or `limit` passes); answers the
// bytes received meanwhile, which for a receiver that waits for TLS must be none.
std::string read_plain_until_closed(int fd, std::chrono::seconds limit, bool& closed);

// Sends all of `bytes` on a plain TCP connection; false when the peer stopped taking them (a
// peer that closed raises no SIGPIPE).
bool send_plain(int fd, std::string_view bytes);

// TlsClient::read_answer on a plain TCP connection.
std::string read_plain_answer(int fd, std::chrono::milliseconds limit, std::chrono::milliseconds quiet, bool& closed);

}  // namespace mirelo::edge::testing
