/*
 * Tests for the receiver's TLS identity. They cover load_identity creating or reusing a
 * certificate and PKCS#8 key as cert.der and key.der in a data folder, cert_fingerprint as the
 * SHA-256 of the certificate bytes, and tls_server_config turning an identity into a server
 * configuration or an error. Stored files are checked with OpenSSL directly. Damaged pairs and
 * failing filesystems are made by writing files, or by placing directories where files are
 * expected. The last test serves the configuration from a loopback TlsServer to the openssl
 * s_client program to check protocol versions and ALPN.
 */
#include "edge/tls_identity.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace mirelo::edge {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using testing::read_text;
using testing::TempDir;

// Passed to load_identity as the host name; the first test expects it as the certificate's only
// DNS subject alternative name.
constexpr const char* host_name = "mirelo-abcdef012345.local";

// Deleters let unique_ptr free each OpenSSL object with its matching free function, so an early
// return from a failed ASSERT still releases what was parsed.
struct X509Free {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct NamesFree {
    void operator()(GENERAL_NAMES* names) const { GENERAL_NAMES_free(names); }
};
struct Pkcs8Free {
    void operator()(PKCS8_PRIV_KEY_INFO* info) const { PKCS8_PRIV_KEY_INFO_free(info); }
};

// d2i_X509 returns null on malformed input, which leaves the unique_ptr empty for the caller to
// assert on.
std::unique_ptr<X509, X509Free> parse_cert(const std::string& der) {
    const auto* in = reinterpret_cast<const unsigned char*>(der.data());
    return std::unique_ptr<X509, X509Free>(d2i_X509(nullptr, &in, static_cast<long>(der.size())));
}

// Reads the bytes strictly as an unencrypted PKCS#8 PrivateKeyInfo before converting; a null info
// short-circuits to an empty pointer, so a non-PKCS#8 file fails the assertion instead of
// crashing.
std::unique_ptr<EVP_PKEY, PkeyFree> parse_pkcs8(const std::string& der) {
    const auto* in = reinterpret_cast<const unsigned char*>(der.data());
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, Pkcs8Free> info(
        d2i_PKCS8_PRIV_KEY_INFO(nullptr, &in, static_cast<long>(der.size())));
    return std::unique_ptr<EVP_PKEY, PkeyFree>(info ? EVP_PKCS82PKEY(info.get()) : nullptr);
}

// SHA-256 through OpenSSL's digest API, independent of the program's own helper.
std::string openssl_sha256_hex(const std::string& bytes) {
    // EVP_MAX_MD_SIZE fits any digest, and size receives the real length, 32 for SHA-256, so the
    // loop emits 64 hex characters.
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) {
        hex += fmt::format("{:02x}", digest[i]);
    }
    return hex;
}

// The mask keeps the permission, setuid, setgid and sticky bits, at most 07777; 0xFFFF can never
// equal a masked mode, so a failed stat fails the comparison instead of matching 0.
unsigned mode_of(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0xFFFFu;
}

