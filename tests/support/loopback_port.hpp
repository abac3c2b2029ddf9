#pragma once
// Ports on 127.0.0.1 held by the test itself, the way another program would hold them.

#include <cstdint>

namespace mirelo::testing {

// A listening socket on 127.0.0.1:port (0: a port of the system's choosing), close-on-exec and
// non-blocking, its address reusable as servers set it; -1 while the port is taken.
int listen_on_loopback(std::uint16_t port);

// The port a socket is bound to; 0 when it cannot be told.
std::uint16_t bound_port(int fd);

// The connections a listener got so far, each taken and closed.
int connections_taken(int listener);

}  // namespace mirelo::testing
