/*
 * Tests `verify_package_signature` against signatures made by a real minisign key. Each test signs
 * the fixed package bytes through `MinisignKey` and base64-encodes the signature file, and where
 * needed the public key file. It then compares the call's result, turned into text by `outcome`,
 * with "ok" or an expected error text. One key is made for the whole suite and shared through
 * `MinisignTest::key_`. Tables cover the version in the trusted comment against the offered one,
 * both signature forms, edited lines of either file, and faults in the outer base64 text.
 */
#include "update/minisign.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/encoding.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/minisign_key.hpp"
#include "support/temp_dir.hpp"

namespace mirelo::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::TempDir;
using testing::read_text;
using testing::write_text;

constexpr std::string_view invalid_encoding = "Invalid encoding in minisign data";
constexpr std::string_view verification_failed = "The signature verification failed";

// Builds the refusal expected when the trusted comment names another version than the endpoint.
// The signed version appears exactly as written in the comment: a case signed "v0.4.1" expects
// "v0.4.1" in the text, not "0.4.1".
std::string tampering_text(std::string_view signed_version, std::string_view offered) {
    return "The update was signed for version " + std::string(signed_version) +
           " but the update endpoint announced version " + std::string(offered) +
           ". The endpoint response may have been tampered with to force installing a different release.";
}

// `verify_package_signature` takes the signature and the key as base64 of the files' text, so each
// file goes through this before the call.
std::string base64_of(std::string_view text) { return base64(as_bytes(text)); }

// The result as text, "ok" on success, so that a table row's failure shows what came instead.
std::string outcome(const Result<>& result) { return result ? "ok" : result.error(); }

// The tests' throwaway key, signing bytes given as text; signature files come back as
// minisign wrote them, so that the tests can take them apart.
class MinisignKey {
public:
    std::string public_file() const { return key_.public_file(); }
    std::string public_base64() const { return key_.public_key(); }

    // Each call writes the data to a new file, "package1", "package2" and so on, because of the
    // pre-increment. A later signing therefore never overwrites a file an earlier one used.
    std::string sign(std::string_view data, const std::string& trusted_comment, bool legacy = false) {
        const fs::path file = dir_ / ("package" + std::to_string(++count_));
        write_text(file, data);
        return key_.signature_file(file, trusted_comment, legacy);
    }

private:
    TempDir dir_;
    testing::MinisignKey key_{dir_ / "key"};
    int count_ = 0;
};

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

// Puts a line feed after every line, the last one included, so joining the result of `split_lines`
// on a line-feed-terminated file gives back the same text.
std::string join_lines(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) {
        text += line + "\n";
    }
    return text;
}

// Replaces one base64 symbol of a line by another symbol, keeping the line valid base64.
std::string with_symbol(std::string line, std::size_t at, char symbol) {
    // If the symbol is already in place it becomes 'A' instead, so the line always changes. Both
    // are base64 symbols and the length stays, so decoding still succeeds and only the decoded
    // bytes differ.
    line.at(at) = line.at(at) == symbol ? 'A' : symbol;
    return line;
}

class MinisignTest : public ::testing::Test {
protected:
    // The key is made once for the suite and deleted in `TearDownTestSuite`. Every test reaches it
    // through the static pointer, so it must not be used outside a running test.
    static void SetUpTestSuite() { key_ = new MinisignKey(); }
    static void TearDownTestSuite() {
        delete key_;
        key_ = nullptr;
    }
    static MinisignKey* key_;

    // The explicit length of 30 keeps the bytes after the embedded zero. Built from the literal
    // alone, the string would stop at the zero.
    const std::string package_ = std::string("\x1f\x8b package bytes \0 with a zero", 30);
    std::span<const std::uint8_t> package() const { return as_bytes(package_); }
};

MinisignKey* MinisignTest::key_ = nullptr;

struct SignedCase {
    const char* name;
    std::string trusted_comment;
    bool legacy;
    std::string offered;
    std::string expected;  // "ok" or the error text
};

