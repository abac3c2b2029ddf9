#include "config/script_digests.hpp"

#include "config/html_text.hpp"

#include <algorithm>
#include <array>

#include "common/encoding.hpp"

namespace mirelo::config {

namespace {

// The HTML parser turns "\r\n" and a lone "\r" into "\n" before anything else sees the text.
std::string normalise_line_breaks(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') {
                ++i;
            }
        } else {
            out += text[i];
        }
    }
    return out;
}


constexpr std::size_t npos = std::string_view::npos;

using html::equals_ignoring_case;
using html::is_ascii_letter;
using html::is_space;

// Elements whose content the browser reads as plain text up to their end tag: a "<script>"
// inside them is text, not a script.
constexpr std::array<std::string_view, 9> text_elements = {
    "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes", "noscript", "plaintext"};

// Where "</name" starts, at or after `from`, as the end tag of a text element: the name in any
// case, then a blank, "/" or ">". Not found: npos.
std::size_t find_end_tag(std::string_view html, std::size_t from, std::string_view name) {
    for (std::size_t at = html.find("</", from); at != npos; at = html.find("</", at + 2)) {
        const std::size_t after = at + 2 + name.size();
        if (after < html.size() && equals_ignoring_case(html.substr(at + 2, name.size()), name) &&
            (is_space(html[after]) || html[after] == '/' || html[after] == '>')) {
            return at;
        }
    }
    return npos;
}

struct StartTag {
    std::size_t end = npos;  // just after the closing ">", npos when the tag never closes
    bool has_src = false;
};

// Reads the attributes of a start tag from just after its name, as the browser's tokenizer
// does: quoted values may hold ">" and blanks, an attribute without a value still counts.
StartTag read_attributes(std::string_view html, std::size_t at) {
    StartTag tag;
    const std::size_t n = html.size();
    while (true) {
        while (at < n && (is_space(html[at]) || html[at] == '/')) {
            ++at;
        }
        if (at >= n) {
            return tag;
        }
        if (html[at] == '>') {
            tag.end = at + 1;
            return tag;
        }
        const std::size_t name_start = at;
        ++at;  // a leading "=" belongs to the name
        while (at < n && !is_space(html[at]) && html[at] != '/' && html[at] != '>' &&
               html[at] != '=') {
            ++at;
        }
        if (equals_ignoring_case(html.substr(name_start, at - name_start), "src")) {
            tag.has_src = true;
        }
        while (at < n && is_space(html[at])) {
            ++at;
        }
        if (at < n && html[at] == '=') {
            ++at;
            while (at < n && is_space(html[at])) {
                ++at;
            }
            if (at < n && (html[at] == '"' || html[at] == '\'')) {
                const std::size_t close = html.find(html[at], at + 1);
                if (close == npos) {
                    return tag;
                }
                at = close + 1;
            } else {
                while (at < n && !is_space(html[at]) && html[at] != '>') {
                    ++at;
                }
            }
        }
    }
}

// Just after the comment that starts at `at` ("<!--"), npos when it never ends. "<!-->" and
// "<!--->" are complete (empty) comments to the browser.
std::size_t comment_end(std::string_view html, std::size_t at) {
    const std::string_view body = html.substr(at + 4);
    if (body.starts_with(">")) {
        return at + 5;
    }
    if (body.starts_with("->")) {
        return at + 6;
    }
    const std::size_t close = html.find("-->", at + 4);
    return close == npos ? npos : close + 3;
}

}  // namespace

std::string script_hash_source(std::span<const std::uint8_t> bytes) {
    const Sha256 digest = sha256(bytes);
    return "'sha256-" + base64(digest) + "'";
}

// A scan for the few constructs that decide what is a script, not a full HTML parser. The
// legacy "<!--<script>" escape inside a script's own text is not followed; our pages don't
// use it.
std::vector<std::string> inline_scripts(std::string_view html) {
    std::vector<std::string> scripts;
    std::size_t pos = 0;
    while (pos < html.size()) {
        const std::size_t lt = html.find('<', pos);
        if (lt == npos) {
            break;
        }
        if (html.substr(lt).starts_with("<!--")) {
            pos = comment_end(html, lt);
            continue;
        }
        if (lt + 1 >= html.size() || !is_ascii_letter(html[lt + 1])) {
            pos = lt + 1;
            continue;
        }
        std::size_t name_end = lt + 1;
        while (name_end < html.size() && !is_space(html[name_end]) && html[name_end] != '/' &&
               html[name_end] != '>') {
            ++name_end;
        }
        const std::string_view name = html.substr(lt + 1, name_end - lt - 1);
        const StartTag tag = read_attributes(html, name_end);
        if (tag.end == npos) {
            break;  // a tag cut off by the end of the document starts no element
        }
        if (equals_ignoring_case(name, "script")) {
            const std::size_t close = find_end_tag(html, tag.end, "script");
            const std::string_view text =
                html.substr(tag.end, close == npos ? npos : close - tag.end);
            if (!tag.has_src && !text.empty()) {
                scripts.push_back(normalise_line_breaks(text));
            }
            pos = close;
            continue;
        }
        const auto* text_element = std::find_if(
            text_elements.begin(), text_elements.end(),
            [&](std::string_view element) { return equals_ignoring_case(name, element); });
        if (text_element == text_elements.end()) {
            pos = tag.end;
        } else if (*text_element == "plaintext") {
            break;  // has no end tag: the rest of the document is text
        } else {
            pos = find_end_tag(html, tag.end, *text_element);
        }
    }
    return scripts;
}

}  // namespace mirelo::config
