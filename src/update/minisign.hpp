#pragma once
// Checking an update package against its minisign signature with the updater public key of the
// built-in configuration. Both keys and signatures travel as the standard base64 of the whole
// minisign file (comment lines included). The error texts are the update facility's own.

#include <cstdint>
#include <span>
#include <string_view>

#include "common/result.hpp"

namespace mirelo::update {

// Success when `signature` (base64 of a signature file) was made over `data` by the key of
// `public_key` (base64 of a public-key file), prehashed (BLAKE2b-512, "ED") or legacy ("Ed"),
// its global signature covers the signature and the trusted comment, and the trusted comment's
// first "version:" field, if any, names `offered_version` (both read as versions after leading
// "v"s are dropped; compared as bytes when either does not read).
// Errors, in the order they are checked: the base64 reader's message ("Invalid symbol 45,
// offset 3.", "Invalid padding", ...); "unable to decode the public key|signature: ..." for
// decoded bytes that are no UTF-8 text; "Invalid encoding in minisign data"; "This signature
// algorithm is not supported by this implementation" (a key not "Ed"); "Unexpected signature
// algorithm" (a signature neither "Ed" nor "ED"); "The signature was created with a different
// key than the one provided"; "The signature verification failed"; "The update was signed for
// version {} but the update endpoint announced version {}. ..."
Result<> verify_package_signature(std::span<const std::uint8_t> data, std::string_view signature,
                                  std::string_view public_key, std::string_view offered_version);

}  // namespace mirelo::update