// The rows show the rules: a signature without a version field passes. Only the first field
// starting with "version:" counts, and leading "v"s on either side are ignored. Pre-release and
// build metadata must agree as well. A value that is no version, or an empty one, passes only on
// equal bytes.
TEST_F(MinisignTest, SignaturesOfBothFormsAndTheSignedVersion) {
    const std::vector<SignedCase> cases = {
        {"prehashed, no version field", "timestamp:1797247449\tfile:package", false, "0.4.0", "ok"},
        {"legacy, no version field", "timestamp:1797247449\tfile:package", true, "0.4.0", "ok"},
        {"version named alone", "version:0.4.0", false, "0.4.0", "ok"},
        {"version after a timestamp, with a v", "timestamp:1797247449\tversion:v0.4.0", false, "0.4.0", "ok"},
        {"offered with a v", "version:0.4.0", false, "vv0.4.0", "ok"},
        {"legacy with its version", "version:0.4.0", true, "0.4.0", "ok"},
        {"pre-release and build agree", "version:0.4.0-beta.1+build.7", false, "0.4.0-beta.1+build.7", "ok"},
        {"the first version field counts", "version:0.4.0\tversion:0.5.0", false, "0.4.0", "ok"},
        {"a field only containing version:", "file:version:0.5.0", false, "0.4.0", "ok"},
        {"not a version, equal bytes", "version:garbage", false, "garbage", "ok"},
        {"another patch", "version:0.4.1", false, "0.4.0", tampering_text("0.4.1", "0.4.0")},
        {"another patch, legacy", "timestamp:1\tversion:v0.4.1", true, "0.4.0", tampering_text("v0.4.1", "0.4.0")},
        {"a pre-release of it", "version:0.4.0-beta.1", false, "0.4.0", tampering_text("0.4.0-beta.1", "0.4.0")},
        {"other build metadata", "version:0.4.0+build.2", false, "0.4.0+build.3",
         tampering_text("0.4.0+build.2", "0.4.0+build.3")},
        {"not a version, other bytes", "version:garbage", false, "0.4.0", tampering_text("garbage", "0.4.0")},
        {"a version against a non-version", "version:0.4.0", false, "v0.4", tampering_text("0.4.0", "v0.4")},
        {"an empty version field", "version:", false, "0.4.0", tampering_text("", "0.4.0")},
    };
    const std::string public_key = key_->public_base64();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every row signs anew, so each row's trusted comment and form are in its own signature.
        const std::string signature = base64_of(key_->sign(package_, c.trusted_comment, c.legacy));
        EXPECT_EQ(outcome(verify_package_signature(package(), signature, public_key, c.offered)), c.expected);
    }
}

// Flipping the lowest bit of the last byte and giving no bytes at all both fail with the plain
// verification text, in both signature forms.
TEST_F(MinisignTest, TamperedPackageFailsInBothForms) {
    std::string tampered = package_;
    tampered.back() ^= 0x01;
    for (const bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy" : "prehashed");
        const std::string signature = base64_of(key_->sign(package_, "version:0.4.0", legacy));
        EXPECT_EQ(outcome(verify_package_signature(as_bytes(tampered), signature, key_->public_base64(), "0.4.0")),
                  verification_failed);
        EXPECT_EQ(outcome(verify_package_signature(std::span<const std::uint8_t>{}, signature,
                                                   key_->public_base64(), "0.4.0")),
                  verification_failed);
    }
}

TEST_F(MinisignTest, SignatureOfAnotherKeyIsNamedAsSuch) {
    MinisignKey other;
    const std::string signature = base64_of(other.sign(package_, "version:0.4.0"));
    // The first check expects the key-mismatch text rather than the generic failure, so the two
    // cases are told apart.
    EXPECT_EQ(outcome(verify_package_signature(package(), signature, key_->public_base64(), "0.4.0")),
              "The signature was created with a different key than the one provided");
    // The same signature with its own key passes, so it is the key that was refused.
    EXPECT_EQ(outcome(verify_package_signature(package(), signature, other.public_base64(), "0.4.0")), "ok");
}

struct EditCase {
    const char* name;
    bool edits_key;  // else the signature file
    std::function<void(std::vector<std::string>&)> edit;
    std::string offered;
    std::string expected;
};

