#pragma once
// A listening socket on 127.0.0.1, the way a server there sets one up.

#include <cstdint>

namespace mirelo::platform {

// A listening socket on 127.0.0.1:port (0: a port of the system's choosing), close-on-exec and
// non-blocking, its address reusable as servers set it (a port whose last connection lingers
// in TIME_WAIT is free); -1 while the port is taken.
int listen_on_loopback(std::uint16_t port);

}  // namespace mirelo::platform