// Directory order is unspecified, so names are sorted before comparison; a missing folder makes
// directory_iterator throw.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Writes the bytes verbatim and replaces any existing file; the temporary stream closes at the end
// of the statement, so the file is complete before the next line reads it.
void put(const fs::path& path, std::string_view bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Formats an errno condition with the program's own error_text, so expected messages follow the
// platform's wording.
std::string error_of(std::errc code) { return error_text(std::make_error_code(code)); }

// The modes asserted below are those the code asks for, not what a umask left of them.
class TlsIdentityTest : public ::testing::Test {
protected:
    // umask returns the previous mask, which the destructor restores; 022 clears only group and
    // other write bits, so 0600, 0644 and 0700 pass through unchanged.
    TlsIdentityTest() : saved_umask_(::umask(022)) {}
    ~TlsIdentityTest() override { ::umask(saved_umask_); }

    TempDir dir;
    fs::path edge = dir / "data" / "edge";

private:
    mode_t saved_umask_;
};

// The certificate is parsed from disk, not from the identity, so what is checked is what a later
// start reads: one DNS name, a P-256 EC key, an ECDSA-with-SHA256 self-signature, and a key file
// that matches it.
TEST_F(TlsIdentityTest, FirstStartMakesAndStoresCertificateForTheHostName) {
    auto identity = load_identity(edge, host_name);
    ASSERT_TRUE(identity) << identity.error();

    // Exactly the two files, no temporary left, holding exactly the identity's bytes.
    EXPECT_EQ(names_in(edge), (std::vector<std::string>{"cert.der", "key.der"}));
    EXPECT_EQ(read_text(edge / "cert.der"), identity->cert_der);
    EXPECT_EQ(read_text(edge / "key.der"), identity->key_der);
    EXPECT_EQ(mode_of(edge / "key.der"), 0600u);
    EXPECT_EQ(mode_of(edge / "cert.der"), 0644u);
    EXPECT_EQ(mode_of(edge), 0700u);

    auto cert = parse_cert(read_text(edge / "cert.der"));
    ASSERT_TRUE(cert);
    std::unique_ptr<GENERAL_NAMES, NamesFree> names(static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr)));
    ASSERT_TRUE(names);
    ASSERT_EQ(sk_GENERAL_NAME_num(names.get()), 1);
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), 0);
    ASSERT_EQ(name->type, GEN_DNS);
    const ASN1_IA5STRING* dns = name->d.dNSName;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                          static_cast<std::size_t>(ASN1_STRING_length(dns))),
              host_name);

    EVP_PKEY* public_key = X509_get0_pubkey(cert.get());
    ASSERT_NE(public_key, nullptr);
    EXPECT_TRUE(EVP_PKEY_is_a(public_key, "EC"));
    std::array<char, 64> group{};
    // The curve's short name is mapped back to a NID, so the comparison does not depend on how the
    // name is spelled.
    ASSERT_EQ(EVP_PKEY_get_group_name(public_key, group.data(), group.size(), nullptr), 1);
    EXPECT_EQ(OBJ_sn2nid(group.data()), NID_X9_62_prime256v1) << group.data();
    EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_ecdsa_with_SHA256);
    EXPECT_EQ(X509_verify(cert.get(), public_key), 1) << "not signed by its own key";

    auto key = parse_pkcs8(read_text(edge / "key.der"));
    ASSERT_TRUE(key) << "key.der is not PKCS#8";
    EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
}

