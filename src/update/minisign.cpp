/*
 * Checks a downloaded package against a minisign signature file and public key file, each given as
 * the standard base64 of the file's text. verify_package_signature reads the key and the signature
 * (outer base64 and UTF-8 check in decode_file, lines split by file_lines, each base64 line read
 * by decode_line), requires matching key ids, then verifies with Ed25519 through OpenSSL. The
 * package is verified directly for "Ed", or through its BLAKE2b-512 digest for "ED". The global
 * signature is then verified over the signature bytes plus the trusted comment, and last the
 * trusted comment's version is compared with the offered one. Every fault comes back as an English
 * error text.
 */
#include "update/minisign.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "common/encoding.hpp"
#include "update/feed.hpp"

namespace mirelo::update {

namespace {

// Faults inside a decoded file all collapse into invalid_encoding; only the outer base64 keeps the
// decoder's own message.
constexpr std::string_view invalid_encoding = "Invalid encoding in minisign data";
constexpr std::string_view unsupported_algorithm =
    "This signature algorithm is not supported by this implementation";
constexpr std::string_view unexpected_algorithm = "Unexpected signature algorithm";
constexpr std::string_view other_key = "The signature was created with a different key than the one provided";
constexpr std::string_view verification_failed = "The signature verification failed";

// Decoded line layouts: a key line is 2 algorithm bytes, an 8-byte key id and a 32-byte key (42
// bytes); a signature line is 2 + 8 + 64 = 74 bytes.
constexpr std::size_t algorithm_size = 2;
constexpr std::size_t key_id_size = 8;
constexpr std::size_t ed25519_key_size = 32;
constexpr std::size_t ed25519_signature_size = 64;

using KeyId = std::array<std::uint8_t, key_id_size>;

struct PublicKey {
    KeyId key_id{};
    std::array<std::uint8_t, ed25519_key_size> key{};
};

// prehashed is set for algorithm "ED", where the signed message is the package's BLAKE2b-512
// digest; global_signature covers signature followed by trusted_comment.
struct Signature {
    bool prehashed = false;
    KeyId key_id{};
    std::array<std::uint8_t, ed25519_signature_size> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, ed25519_signature_size> global_signature{};
};

// Only the standard alphabet counts; '=', '-', '_' and whitespace give -1, so the caller's scan
// refuses them.
int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '+') {
        return 62;
    }
    if (c == '/') {
        return 63;
    }
    return -1;
}

// Standard base64 with the padding required and nothing else allowed (no line breaks, no
// blanks, no bits left over in the last symbol), so that one text has one meaning. OpenSSL's
// decoder is laxer than that and says nothing about where a text goes wrong, hence the check
// before it; it then does the decoding itself.
Result<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
    // Trailing '=' are counted first so the symbol scan stops before them; "====" gives 4 pads and
    // no symbols and fails as "Invalid padding" below.
    std::size_t padding = 0;
    while (padding < text.size() && text[text.size() - 1 - padding] == '=') {
        ++padding;
    }
    const std::size_t symbols = text.size() - padding;
    for (std::size_t i = 0; i < symbols; ++i) {
        if (base64_value(text[i]) < 0) {
            return fail("Invalid symbol {}, offset {}.", static_cast<unsigned char>(text[i]), i);
        }
    }
    // The length check runs before the padding check: five symbols such as "QUJDR" fail as
    // "Invalid input length.", while "QQ" (size 2) fails as "Invalid padding".
    if (symbols % 4 == 1) {
        return fail("Invalid input length.");
    }
    if (padding > 2 || text.size() % 4 != 0) {
        return fail("Invalid padding");
    }
    // Reached only by the empty text, which decodes to no bytes.
    if (text.empty()) {
        return std::vector<std::uint8_t>{};
    }
    // The last symbol before padding carries 2 (one pad) or 4 (two pads) bits beyond the data.
    const int unused_mask = padding == 1 ? 0x03 : padding == 2 ? 0x0f : 0;
    // Example: in "QQ==" the two pads give mask 0x0f and 'Q' is 16, so 16 & 0x0f = 0 passes;
    // "QR==" (17) is refused.
    if ((base64_value(text[symbols - 1]) & unused_mask) != 0) {
        return fail("Invalid last symbol {}, offset {}.", static_cast<unsigned char>(text[symbols - 1]),
                    symbols - 1);
    }
    // Three bytes per four symbols; for "QQ==" the buffer is 3, EVP_DecodeBlock returns 3 and the
    // resize below keeps 3 - 2 = 1 byte.
    std::vector<std::uint8_t> bytes(text.size() / 4 * 3);
    const int written = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                        static_cast<int>(text.size()));
    if (written < 0) {
        return fail("Invalid padding");
    }
    // EVP_DecodeBlock writes a zero byte for every "=" and counts it.
    bytes.resize(static_cast<std::size_t>(written) - padding);
    return bytes;
}

