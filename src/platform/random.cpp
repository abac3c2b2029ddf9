#include "platform/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

namespace mirelo::platform {

Result<> random_bytes(std::span<std::uint8_t> out) {
    std::size_t filled = 0;
    // One call hands out at most 32 MiB - 1 bytes, and a signal can cut a large request
    // short: keep asking until every byte is there.
    while (filled < out.size()) {
        const ssize_t got = ::getrandom(out.data() + filled, out.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(std::system_category().message(errno));
        }
        filled += static_cast<std::size_t>(got);
    }
    return {};
}

}  // namespace mirelo::platform
