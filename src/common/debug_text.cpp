#include "common/debug_text.hpp"

#include <iterator>

#include <fmt/format.h>

namespace mirelo {

namespace {

// Length of the UTF-8 sequence starting at text[i], or 0 when it is not a valid one.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    std::size_t length = 0;
    char32_t min = 0;
    if (lead < 0x80) {
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2;
        min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        min = 0x10000;
    } else {
        return 0;
    }
    if (i + length > text.size()) {
        return 0;
    }
    char32_t code = lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) {
            return 0;
        }
        code = (code << 6) | (byte(i + k) & 0x3F);
    }
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        return 0;
    }
    return length;
}

}  // namespace

std::string debug_quoted(std::string_view argument) {
    std::string out = "\"";
    for (std::size_t i = 0; i < argument.size();) {
        const std::size_t length = utf8_sequence_length(argument, i);
        if (length == 0) {
            // Not UTF-8: the result stays valid text and still shows where the byte was.
            out += "\uFFFD";
            ++i;
            continue;
        }
        if (length > 1) {
            const auto lead = static_cast<unsigned char>(argument[i]);
            const auto next = static_cast<unsigned char>(argument[i + 1]);
            if (lead == 0xC2 && next < 0xA0) {  // C1 control characters
                fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", next);
            } else {
                out.append(argument.substr(i, length));
            }
            i += length;
            continue;
        }
        const char c = argument[i++];
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                    fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<unsigned char>(c));
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace mirelo
