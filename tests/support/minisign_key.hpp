#pragma once
// A throwaway minisign key pair made by Debian's minisign tool for one test, and signatures
// made with it, each as the standard base64 of the whole file, the way the feed and the
// configuration carry them.

#include <filesystem>
#include <string>

namespace mirelo::testing {

class MinisignKey {
public:
    // Makes an unencrypted key pair in `dir`.
    explicit MinisignKey(const std::filesystem::path& dir);

    // The public-key file as minisign wrote it, and its base64.
    std::string public_file() const;
    std::string public_key() const;
    // Signs the file (prehashed unless legacy) with the trusted comment: the signature file
    // as minisign wrote it, and its base64.
    std::string signature_file(const std::filesystem::path& file, const std::string& trusted_comment,
                               bool legacy = false) const;
    std::string sign(const std::filesystem::path& file, const std::string& trusted_comment, bool legacy = false) const;

private:
    std::filesystem::path dir_;
};

}  // namespace mirelo::testing
