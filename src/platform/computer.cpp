#include "platform/computer.hpp"

#include <unistd.h>

#include <climits>
#include <cstring>

namespace mirelo::platform {

std::optional<std::string> host_name() {
    char host[HOST_NAME_MAX + 1] = {};
    // gethostname need not terminate a truncated name; the last byte stays 0 either way.
    if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') {
        return std::nullopt;
    }
    return std::string(host, ::strnlen(host, sizeof host));
}

unsigned processor_count() {
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online < 1 ? 1U : static_cast<unsigned>(online);
}

}  // namespace mirelo::platform
