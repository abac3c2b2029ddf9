#pragma once
// Ports on 127.0.0.1 held by the test itself, the way another program would hold them.

#include <cstdint>

#include "platform/loopback.hpp"

namespace mirelo::testing {

// Held as the program's own probe takes it (-1 while the port is taken).
using platform::listen_on_loopback;

// The port a socket is bound to; 0 when it cannot be told.
std::uint16_t bound_port(int fd);

// The connections a listener got so far, each taken and closed.
int connections_taken(int listener);

}  // namespace mirelo::testing
