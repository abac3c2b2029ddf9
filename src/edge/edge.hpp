#pragma once
// The receiver's start: everything it needs loaded or made, its port bound, its shared state
// built. The start happens once per process; its outcome lives for the rest of it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "common/http_client.hpp"
#include "common/poisonable.hpp"
#include "common/result.hpp"
#include "common/runtime.hpp"
#include "edge/engine_link.hpp"
#include "edge/mdns.hpp"
#include "edge/registry.hpp"
#include "edge/tls_identity.hpp"

namespace mirelo::edge {

// Gives the executor for the next connection, so that connections spread over the workers.
using ExecutorPicker = std::function<boost::asio::any_io_executor()>;

inline constexpr std::uint16_t first_port = 38212;
inline constexpr std::uint16_t port_tries = 10;

struct EdgeConfig {
    std::filesystem::path data_dir;  // the app data folder joined with "edge"
    std::string pc_name;
    std::string version;  // the package version, dotted
    LogSink log;
    std::uint16_t port = first_port;  // the first port to try
    // Where each accepted connection is served; the start's own executor when empty.
    ExecutorPicker connection_executor{};
    // Where request bodies are parsed, off the connections' loops; in place when empty.
    boost::asio::any_io_executor blocking{};
};

// What every request handler shares.
struct EdgeState {
    std::string pc_name;
    std::string version;
    std::shared_ptr<HttpClient> client;  // forwards to the engine; never through a proxy
    LogSink log;
    Poisonable<PhoneRegistry> registry;
    EngineLink engine;
    // Where request bodies are parsed: a large one would otherwise hold every other connection
    // of its loop. In place when empty.
    boost::asio::any_io_executor blocking;

    EdgeState(std::string pc_name_, std::string version_, std::shared_ptr<HttpClient> client_, LogSink log_,
              PhoneRegistry registry_, std::optional<Engine> engine_)
        : pc_name(std::move(pc_name_)),
          version(std::move(version_)),
          client(std::move(client_)),
          log(std::move(log_)),
          registry(std::move(registry_)),
          engine(std::move(engine_)) {}
};

// The running receiver.
struct EdgeHandle {
    std::filesystem::path data_dir;
    std::string fingerprint;  // 64 lowercase hex digits
    std::string pc_id;
    std::shared_ptr<EdgeState> state;
    std::shared_ptr<Advertiser> mdns;  // the advertisement while kept; none when it failed to start
    std::uint16_t port = 0;
};

// Binds the first free port of `tries` starting at `port` on every IPv4 interface, or
// "端口 {} 起往后 {} 个都被占了".
Result<boost::asio::ip::tcp::acceptor> bind_listener(const boost::asio::any_io_executor& executor, std::uint16_t port,
                                                     std::uint16_t tries);

// Raises the soft limit of open descriptors to the hard one, as servers do; start_edge does it
// first. Nothing happens when the system refuses.
void raise_descriptor_limit();

Task<Result<EdgeHandle>> start_edge(EdgeConfig config);

}  // namespace mirelo::edge