// Each row edits the lines of one file and leaves the other as made. Changes that keep the format
// fail verification, while broken structure gives the encoding error. The four signature lines
// must all be present, and no fifth line is allowed.
TEST_F(MinisignTest, EditedFiles) {
    const std::vector<EditCase> cases = {
        {"untouched", false, [](auto&) {}, "0.4.0", "ok"},
        {"carriage returns before the line feeds", false,
         [](auto& lines) {
             for (auto& line : lines) line += "\r";
         },
         "0.4.0", "ok"},
        {"global signature changed", false, [](auto& lines) { lines.at(3) = with_symbol(lines.at(3), 10, 'B'); },
         "0.4.0", std::string(verification_failed)},
        {"trusted comment changed to the offered version", false,
         [](auto& lines) { lines.at(2) = "trusted comment: version:0.4.1"; }, "0.4.1",
         std::string(verification_failed)},
        {"signature bytes changed", false, [](auto& lines) { lines.at(1) = with_symbol(lines.at(1), 20, 'B'); },
         "0.4.0", std::string(verification_failed)},
        {"trusted comment missing", false, [](auto& lines) { lines.erase(lines.begin() + 2); }, "0.4.0",
         std::string(invalid_encoding)},
        {"trusted comment without its prefix", false,
         [](auto& lines) { lines.at(2) = "version:0.4.0"; }, "0.4.0", std::string(invalid_encoding)},
        {"untrusted comment missing", false, [](auto& lines) { lines.erase(lines.begin()); }, "0.4.0",
         std::string(invalid_encoding)},
        {"a fifth line", false, [](auto& lines) { lines.emplace_back("extra"); }, "0.4.0",
         std::string(invalid_encoding)},
        {"signature line too short", false, [](auto& lines) { lines.at(1) = "RURBQUFB"; }, "0.4.0",
         std::string(invalid_encoding)},
        {"signature line not base64", false, [](auto& lines) { lines.at(1).insert(4, " "); }, "0.4.0",
         std::string(invalid_encoding)},
        {"global signature line not base64", false, [](auto& lines) { lines.at(3).pop_back(); }, "0.4.0",
         std::string(invalid_encoding)},
        // "RUQ" is "ED"; "SUQ" makes it "ID".
        {"unknown signature algorithm", false, [](auto& lines) { lines.at(1).at(0) = 'S'; }, "0.4.0",
         "Unexpected signature algorithm"},
        // "RWQ" is "Ed"; "SWQ" makes it "Id".
        {"unknown key algorithm", true, [](auto& lines) { lines.at(1).at(0) = 'S'; }, "0.4.0",
         "This signature algorithm is not supported by this implementation"},
        {"key without its comment line", true, [](auto& lines) { lines.erase(lines.begin()); }, "0.4.0",
         std::string(invalid_encoding)},
        {"key line too long", true, [](auto& lines) { lines.at(1) += "AAAA"; }, "0.4.0",
         std::string(invalid_encoding)},
        {"key bytes changed", true, [](auto& lines) { lines.at(1) = with_symbol(lines.at(1), 30, 'B'); }, "0.4.0",
         std::string(verification_failed)},
    };
    // One signature for all rows, with a timestamp field before the version, matching the offered
    // "0.4.0".
    const std::string signature_file = key_->sign(package_, "timestamp:1797247449\tversion:0.4.0");
    const std::string public_file = key_->public_file();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the file named by `edits_key` is split, edited and joined again; the other is
        // passed on untouched, so each row tests one change.
        auto lines = split_lines(c.edits_key ? public_file : signature_file);
        c.edit(lines);
        const std::string edited = join_lines(lines);
        const std::string signature = base64_of(c.edits_key ? signature_file : edited);
        const std::string public_key = base64_of(c.edits_key ? edited : public_file);
        EXPECT_EQ(outcome(verify_package_signature(package(), signature, public_key, c.offered)), c.expected);
    }
}

struct EncodingCase {
    const char* name;
    std::string signature;  // the empty text stands for the real signature
    std::string public_key;  // likewise for the real key
    std::string expected;
};

TEST_F(MinisignTest, OuterEncodingFaults) {
    // The bytes 0xFF and 0xFE never occur in UTF-8, so this is valid base64 whose decoded content
    // is no text.
    const std::string not_utf8 = base64_of("untrusted comment: \xff\xfe\n");
    const std::vector<EncodingCase> cases = {
        {"a blank in the signature", "RUQR BUGq", "", "Invalid symbol 32, offset 4."},
        {"a minus in the key", "", "RWQ-", "Invalid symbol 45, offset 3."},
        {"padding inside the text", "QQ==QQ==", "", "Invalid symbol 61, offset 2."},
        {"url-safe alphabet", "", "RW_R", "Invalid symbol 95, offset 2."},
        {"a line feed at the end", "", "RWQR\n", "Invalid symbol 10, offset 4."},
        {"padding missing", "QUI", "", "Invalid padding"},
        {"four padding signs", "QUJD====", "", "Invalid padding"},
        {"one symbol too many", "QUJDR", "", "Invalid input length."},
        {"bits left in the last symbol", "QR==", "", "Invalid last symbol 82, offset 1."},
        {"the real files", "", "", "ok"},
        {"signature that is no text", not_utf8, "",
         "unable to decode the signature: it must be the contents of the signature file, as a string"},
        {"public key that is no text", "", not_utf8,
         "unable to decode the public key: it must be the contents of the public key file, as a string"},
        {"text that is no minisign file", base64_of("hello\n"), "", std::string(invalid_encoding)},
    };
    const std::string real_signature = base64_of(key_->sign(package_, "version:0.4.0"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty field in a row selects the real value, so each row changes at most one of the
        // two inputs.
        const std::string& signature = c.signature.empty() ? real_signature : c.signature;
        const std::string public_key = c.public_key.empty() ? key_->public_base64() : c.public_key;
        EXPECT_EQ(outcome(verify_package_signature(package(), signature, public_key, "0.4.0")), c.expected);
    }
    // A signature given as the empty text is a file without lines.
    EXPECT_EQ(outcome(verify_package_signature(package(), "", key_->public_base64(), "0.4.0")), invalid_encoding);
}

}  // namespace
}  // namespace mirelo::update
