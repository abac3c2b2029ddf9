#include "edge/tls_identity.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <system_error>

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/system/system_error.hpp>

#include "common/encoding.hpp"
#include "common/files.hpp"
#include "common/random.hpp"

namespace mirelo::edge {

namespace {

namespace fs = std::filesystem;
namespace ssl = boost::asio::ssl;

template <auto Free>
struct Freer {
    template <class T>
    void operator()(T* object) const {
        Free(object);
    }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Freer<X509_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Freer<X509_NAME_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, Freer<BN_free>>;
using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, Freer<GENERAL_NAMES_free>>;
using GeneralNamePtr = std::unique_ptr<GENERAL_NAME, Freer<GENERAL_NAME_free>>;
using Ia5Ptr = std::unique_ptr<ASN1_IA5STRING, Freer<ASN1_IA5STRING_free>>;
using Pkcs8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Freer<PKCS8_PRIV_KEY_INFO_free>>;

// Everything OpenSSL queued for the failed call, oldest first, and the queue left empty for
// the next one. Some calls fail without queuing anything; the step's name then says where.
std::string openssl_error_text(std::string_view step) {
    std::string text;
    for (unsigned long code = ERR_get_error(); code != 0; code = ERR_get_error()) {
        std::array<char, 256> line{};
        ERR_error_string_n(code, line.data(), line.size());
        if (!text.empty()) {
            text += "; ";
        }
        text += line.data();
    }
    return text.empty() ? fmt::format("{} failed", step) : text;
}

const unsigned char* der_data(const std::string& der) {
    return reinterpret_cast<const unsigned char*>(der.data());
}

template <class T, class Encode>
Result<std::string> to_der(const T* object, Encode encode, std::string_view step) {
    const int size = encode(object, nullptr);
    if (size <= 0) {
        return fail(openssl_error_text(step));
    }
    std::string der(static_cast<std::size_t>(size), '\0');
    auto* out = reinterpret_cast<unsigned char*>(der.data());
    if (encode(object, &out) != size) {
        return fail(openssl_error_text(step));
    }
    return der;
}

// The host name as the certificate's only subject alternative name. Built from the structure
// rather than from a "DNS:..." configuration line, so that no character of the name can turn
// into a second entry.
Result<> add_dns_name(X509* cert, std::string_view host_name) {
    if (host_name.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        return fail("host name too long");
    }
    Ia5Ptr text(ASN1_IA5STRING_new());
    GeneralNamePtr name(GENERAL_NAME_new());
    GeneralNamesPtr names(GENERAL_NAMES_new());
    if (!text || !name || !names ||
        ASN1_STRING_set(text.get(), host_name.data(), static_cast<int>(host_name.size())) != 1) {
        return fail(openssl_error_text("ASN1_STRING_set"));
    }
    GENERAL_NAME_set0_value(name.get(), GEN_DNS, text.release());
    if (sk_GENERAL_NAME_push(names.get(), name.get()) <= 0) {
        return fail(openssl_error_text("sk_GENERAL_NAME_push"));
    }
    name.release();
    if (X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1) {
        return fail(openssl_error_text("X509_add1_ext_i2d"));
    }
    return {};
}

Result<TlsIdentity> make_identity(std::string_view host_name) {
    ERR_clear_error();
    PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!key) {
        return fail(openssl_error_text("EVP_PKEY_Q_keygen"));
    }
    X509Ptr cert(X509_new());
    if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) {
        return fail(openssl_error_text("X509_new"));
    }

    // A positive 127-bit random serial: unique enough that a phone never meets two of our
    // certificates under one issuer and serial.
    std::array<std::uint8_t, 16> serial_bytes{};
    random_fill(serial_bytes);
    serial_bytes[0] = static_cast<std::uint8_t>((serial_bytes[0] & 0x7F) | 0x01);
    BignumPtr serial(BN_bin2bn(serial_bytes.data(), static_cast<int>(serial_bytes.size()), nullptr));
    if (!serial || BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) {
        return fail(openssl_error_text("BN_to_ASN1_INTEGER"));
    }

    // Nothing reads the subject, and the host name can be longer than a common name may be;
    // a fixed name keeps generation from failing on it.
    NamePtr subject(X509_NAME_new());
    static constexpr unsigned char common_name[] = "mirelo";
    if (!subject ||
        X509_NAME_add_entry_by_txt(subject.get(), "CN", MBSTRING_UTF8, common_name, -1, -1, 0) != 1 ||
        X509_set_subject_name(cert.get(), subject.get()) != 1 ||
        X509_set_issuer_name(cert.get(), subject.get()) != 1) {
        return fail(openssl_error_text("X509_set_subject_name"));
    }

    // The identity is kept for good and trusted by its fingerprint alone, so it must not
    // expire, nor look not-yet-valid to a phone whose clock is wrong. 99991231235959Z is the
    // "no well-defined expiration" of RFC 5280.
    if (ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), "20000101000000Z") != 1 ||
        ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), "99991231235959Z") != 1) {
        return fail(openssl_error_text("ASN1_TIME_set_string_X509"));
    }

    if (X509_set_pubkey(cert.get(), key.get()) != 1) {
        return fail(openssl_error_text("X509_set_pubkey"));
    }
    if (auto added = add_dns_name(cert.get(), host_name); !added) {
        return std::unexpected(std::move(added.error()));
    }
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) {
        return fail(openssl_error_text("X509_sign"));
    }

    auto cert_der = to_der(cert.get(), [](const X509* c, unsigned char** out) { return i2d_X509(c, out); },
                           "i2d_X509");
    if (!cert_der) {
        return std::unexpected(std::move(cert_der.error()));
    }
    Pkcs8Ptr pkcs8(EVP_PKEY2PKCS8(key.get()));
    if (!pkcs8) {
        return fail(openssl_error_text("EVP_PKEY2PKCS8"));
    }
    auto key_der = to_der(
        pkcs8.get(),
        [](const PKCS8_PRIV_KEY_INFO* p, unsigned char** out) { return i2d_PKCS8_PRIV_KEY_INFO(p, out); },
        "i2d_PKCS8_PRIV_KEY_INFO");
    if (!key_der) {
        return std::unexpected(std::move(key_der.error()));
    }
    return TlsIdentity{std::move(*cert_der), std::move(*key_der)};
}