// The hand-built identity's certificate bytes are abc, so the expected value is the standard
// SHA-256 of abc, and the key bytes play no part; the second check uses an independent OpenSSL
// digest of the stored file.
TEST_F(TlsIdentityTest, FingerprintIsTheSha256OfTheCertificateFile) {
    EXPECT_EQ(cert_fingerprint(TlsIdentity{"abc", "ignored"}),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    auto identity = load_identity(edge, host_name);
    ASSERT_TRUE(identity) << identity.error();
    EXPECT_EQ(cert_fingerprint(*identity), openssl_sha256_hex(read_text(edge / "cert.der")));
}

// Existing files are reused whatever host name is passed, so the fingerprint and key stay the same
// for the same name and for a different one.
TEST_F(TlsIdentityTest, LaterStartsKeepTheIdentity) {
    auto first = load_identity(edge, host_name);
    ASSERT_TRUE(first) << first.error();
    // A changed PC id does not remake the certificate either.
    for (const char* later_host : {host_name, "mirelo-000000000000.local"}) {
        auto again = load_identity(edge, later_host);
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(cert_fingerprint(*again), cert_fingerprint(*first));
        EXPECT_EQ(again->key_der, first->key_der);
    }
}

// Each round creates a pair, deletes one file, and expects a whole new pair rather than a new
// partner for the survivor; tls_server_config accepting it shows the two match, and remove_all
// resets the folder for the next round.
TEST_F(TlsIdentityTest, ALoneFileIsReplacedByANewPair) {
    for (const char* removed : {"key.der", "cert.der"}) {
        SCOPED_TRACE(removed);
        auto first = load_identity(edge, host_name);
        ASSERT_TRUE(first) << first.error();
        fs::remove(edge / removed);

        auto second = load_identity(edge, host_name);
        ASSERT_TRUE(second) << second.error();
        EXPECT_NE(cert_fingerprint(*second), cert_fingerprint(*first));
        EXPECT_NE(second->key_der, first->key_der);
        EXPECT_EQ(read_text(edge / "cert.der"), second->cert_der);
        EXPECT_EQ(read_text(edge / "key.der"), second->key_der);
        auto config = tls_server_config(*second);
        EXPECT_TRUE(config) << config.error();
        fs::remove_all(edge);
    }
}

// load_identity hands stored bytes back without validating them, so damage only surfaces in
// tls_server_config. valid and foreign come from separate folders, which makes foreign's key
// well-formed yet unmatched to valid's certificate.
TEST_F(TlsIdentityTest, ADamagedPairLoadsAndThenCannotBeInstalled) {
    TempDir other;
    auto valid = load_identity(other.path(), host_name);
    auto foreign = load_identity(other / "second", host_name);
    ASSERT_TRUE(valid && foreign);

    struct Case {
        const char* name;
        std::string cert_der;
        std::string key_der;
    };
    const Case cases[] = {
        {"garbage key", valid->cert_der, "not a key at all"},
        {"key of another pair", valid->cert_der, foreign->key_der},
        {"truncated key", valid->cert_der, valid->key_der.substr(0, valid->key_der.size() / 2)},
        {"garbage certificate", "not a certificate", valid->key_der},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // On later rounds the folder already exists and put overwrites both files.
        fs::create_directories(edge);
        put(edge / "cert.der", c.cert_der);
        put(edge / "key.der", c.key_der);

        auto loaded = load_identity(edge, host_name);
        ASSERT_TRUE(loaded) << loaded.error();
        EXPECT_EQ(loaded->cert_der, c.cert_der);
        EXPECT_EQ(loaded->key_der, c.key_der);

        auto config = tls_server_config(*loaded);
        ASSERT_FALSE(config);
        // The error is this fixed prefix followed by the TLS library's cause, so a message of the
        // prefix alone means the cause was lost.
        const std::string prefix = "证书装不上：";
        EXPECT_TRUE(config.error().starts_with(prefix)) << config.error();
        EXPECT_GT(config.error().size(), prefix.size()) << "no cause from the TLS library";
        // The files stay as they were: only removing one makes a new pair.
        EXPECT_EQ(read_text(edge / "key.der"), c.key_der);
    }
}

// The fingerprint is the hash of the whole file while the server presents only the
// certificate the parser found at its start: any difference between the two is refused, or
// every phone that pins the fingerprint fails against a receiver that looks healthy.
TEST_F(TlsIdentityTest, ACertificateFileThatIsNotExactlyOneCertificateIsRefused) {
    // The valid pair lives in its own folder, so the damaged copies written to edge never touch it
    // and it can be reloaded at the end.
    auto valid = load_identity(dir / "valid", host_name);
    ASSERT_TRUE(valid) << valid.error();
    const std::string& cert = valid->cert_der;

    struct Case {
        const char* name;
        std::string cert_der;
        bool trailing;  // the certificate parses and bytes follow it
    };
    // Only rows where a certificate parses and bytes follow it must mention trailing data;
    // shortened files fail to parse and report another cause.
    const Case cases[] = {
        {"one byte appended", cert + '\0', true},
        {"garbage tail of 100 bytes", cert + std::string(100, '\xA5'), true},
        {"the certificate twice", cert + cert, true},
        {"one byte short", cert.substr(0, cert.size() - 1), false},
        {"truncated to half", cert.substr(0, cert.size() / 2), false},
    };
    const std::string prefix = "证书装不上：";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(edge);
        put(edge / "cert.der", c.cert_der);
        put(edge / "key.der", valid->key_der);

        auto loaded = load_identity(edge, host_name);
        ASSERT_TRUE(loaded) << loaded.error();
        ASSERT_EQ(loaded->cert_der, c.cert_der);

        auto config = tls_server_config(*loaded);
        ASSERT_FALSE(config);
        EXPECT_TRUE(config.error().starts_with(prefix)) << config.error();
        EXPECT_GT(config.error().size(), prefix.size()) << "no cause";
        EXPECT_EQ(config.error().find("trailing data") != std::string::npos, c.trailing) << config.error();
    }

    // The pair as it was made still installs.
    auto untouched = load_identity(dir / "valid", host_name);
    ASSERT_TRUE(untouched) << untouched.error();
    EXPECT_EQ(untouched->cert_der, cert);
    auto config = tls_server_config(*untouched);
    EXPECT_TRUE(config) << config.error();
}

