#include "support/minisign_key.hpp"

#include <cstdlib>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/encoding.hpp"
#include "support/files.hpp"

namespace mirelo::testing {

namespace {

std::string base64_of(const std::filesystem::path& file) { return base64(as_bytes(read_text(file))); }

void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

}  // namespace

MinisignKey::MinisignKey(const std::filesystem::path& dir) : dir_(dir) {
    std::filesystem::create_directories(dir_);
    run(fmt::format("minisign -G -W -f -p '{}' -s '{}' >/dev/null", (dir_ / "key.pub").string(),
                    (dir_ / "key.sec").string()));
}

std::string MinisignKey::public_key() const { return base64_of(dir_ / "key.pub"); }

std::string MinisignKey::sign(const std::filesystem::path& file, const std::string& trusted_comment, bool legacy) const {
    const auto signature = dir_ / "last.minisig";
    std::filesystem::remove(signature);
    run(fmt::format("minisign -S {} -s '{}' -m '{}' -x '{}' -t '{}' </dev/null >/dev/null", legacy ? "-l" : "",
                    (dir_ / "key.sec").string(), file.string(), signature.string(), trusted_comment));
    return base64_of(signature);
}

}  // namespace mirelo::testing
