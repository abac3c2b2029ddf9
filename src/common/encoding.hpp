#pragma once
// Digests and text encodings shared by the whole program.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace mirelo {

using Sha256 = std::array<std::uint8_t, 32>;

Sha256 sha256(std::span<const std::uint8_t> bytes);
Sha256 sha256(std::string_view text);

// Lowercase, two digits per byte, high nibble first.
std::string hex_lower(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view text);

// RFC 4648 standard alphabet with "=" padding.
std::string base64(std::span<const std::uint8_t> bytes);
// RFC 4648 URL-safe alphabet, no padding.
std::string base64url(std::span<const std::uint8_t> bytes);

// Compares every byte pair whatever the first difference and tests only the folded result,
// so the time taken does not tell where two secrets differ. Unequal lengths are unequal.
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
bool constant_time_equal(std::string_view a, std::string_view b);

// Length of the UTF-8 sequence starting at text[i], or 0 when it is not a valid one
// (overlong forms and surrogates included).
std::size_t utf8_sequence_length(std::string_view text, std::size_t i);
bool is_valid_utf8(std::string_view text);
// The text with every byte that starts no valid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace mirelo