// Failures are made by putting a directory where a file is expected, where reading or writing
// gives is_a_directory, or a plain file where the folder should be. Each row expects an exact
// message, a step-specific prefix plus the system error, and the names left in the folder.
TEST_F(TlsIdentityTest, ReadCreateAndStoreFailures) {
    struct Case {
        const char* name;
        std::vector<const char*> folders;  // under the data folder's parent "data"
        std::vector<const char*> files;
        std::string error;
        std::vector<std::string> left;  // what the data folder holds afterwards
    };
    const std::string is_dir = error_of(std::errc::is_a_directory);
    const Case cases[] = {
        {"certificate unreadable", {"edge/cert.der"}, {"edge/key.der"}, "证书读不了：" + is_dir,
         {"cert.der", "key.der"}},
        {"key unreadable", {"edge/key.der"}, {"edge/cert.der"}, "证书私钥读不了：" + is_dir,
         {"cert.der", "key.der"}},
        {"data folder under a file", {}, {"edge"}, error_of(std::errc::not_a_directory), {}},
        {"key cannot be stored", {"edge/key.der/x"}, {}, "证书私钥存不下：" + is_dir, {"key.der"}},
        // The new key must not stay behind: beside an older certificate it would make every
        // later start fail.
        {"certificate cannot be stored", {"edge/cert.der/x"}, {}, "证书存不下：" + is_dir, {"cert.der"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path data = dir / "data";
        // Clearing the data folder makes each row independent of the one before it.
        fs::remove_all(data);
        fs::create_directories(data);
        for (const char* folder : c.folders) {
            fs::create_directories(data / folder);
        }
        for (const char* file : c.files) {
            put(data / file, "x");
        }

        auto identity = load_identity(edge, host_name);
        ASSERT_FALSE(identity);
        EXPECT_EQ(identity.error(), c.error);
        // When edge is a plain file there is no folder to list, so the leftover check runs only
        // where a folder exists.
        if (fs::is_directory(edge)) {
            EXPECT_EQ(names_in(edge), c.left);
        }
    }
}

// A TLS server on 127.0.0.1 that serves each connection with the configuration under test:
// handshake, then wait until the client hangs up.
class TlsServer {
public:
    // Port 0 lets the system pick a free port, read back through port(). The first accept is
    // queued before run starts, so the io_context has work and does not return at once.
    explicit TlsServer(TlsServerConfig config)
        : config_(std::move(config)), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
        accept();
        thread_ = std::thread([this] { io_.run(); });
    }
    // stop makes run return with handlers still pending; join waits for the thread before the
    // members it uses are destroyed.
    ~TlsServer() {
        io_.stop();
        thread_.join();
    }
    TlsServer(const TlsServer&) = delete;
    TlsServer& operator=(const TlsServer&) = delete;

    unsigned short port() const { return acceptor_.local_endpoint().port(); }

private:
    using Stream = asio::ssl::stream<asio::ip::tcp::socket>;

    // Each accepted socket becomes a shared stream, kept alive by the handlers that capture it.
    // The next accept is queued at once, and any accept error ends the chain.
    void accept() {
        acceptor_.async_accept([this](boost::system::error_code ec, asio::ip::tcp::socket socket) {
            if (ec) {
                return;
            }
            auto stream = std::make_shared<Stream>(std::move(socket), *config_);
            stream->async_handshake(Stream::server, [stream](boost::system::error_code handshake) {
                if (!handshake) {
                    drain(stream);
                }
            });
            accept();
        });
    }

    // Reads and discards until any error, including the client's close, so the connection stays
    // open as long as the client keeps it; stream and buffer are freed when the last handler drops
    // them.
    static void drain(const std::shared_ptr<Stream>& stream) {
        auto buffer = std::make_shared<std::array<char, 256>>();
        stream->async_read_some(asio::buffer(*buffer), [stream, buffer](boost::system::error_code ec, std::size_t) {
            if (!ec) {
                drain(stream);
            }
        });
    }

    // io_ is declared before acceptor_ because the constructor builds the acceptor on it.
    TlsServerConfig config_;
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    std::thread thread_;
};

struct ClientRun {
    // Empty when the client did not exit within the wait and was killed.
    std::optional<int> exit_code;
    std::string output;
};

// Debian's openssl s_client as the peer; its stdin is /dev/null, so it hangs up once the
// handshake is done. Every wait is bounded, and a client still running is killed by its PID.
ClientRun run_s_client(const fs::path& output_file, unsigned short port, std::vector<std::string> options) {
    std::vector<std::string> argv = {"/usr/bin/openssl", "s_client", "-connect",
                                     fmt::format("127.0.0.1:{}", port)};
    argv.insert(argv.end(), options.begin(), options.end());
    // Removing the old output keeps an earlier row's text from being read if this client writes
    // nothing.
    fs::remove(output_file);
    testing::ChildProcess client(argv, {}, output_file);
    ClientRun run;
    run.exit_code = client.wait_for(std::chrono::seconds(15));
    if (!run.exit_code) {
        client.stop(SIGKILL);
    }
    run.output = read_text(output_file);
    return run;
}

TEST_F(TlsIdentityTest, RealClientsMeetTheProtocolAndAlpnRules) {
    auto identity = load_identity(edge, host_name);
    ASSERT_TRUE(identity) << identity.error();
    auto config = tls_server_config(*identity);
    ASSERT_TRUE(config) << config.error();
    TlsServer server(*config);

    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::vector<std::string> expected;
        std::vector<std::string> absent;
    };
    const Case cases[] = {
        {"TLS 1.3", {"-tls1_3"}, {"New, TLSv1.3", "No ALPN negotiated"}, {}},
        {"TLS 1.2", {"-tls1_2"}, {"Protocol  : TLSv1.2", "No ALPN negotiated"}, {}},
        // The client's own security level would refuse TLS 1.1 before sending anything; level
        // 0 makes it really offer it, so the refusal seen is the server's alert.
        {"TLS 1.1", {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}, {"alert protocol version"}, {"New, TLSv1"}},
        {"ALPN http/1.1", {"-alpn", "http/1.1"}, {"ALPN protocol: http/1.1"}, {}},
        {"ALPN among others", {"-alpn", "h2,http/1.1"}, {"ALPN protocol: http/1.1"}, {}},
        {"ALPN h2 only", {"-alpn", "h2"}, {"No ALPN negotiated"}, {"ALPN protocol:"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto run = run_s_client(dir / "s_client.txt", server.port(), c.options);
        // A missing exit code means the client hung and was killed, so its output is shown instead
        // of being searched.
        ASSERT_TRUE(run.exit_code) << "s_client did not finish:\n" << run.output;
        for (const auto& text : c.expected) {
            EXPECT_NE(run.output.find(text), std::string::npos) << text << " missing in:\n" << run.output;
        }
        for (const auto& text : c.absent) {
            EXPECT_EQ(run.output.find(text), std::string::npos) << text << " present in:\n" << run.output;
        }
    }
}

}  // namespace
}  // namespace mirelo::edge
