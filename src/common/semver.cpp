/*
 * Parses strict semantic version strings into SemVer and formats them back. parse_semver walks a
 * string_view `rest` from left to right. take_number reads each of the three numbers and advances
 * `rest`, and the dots between the numbers are checked in the caller. An optional pre-release
 * section runs from "-" to the first "+", and an optional build section follows the "+".
 * check_identifiers validates each of these dot-separated lists. Every failure returns through
 * fail with a message naming the part involved.
 */
#include "common/semver.hpp"

#include <fmt/format.h>

namespace mirelo {

namespace {

// ASCII digits only; bytes of multi-byte UTF-8 characters fall outside this range and never match.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_char(char c) {
    return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}

// Names a character in a message without cutting a UTF-8 sequence in half.
std::string describe(char c) {
    // Unsigned so bytes above 0x7F compare as 128..255. Printable ASCII is quoted, anything else,
    // such as 0xC3, prints as "byte 0xC3".
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f) {
        return fmt::format("'{}'", c);
    }
    return fmt::format("byte 0x{:02X}", byte);
}

// Reads one of the three version numbers from the front of `rest` and leaves `rest` just after
// it. `part` names the number in messages ("major", "minor", "patch").
Result<std::uint64_t> take_number(std::string_view& rest, std::string_view part) {
    if (rest.empty()) {
        return fail("unexpected end of input while parsing {} version number", part);
    }
    if (!is_digit(rest.front())) {
        return fail("unexpected character {} while parsing {} version number",
                    describe(rest.front()), part);
    }
    // The whole digit run is measured first so the leading-zero check sees the full number: "01"
    // has length 2 and fails, while a lone "0" passes.
    std::size_t length = 0;
    while (length < rest.size() && is_digit(rest[length])) {
        ++length;
    }
    if (length > 1 && rest.front() == '0') {
        return fail("invalid leading zero in {} version number", part);
    }
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < length; ++i) {
        const auto digit = static_cast<std::uint64_t>(rest[i] - '0');
        // Checks for overflow before multiplying. With the maximum ...615, a value of
        // 1844674407370955161 followed by 5 passes (limit 1844674407370955161), but followed by 6
        // it fails (limit 1844674407370955160).
        if (value > (UINT64_MAX - digit) / 10) {
            return fail("value of {} version number exceeds {}", part, UINT64_MAX);
        }
        value = value * 10 + digit;
    }
    // Consumes only the digits; the caller decides what may follow.
    rest.remove_prefix(length);
    return value;
}

// Checks a dot-separated list of identifiers. Pre-release identifiers that are all digits
// compare numerically, which is why the grammar forbids leading zeros there; build metadata
// takes no part in ordering and allows them.
Result<> check_identifiers(std::string_view text, std::string_view what, bool numeric_rules) {
    std::size_t start = 0;
    while (true) {
        // A leading, trailing or doubled dot yields an empty segment and fails, and so does empty
        // text, such as the input "1.2.3-".
        const std::size_t dot = text.find('.', start);
        const std::string_view id =
            text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (id.empty()) {
            return fail("empty identifier segment in {}", what);
        }
        bool all_digits = true;
        for (const char c : id) {
            if (!is_identifier_char(c)) {
                return fail("unexpected character {} in {}", describe(c), what);
            }
            all_digits = all_digits && is_digit(c);
        }
        // Only pre-release applies this rule: "01" fails there, while "0a" (not all digits) and
        // build metadata "001" pass.
        if (numeric_rules && all_digits && id.size() > 1 && id.front() == '0') {
            return fail("invalid leading zero in {}", what);
        }
        if (dot == std::string_view::npos) {
            return {};
        }
        start = dot + 1;
    }
}

}  // namespace

// For a value produced by parse_semver, this text parses back to an equal SemVer.
std::string SemVer::to_string() const {
    std::string text = fmt::format("{}.{}.{}", major, minor, patch);
    if (!pre.empty()) {
        text.append("-").append(pre);
    }
    if (!build.empty()) {
        text.append("+").append(build);
    }
    return text;
}

Result<SemVer> parse_semver(std::string_view text) {
    if (text.empty()) {
        return fail("empty string, expected a semver version");
    }
    SemVer version;
    std::string_view rest = text;

    static constexpr std::string_view parts[] = {"major", "minor", "patch"};
    // The pointers point into the local `version`, so one loop fills major, minor and patch in
    // order.
    std::uint64_t* const fields[] = {&version.major, &version.minor, &version.patch};
    for (std::size_t i = 0; i < 3; ++i) {
        auto number = take_number(rest, parts[i]);
        if (!number) {
            return fail(std::move(number.error()));
        }
        *fields[i] = *number;
        // Dots are required only after major and minor; what follows patch is checked below.
        if (i < 2) {
            if (rest.empty()) {
                return fail("unexpected end of input after {} version number, expected '.'",
                            parts[i]);
            }
            if (rest.front() != '.') {
                return fail("unexpected character {} after {} version number, expected '.'",
                            describe(rest.front()), parts[i]);
            }
            rest.remove_prefix(1);
        }
    }

    if (!rest.empty() && rest.front() != '-' && rest.front() != '+') {
        return fail("unexpected character {} after patch version number", describe(rest.front()));
    }
    // A "-" after the first one belongs to the identifiers; only "+" ends the pre-release.
    if (!rest.empty() && rest.front() == '-') {
        const std::size_t plus = rest.find('+');
        // `plus` counts the leading "-", so the length is plus - 1. For "-rc.1+b5", plus is 5, pre
        // is "rc.1", and removing the prefix leaves "+b5".
        const std::string_view pre = rest.substr(1, plus == std::string_view::npos ? plus : plus - 1);
        if (auto checked = check_identifiers(pre, "pre-release identifier", true); !checked) {
            return fail(std::move(checked.error()));
        }
        version.pre = pre;
        rest.remove_prefix(plus == std::string_view::npos ? rest.size() : plus);
    }
    // Here `rest` is empty or starts with "+", so substr(1) drops it. "1.2.3+" leaves an empty
    // build and is rejected, and a second "+" fails as a bad character.
    if (!rest.empty()) {
        const std::string_view build = rest.substr(1);
        if (auto checked = check_identifiers(build, "build metadata", false); !checked) {
            return fail(std::move(checked.error()));
        }
        version.build = build;
    }
    return version;
}

}  // namespace mirelo
