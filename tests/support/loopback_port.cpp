/*
 * Reads back the port a socket is bound to through getsockname, and drains a listener by accepting
 * and closing every pending connection while counting them.
 */
#include "support/loopback_port.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace mirelo::testing {

std::uint16_t bound_port(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return 0;
    }
    return ntohs(address.sin_port);
}

int connections_taken(int listener) {
    int taken = 0;
    // The loop ends at the first accept4 that fails, and each connection is closed at once, so
    // none stays open.
    for (int connection; (connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ++taken) {
        ::close(connection);
    }
    return taken;
}

}  // namespace mirelo::testing
