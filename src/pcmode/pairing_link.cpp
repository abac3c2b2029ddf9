#include "pcmode/pairing_link.hpp"

#include <iterator>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

namespace mirelo::pcmode {

namespace {

// Blank margin on each side, counted in modules rather than pixels.
constexpr int quiet_zone = 4;
// The module size is rounded up so that the whole image side reaches at least this many pixels.
constexpr int min_image_pixels = 240;

// ASCII letters, digits and * - . _ only, so every byte of a UTF-8 name outside ASCII is
// percent-encoded.
bool kept_as_is(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
           c == '.' || c == '_';
}

void append_pair(std::string& link, std::string_view key, std::string_view value) {
    // The link must not be empty; pairing_link always starts it with the prefix, so the first pair
    // directly after '?' gets no separator.
    if (link.back() != '?') {
        link.push_back('&');
    }
    link.append(form_urlencode(key)).push_back('=');
    link.append(form_urlencode(value));
}

}  // namespace

// Form-style encoding: space becomes '+', every other byte outside the kept set becomes %XX in
// uppercase hex; "a b/é" gives "a+b%2F%C3%A9".
std::string form_urlencode(std::string_view text) {
    static constexpr char hex_digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto byte = static_cast<unsigned char>(ch);
        if (kept_as_is(byte)) {
            out.push_back(ch);
        } else if (byte == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            // High nibble first, then the low nibble.
            out.push_back(hex_digits[byte >> 4]);
            out.push_back(hex_digits[byte & 0x0F]);
        }
    }
    return out;
}

std::string receiver_host_name(std::string_view pc_id) { return fmt::format("mirelo-{}.local", pc_id); }

std::string pairing_link(const PairingLinkInputs& inputs) {
    std::string addresses;
    for (const std::string& address : inputs.addresses) {
        if (!addresses.empty()) {
            addresses.push_back(',');
        }
        addresses.append(address);
    }
    std::string link = "mirelo://pair?";
    append_pair(link, "v", "1");
    append_pair(link, "id", inputs.pc_id);
    append_pair(link, "n", inputs.pc_name);
    append_pair(link, "h", receiver_host_name(inputs.pc_id));
    append_pair(link, "ip", addresses);
    append_pair(link, "p", std::to_string(inputs.port));
    append_pair(link, "pf", inputs.fingerprint);
    append_pair(link, "s", inputs.secret);
    return link;
}

Result<qrcodegen::QrCode> encode_qr(std::string_view text) {
    using qrcodegen::QrCode;
    using qrcodegen::QrSegment;
    // makeSegments reads a C string; the link is form-encoded and never holds a NUL byte.
    const std::string owned(text);
    try {
        // boostEcl false keeps the level at MEDIUM, mask -1 lets the library choose, and the full
        // version range picks the smallest version the text fits.
        return QrCode::encodeSegments(QrSegment::makeSegments(owned.c_str()), QrCode::Ecc::MEDIUM,
                                      QrCode::MIN_VERSION, QrCode::MAX_VERSION, -1, false);
    } catch (const std::length_error& e) {
        // data_too_long, and the segment-length refusal it derives from.
        return fail(caused("二维码生成失败", e.what()));
    }
}

int qr_module_pixels(int size) {
    // A size below 1 counts as 1; with size 25, side is 33 and the unit is (240 + 32) / 33 = 8,
    // giving a 264-pixel image.
    const int side = (size < 1 ? 1 : size) + 2 * quiet_zone;
    return (min_image_pixels + side - 1) / side;
}

std::string qr_svg(const qrcodegen::QrCode& code) {
    const int size = code.getSize();
    const int unit = qr_module_pixels(size);
    const int image = (size + 2 * quiet_zone) * unit;

    std::string path;
    // Only a starting guess of about eight bytes per module; the string grows further when needed.
    path.reserve(static_cast<std::size_t>(size) * static_cast<std::size_t>(size) * 8);
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            if (code.getModule(x, y)) {
                // Each dark module is its own closed square, offset by the margin; module (0,0)
                // with unit 8 gives "M32,32h8v8h-8z".
                fmt::format_to(std::back_inserter(path), "M{},{}h{}v{}h-{}z", (x + quiet_zone) * unit,
                               (y + quiet_zone) * unit, unit, unit, unit);
            }
        }
    }
    // A white rectangle sits behind the path so the margin shows on dark backgrounds; argument {0}
    // serves as the width, the height and both viewBox extents.
    return fmt::format(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"{0}\" height=\"{0}\" "
        "viewBox=\"0 0 {0} {0}\" shape-rendering=\"crispEdges\">"
        "<rect x=\"0\" y=\"0\" width=\"{0}\" height=\"{0}\" fill=\"#fff\"/>"
        "<path d=\"{1}\" fill=\"#000\"/>"
        "</svg>",
        image, path);
}

Result<std::string> qr_svg_for(std::string_view text) {
    auto code = encode_qr(text);
    if (!code) {
        return fail(std::move(code.error()));
    }
    return qr_svg(*code);
}

}  // namespace mirelo::pcmode