// Offers "http/1.1" when the client lists it, and otherwise no protocol at all rather than
// a refusal: a client without ALPN still gets HTTP/1.1.
int select_http11(SSL* /*ssl*/, const unsigned char** out, unsigned char* out_size, const unsigned char* in,
                  unsigned int in_size, void* /*arg*/) {
    static constexpr unsigned char http11[] = {'h', 't', 't', 'p', '/', '1', '.', '1'};
    unsigned int at = 0;
    while (at < in_size) {
        const unsigned int size = in[at];
        ++at;
        if (size > in_size - at) {
            break;  // a malformed list: nothing past its end is read
        }
        if (size == sizeof http11 && std::memcmp(in + at, http11, size) == 0) {
            *out = http11;
            *out_size = static_cast<unsigned char>(size);
            return SSL_TLSEXT_ERR_OK;
        }
        at += size;
    }
    return SSL_TLSEXT_ERR_NOACK;
}

std::unexpected<std::string> cannot_install(std::string_view step) {
    return fail(caused("证书装不上", openssl_error_text(step)));
}

}  // namespace

Result<TlsIdentity> load_identity(const fs::path& data_dir, std::string_view host_name) {
    const fs::path cert_path = data_dir / "cert.der";
    const fs::path key_path = data_dir / "key.der";

    std::error_code ignored;
    if (fs::exists(cert_path, ignored) && fs::exists(key_path, ignored)) {
        auto cert_der = read_whole_file(cert_path);
        if (!cert_der) {
            return fail(caused("证书读不了", error_text(cert_der.error())));
        }
        auto key_der = read_whole_file(key_path);
        if (!key_der) {
            return fail(caused("证书私钥读不了", error_text(key_der.error())));
        }
        return TlsIdentity{std::move(*cert_der), std::move(*key_der)};
    }

    auto made = make_identity(host_name);
    if (!made) {
        return fail(caused("生成证书失败", made.error()));
    }
    if (auto folder = create_private_dir(data_dir); !folder) {
        return std::unexpected(std::move(folder.error()));
    }
    if (auto key_written = write_file_atomic(key_path, made->key_der); !key_written) {
        return fail(caused("证书私钥存不下", key_written.error()));
    }
    constexpr auto cert_mode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                               fs::perms::others_read;
    if (auto cert_written = write_file_atomic(cert_path, made->cert_der, cert_mode); !cert_written) {
        // The new key is already in place. Left there beside an older "cert.der", every later
        // start would load a pair that does not match and the receiver would stay down until
        // someone removed a file by hand; without it, the next start simply makes a new pair.
        fs::remove(key_path, ignored);
        return fail(caused("证书存不下", cert_written.error()));
    }
    return made;
}

std::string cert_fingerprint(const TlsIdentity& identity) { return sha256_hex(identity.cert_der); }

Result<TlsServerConfig> tls_server_config(const TlsIdentity& identity) {
    ERR_clear_error();
    TlsServerConfig config;
    try {
        config = std::make_shared<ssl::context>(ssl::context::tls_server);
    } catch (const boost::system::system_error& error) {
        return fail(error.code().message());
    }
    SSL_CTX* native = config->native_handle();
    if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION) != 1) {
        return fail(openssl_error_text("SSL_CTX_set_min_proto_version"));
    }
    SSL_CTX_set_verify(native, SSL_VERIFY_NONE, nullptr);

    const unsigned char* cert_in = der_data(identity.cert_der);
    X509Ptr cert(d2i_X509(nullptr, &cert_in, static_cast<long>(identity.cert_der.size())));
    if (!cert) {
        return cannot_install("d2i_X509");
    }
    // The parser stops at the certificate's own end. Bytes past it would still be hashed into
    // the fingerprint that phones pin, which then matches no certificate this server presents.
    if (const auto used = static_cast<std::size_t>(cert_in - der_data(identity.cert_der));
        used != identity.cert_der.size()) {
        return fail(caused("证书装不上", fmt::format("trailing data after the certificate: it ends at byte {} of {}",
                                                   used, identity.cert_der.size())));
    }
    if (SSL_CTX_use_certificate(native, cert.get()) != 1) {
        return cannot_install("SSL_CTX_use_certificate");
    }
    // Read as PKCS#8 only, the one form we write; a key in another encoding is a damaged file.
    const unsigned char* key_in = der_data(identity.key_der);
    Pkcs8Ptr pkcs8(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &key_in, static_cast<long>(identity.key_der.size())));
    if (!pkcs8) {
        return cannot_install("d2i_PKCS8_PRIV_KEY_INFO");
    }
    PkeyPtr key(EVP_PKCS82PKEY(pkcs8.get()));
    if (!key || SSL_CTX_use_PrivateKey(native, key.get()) != 1 || SSL_CTX_check_private_key(native) != 1) {
        return cannot_install("SSL_CTX_use_PrivateKey");
    }

    SSL_CTX_set_alpn_select_cb(native, select_http11, nullptr);
    return config;
}

}  // namespace mirelo::edge
