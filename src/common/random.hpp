#pragma once
// Secrets, tokens and ids from the operating system's cryptographic generator. There is no
// sensible way to go on without one, so a failing generator is a fatal fault
// (FatalFault "系统随机数不可用") of the operation that asked, never an error value.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace mirelo {

// n random bytes as base64url without padding: 16 bytes give 22 characters, 32 give 43.
std::string random_token(std::size_t n);

// Fills every byte of `out`.
void random_fill(std::span<std::uint8_t> out);

}  // namespace mirelo