// The lines of a minisign file. The tool ends every line with a line feed; a carriage return
// before it (a file that went through a Windows editor) and blank lines at the end are let pass.
std::vector<std::string_view> file_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    // The loop runs while start equals the size too, so "a\nb\n" yields "a", "b", "" before the
    // trim leaves two lines; blank lines in the middle stay and then fail the callers' exact line
    // counts.
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        start = end + 1;
    }
    while (!lines.empty() && lines.back().empty()) {
        lines.pop_back();
    }
    return lines;
}

// Base64 inside a minisign file: any fault there is a fault of the file.
Result<std::vector<std::uint8_t>> decode_line(std::string_view line, std::size_t expected_size) {
    // A wrong decoded length is treated like bad base64, so a key line of 41 bytes gives
    // invalid_encoding.
    auto bytes = decode_base64(line);
    if (!bytes || bytes->size() != expected_size) {
        return fail(std::string(invalid_encoding));
    }
    return bytes;
}

bool is_untrusted_comment(std::string_view line) { return line.starts_with("untrusted comment:"); }

// The outer base64 and the text check, shared by the key and the signature.
Result<std::string> decode_file(std::string_view base64_text, std::string_view what) {
    auto bytes = decode_base64(base64_text);
    if (!bytes) {
        return fail(std::move(bytes.error()));
    }
    std::string text(bytes->begin(), bytes->end());
    // The decoded bytes must be UTF-8 before any line is looked at; the message names the file
    // through what.
    if (!is_valid_utf8(text)) {
        return fail("unable to decode the {0}: it must be the contents of the {0} file, as a string", what);
    }
    return text;
}

Result<PublicKey> read_public_key(std::string_view base64_text) {
    auto text = decode_file(base64_text, "public key");
    if (!text) {
        return fail(std::move(text.error()));
    }
    const auto lines = file_lines(*text);
    // A key file is exactly an untrusted comment line and one base64 line.
    if (lines.size() != 2 || !is_untrusted_comment(lines[0])) {
        return fail(std::string(invalid_encoding));
    }
    auto bytes = decode_line(lines[1], algorithm_size + key_id_size + ed25519_key_size);
    if (!bytes) {
        return fail(std::move(bytes.error()));
    }
    // A key line names "Ed" whatever form its signatures take.
    if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') {
        return fail(std::string(unsupported_algorithm));
    }
    PublicKey key;
    auto at = bytes->begin() + algorithm_size;
    std::copy_n(at, key_id_size, key.key_id.begin());
    std::copy_n(at + key_id_size, ed25519_key_size, key.key.begin());
    return key;
}

Result<Signature> read_signature(std::string_view base64_text) {
    auto text = decode_file(base64_text, "signature");
    if (!text) {
        return fail(std::move(text.error()));
    }
    const auto lines = file_lines(*text);
    constexpr std::string_view trusted_prefix = "trusted comment: ";
    // A signature file is exactly four lines: untrusted comment, signature line, trusted comment,
    // global signature line.
    if (lines.size() != 4 || !is_untrusted_comment(lines[0]) || !lines[2].starts_with(trusted_prefix)) {
        return fail(std::string(invalid_encoding));
    }
    auto line = decode_line(lines[1], algorithm_size + key_id_size + ed25519_signature_size);
    if (!line) {
        return fail(std::move(line.error()));
    }
    auto global = decode_line(lines[3], ed25519_signature_size);
    if (!global) {
        return fail(std::move(global.error()));
    }
    Signature signature;
    const std::string_view algorithm(reinterpret_cast<const char*>(line->data()), algorithm_size);
    // The signature's algorithm picks the message; the key's own algorithm bytes were already
    // required to be "Ed".
    if (algorithm == "ED") {
        signature.prehashed = true;
    } else if (algorithm != "Ed") {
        return fail(std::string(unexpected_algorithm));
    }
    auto at = line->begin() + algorithm_size;
    std::copy_n(at, key_id_size, signature.key_id.begin());
    std::copy_n(at + key_id_size, ed25519_signature_size, signature.signature.begin());
    // The text after the prefix, with any carriage return already stripped, is what the global
    // signature is checked over.
    signature.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
    std::copy(global->begin(), global->end(), signature.global_signature.begin());
    return signature;
}

