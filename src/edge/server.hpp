#pragma once
// The receiver's HTTPS server: one accept loop for the process's life, one task per phone
// connection. Only peers on the local network get as far as TLS.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "common/runtime.hpp"
#include "edge/router.hpp"
#include "edge/tls_identity.hpp"

namespace mirelo::edge {

struct EdgeState;

struct ConnectionLimits {
    std::chrono::steady_clock::duration handshake = std::chrono::seconds(10);
    // From the moment the server starts waiting for a request until its head is complete; an
    // idle keep-alive connection ends the same way.
    std::chrono::steady_clock::duration request_head = std::chrono::seconds(30);
};

// Bytes that requests may hold at once, shared between connections.
class MemoryBudget {
public:
    explicit MemoryBudget(std::size_t total) : total_(total) {}
    // False, taking nothing, when `bytes` more would pass the total.
    bool take(std::size_t bytes);
    void give(std::size_t bytes);

private:
    std::size_t total_;
    std::atomic<std::size_t> held_{0};
};

// What the bodies of requests that no token vouches for (pairing) may hold in all. Real pairing
// bodies are a few hundred bytes; past this, new growth is refused as over the limit, so that
// whatever unpaired peers send, paired phones keep their memory.
inline constexpr std::size_t unpaired_memory = 256ull * 1024 * 1024;

// The router and the state that every connection of one accept loop shares.
struct Service {
    Router router;
    std::shared_ptr<EdgeState> state;
    std::shared_ptr<MemoryBudget> unpaired;
};

// Never completes: accepts until the process ends, each connection served on the executor
// that `pick` gives for it.
Task<void> accept_loop(boost::asio::ip::tcp::acceptor listener, TlsServerConfig tls, std::shared_ptr<EdgeState> state,
                       std::function<boost::asio::any_io_executor()> pick);

// One phone connection, from the TLS handshake until it closes. Never fails: every error ends
// the connection quietly.
Task<void> serve_connection(boost::asio::ip::tcp::socket socket, TlsServerConfig tls,
                            std::shared_ptr<const Service> service, ConnectionLimits limits = {});

}  // namespace mirelo::edge
