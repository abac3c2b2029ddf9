#pragma once
// The receiver's HTTPS server: one accept loop for the process's life, one task per phone
// connection. Only peers on the local network get as far as TLS.

#include <chrono>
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

// The router and the state that every connection of one accept loop shares.
struct Service {
    Router router;
    std::shared_ptr<EdgeState> state;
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