// Deleters for unique_ptr, so each OpenSSL object is freed on every return path.
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct MdFree {
    void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};

bool ed25519_verifies(const PublicKey& key, std::span<const std::uint8_t, ed25519_signature_size> signature,
                      std::span<const std::uint8_t> message) {
    // Ed25519 takes the raw 32-byte key and a one-shot DigestVerify with no digest; any setup
    // failure returns false and so reads as verification_failed.
    const std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
    const std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
        return false;
    }
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

std::optional<std::array<std::uint8_t, 64>> blake2b_512(std::span<const std::uint8_t> data) {
    // Fetched from the default library context; an unavailable algorithm or a digest size other
    // than 64 gives nullopt.
    const std::unique_ptr<EVP_MD, MdFree> md(EVP_MD_fetch(nullptr, "BLAKE2B-512", nullptr));
    std::array<std::uint8_t, 64> digest{};
    unsigned int size = 0;
    if (!md || EVP_Digest(data.data(), data.size(), digest.data(), &size, md.get(), nullptr) != 1 ||
        size != digest.size()) {
        return std::nullopt;
    }
    return digest;
}

// The first tab-separated field of the trusted comment that begins "version:" must name the
// offered version, so a feed cannot pass off a correctly signed older package as the release
// it announces.
Result<> check_signed_version(std::string_view trusted_comment, std::string_view offered_version) {
    std::optional<std::string_view> signed_version;
    std::size_t start = 0;
    // Tab-separated fields are scanned in order and the first "version:" one wins;
    // "timestamp:1\tversion:v1.2.0" gives "v1.2.0", and a comment with no such field passes.
    while (start <= trusted_comment.size()) {
        const std::size_t end = std::min(trusted_comment.find('\t', start), trusted_comment.size());
        const std::string_view field = trusted_comment.substr(start, end - start);
        if (field.starts_with("version:")) {
            signed_version = field.substr(std::string_view("version:").size());
            break;
        }
        start = end + 1;
    }
    if (!signed_version) {
        return {};
    }
    const auto signed_semver = read_feed_version(*signed_version);
    const auto offered_semver = read_feed_version(offered_version);
    // Compared as semantic versions when both read, so "v1.2.0" matches "1.2.0"; if either fails
    // to read, the texts must be identical.
    const bool same = signed_semver && offered_semver ? *signed_semver == *offered_semver
                                                      : *signed_version == offered_version;
    if (!same) {
        return fail(
            "The update was signed for version {} but the update endpoint announced version {}. The endpoint "
            "response may have been tampered with to force installing a different release.",
            *signed_version, offered_version);
    }
    return {};
}

}  // namespace

Result<> verify_package_signature(std::span<const std::uint8_t> data, std::string_view signature,
                                  std::string_view public_key, std::string_view offered_version) {
    const auto key = read_public_key(public_key);
    if (!key) {
        return fail(key.error());
    }
    const auto sig = read_signature(signature);
    if (!sig) {
        return fail(sig.error());
    }
    // Key ids are compared before any cryptography, so a signature made by another key gets its
    // own message.
    if (sig->key_id != key->key_id) {
        return fail(std::string(other_key));
    }
    if (sig->prehashed) {
        const auto digest = blake2b_512(data);
        if (!digest || !ed25519_verifies(*key, sig->signature, *digest)) {
            return fail(std::string(verification_failed));
        }
    } else if (!ed25519_verifies(*key, sig->signature, data)) {
        return fail(std::string(verification_failed));
    }
    // The global message is the 64 signature bytes followed by the trusted comment's bytes,
    // binding the comment to this signature.
    std::vector<std::uint8_t> global_message(sig->signature.begin(), sig->signature.end());
    global_message.insert(global_message.end(), sig->trusted_comment.begin(), sig->trusted_comment.end());
    if (!ed25519_verifies(*key, sig->global_signature, global_message)) {
        return fail(std::string(verification_failed));
    }
    // The version is checked only after the global signature holds, so the trusted comment it
    // reads has been verified.
    return check_signed_version(sig->trusted_comment, offered_version);
}

}  // namespace mirelo::update
