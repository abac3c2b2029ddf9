#pragma once
// The receiver's lasting self-signed certificate. No authority vouches for it: phones pin its
// SHA-256 fingerprint, which the pairing link carries, so the same pair of files must come
// back on every start until one of them is removed.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/ssl/context.hpp>

#include "common/result.hpp"

namespace mirelo::edge {

// Raw DER bytes, exactly as they are (or will be) on disk.
struct TlsIdentity {
    std::string cert_der;  // X.509
    std::string key_der;   // PKCS#8
};

// Reads "cert.der" and "key.der" from `data_dir` when both exist, without checking them (a
// damaged pair shows in tls_server_config). Otherwise makes a new P-256 key and a
// certificate for `host_name` and stores both, replacing a lone file of an earlier pair.
Result<TlsIdentity> load_identity(const std::filesystem::path& data_dir, std::string_view host_name);

// SHA-256 of the certificate's DER bytes, 64 lowercase hexadecimal digits.
std::string cert_fingerprint(const TlsIdentity& identity);

// The one configuration every receiver connection is served with: TLS 1.2 and 1.3 only, no
// client certificates, the application protocol "http/1.1" and no other. Asio's streams want
// a mutable context, so the pointer is not to const; nothing changes it after it is built.
using TlsServerConfig = std::shared_ptr<boost::asio::ssl::context>;

Result<TlsServerConfig> tls_server_config(const TlsIdentity& identity);

}  // namespace mirelo::edge
