/*
 * Wraps the minisign command-line tool. The constructor makes a key pair in the folder, and each
 * signing writes last.minisig there. That file is read back as text and, for the base64 forms,
 * encoded whole.
 */
#include "support/minisign_key.hpp"

#include <cstdlib>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/encoding.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace mirelo::testing {

MinisignKey::MinisignKey(const std::filesystem::path& dir) : dir_(dir) {
    std::filesystem::create_directories(dir_);
    // -W skips the password, which gives the unencrypted pair, and -f lets a new key overwrite
    // files already in the folder.
    run_shell(fmt::format("minisign -G -W -f -p '{}' -s '{}' >/dev/null", (dir_ / "key.pub").string(),
                    (dir_ / "key.sec").string()));
}

std::string MinisignKey::public_file() const { return read_text(dir_ / "key.pub"); }

std::string MinisignKey::public_key() const { return base64(as_bytes(public_file())); }

std::string MinisignKey::signature_file(const std::filesystem::path& file, const std::string& trusted_comment,
                                        bool legacy) const {
    const auto signature = dir_ / "last.minisig";
    // The old signature goes first: a failed assertion in run_shell ends only run_shell, so
    // read_text below still runs and must not find an earlier signature.
    std::filesystem::remove(signature);
    // With -l the signature is made the legacy way; stdin from /dev/null keeps minisign from
    // waiting on typed input.
    run_shell(fmt::format("minisign -S {} -s '{}' -m '{}' -x '{}' -t '{}' </dev/null >/dev/null", legacy ? "-l" : "",
                          (dir_ / "key.sec").string(), file.string(), signature.string(), trusted_comment));
    return read_text(signature);
}

std::string MinisignKey::sign(const std::filesystem::path& file, const std::string& trusted_comment, bool legacy) const {
    return base64(as_bytes(signature_file(file, trusted_comment, legacy)));
}

}  // namespace mirelo::testing
