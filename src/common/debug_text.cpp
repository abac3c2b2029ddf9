/*
 * Builds the quoted form by stepping through the text one UTF-8 sequence at a time with
 * utf8_sequence_length, so multibyte characters pass whole while single bytes are escaped, kept or
 * replaced.
 */
#include "common/debug_text.hpp"

#include <iterator>

#include <fmt/format.h>

#include "common/encoding.hpp"

namespace mirelo {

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
