#pragma once
// The operating system's cryptographic random generator.

#include <cstdint>
#include <span>

#include "common/result.hpp"

namespace mirelo::platform {

// Fills every byte of `out` from getrandom(2), or answers the system's description of why it
// could not (the buffer's content is then unspecified).
Result<> random_bytes(std::span<std::uint8_t> out);

}  // namespace mirelo::platform
