/*
 * Draws bytes from the platform's random source, turns its failure into a FatalFault that ends the
 * asking operation, and encodes them as base64url tokens.
 */
#include "common/random.hpp"

#include <vector>

#include "common/encoding.hpp"
#include "common/result.hpp"
#include "platform/random.hpp"

namespace mirelo {

void random_fill(std::span<std::uint8_t> out) {
    if (!platform::random_bytes(out)) {
        throw FatalFault("系统随机数不可用");
    }
}

std::string random_token(std::size_t n) {
    std::vector<std::uint8_t> bytes(n);
    random_fill(bytes);
    return base64url(bytes);
}

}  // namespace mirelo
