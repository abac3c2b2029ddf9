/*
 * Computes SHA-256 digests, hex and base64 forms through OpenSSL, compares secrets in constant
 * time, and checks or repairs UTF-8. utf8_sequence_length is the single decoder that the validity
 * check, the lossy copy and the debug quoting all step with.
 */
#include "common/encoding.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

namespace mirelo {

Sha256 sha256(std::span<const std::uint8_t> bytes) {
    // Fetched once: the one-shot SHA256() looks the algorithm up on every call, under a lock
    // that every thread hashing a phone's token would queue on.
    static EVP_MD* const algorithm = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    Sha256 digest{};
    // When the fetch gave no algorithm or EVP_Digest fails, the one-shot SHA256 fills the digest
    // instead.
    const bool digested = algorithm != nullptr &&
                          EVP_Digest(bytes.data(), bytes.size(), digest.data(), nullptr, algorithm, nullptr) == 1;
    if (!digested) {
        SHA256(bytes.data(), bytes.size(), digest.data());
    }
    return digest;
}

Sha256 sha256(std::string_view text) { return sha256(as_bytes(text)); }

std::string hex_lower(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0f]);
    }
    return out;
}

std::string sha256_hex(std::string_view text) { return hex_lower(sha256(text)); }

std::string base64(std::span<const std::uint8_t> bytes) {
    // Four characters for each started group of three bytes: 5 bytes give 4 * ((5 + 2) / 3) = 8;
    // the resize keeps the count EVP_EncodeBlock reports.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                        static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(written));
    return out;
}

std::string base64url(std::span<const std::uint8_t> bytes) {
    std::string out = base64(bytes);
    // Padding goes first, then the two alphabet characters are swapped, e.g. "+/8=" becomes "-_8".
    while (!out.empty() && out.back() == '=') {
        out.pop_back();
    }
    for (char& c : out) {
        if (c == '+') {
            c = '-';
        } else if (c == '/') {
            c = '_';
        }
    }
    return out;
}

bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    if (a.size() != b.size()) {
        return false;
    }
    // Two empty spans are equal without calling CRYPTO_memcmp.
    return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
    return constant_time_equal(as_bytes(a), as_bytes(b));
}

std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    // Expects i < text.size(); the byte is read without a bounds check.
    const unsigned char lead = byte(i);
    std::size_t length = 0;
    char32_t min = 0;
    if (lead < 0x80) {
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2;
        min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        min = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is invalid, so callers step past its lead byte
    // alone.
    if (i + length > text.size()) {
        return 0;
    }
    // 0x7F >> length keeps the lead's payload bits: 0x1F for 110xxxxx, 0x0F for 1110xxxx, 0x07 for
    // 11110xxx.
    char32_t code = lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) {
            return 0;
        }
        code = (code << 6) | (byte(i + k) & 0x3F);
    }
    // The minimum rejects overlong forms: C0 80 decodes to 0, below 0x80, and gives 0.
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        return 0;
    }
    return length;
}


bool is_valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = utf8_sequence_length(text, i);
        if (length == 0) {
            return false;
        }
        i += length;
    }
    return true;
}

std::string utf8_lossy(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = utf8_sequence_length(text, i);
        if (length == 0) {
            // Each failing byte gets its own replacement: a text ending in E2 82 yields two
            // U+FFFD, since 82 starts no sequence either.
            out += "\uFFFD";
            ++i;
            continue;
        }
        out.append(text.substr(i, length));
        i += length;
    }
    return out;
}

}  // namespace mirelo
