#include "config/script_digests.hpp"

#include "config/html_text.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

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
    // The value of the first src attribute as written (empty for one without a value);
    // nothing when there is none.
    std::optional<std::string_view> src;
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
        const bool first_src =
            !tag.src && equals_ignoring_case(html.substr(name_start, at - name_start), "src");
        std::string_view value;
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
                value = html.substr(at + 1, close - at - 1);
                at = close + 1;
            } else {
                const std::size_t value_start = at;
                while (at < n && !is_space(html[at]) && html[at] != '>') {
                    ++at;
                }
                value = html.substr(value_start, at - value_start);
            }
        }
        if (first_src) {
            tag.src = value;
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

struct ScriptElement {
    std::size_t attributes;            // just after "<script": where the attributes begin
    std::optional<std::string_view> src;
    std::string_view text;             // as written, up to the end tag or the document's end
};

// Visits every script element of the document in order. A scan for the few constructs that
// decide what is a script, not a full HTML parser. The legacy "<!--<script>" escape inside a
// script's own text is not followed; our pages don't use it.
template <class Visit>
void for_each_script(std::string_view html, Visit visit) {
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
            visit(ScriptElement{name_end, tag.src,
                                html.substr(tag.end, close == npos ? npos : close - tag.end)});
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
}

// The asset key a script's src leads to from the page `page_key`, as the browser resolves it
// and the asset scheme decodes it; nothing for a src that leaves the page's origin or does
// not parse. The browser strips blanks around a URL attribute first.
std::optional<std::string> asset_key_of(std::string_view src, std::string_view page_key) {
    while (!src.empty() && is_space(src.front())) {
        src.remove_prefix(1);
    }
    while (!src.empty() && is_space(src.back())) {
        src.remove_suffix(1);
    }
    if (src.empty()) {
        return std::nullopt;  // fetches nothing
    }
    const auto reference = boost::urls::parse_relative_ref(src);
    if (!reference || reference->has_authority()) {
        return std::nullopt;
    }
    // Any scheme and host will do as the base: the reference has neither of its own.
    boost::urls::url base("page://origin");
    base.set_path(page_key);
    boost::urls::url resolved;
    if (!boost::urls::resolve(base, *reference, resolved)) {
        return std::nullopt;
    }
    // Read back from the text: after dot segments were removed, Boost 1.81's resolved url
    // decodes its path to the old length, padded with blanks.
    const auto reparsed = boost::urls::parse_uri(resolved.buffer());
    if (!reparsed) {
        return std::nullopt;
    }
    return std::string(reparsed->path());
}

}  // namespace

std::string script_integrity(std::span<const std::uint8_t> bytes) {
    const Sha256 digest = sha256(bytes);
    return "sha256-" + base64(digest);
}

std::string script_hash_source(std::span<const std::uint8_t> bytes) {
    return "'" + script_integrity(bytes) + "'";
}

std::vector<std::string> inline_scripts(std::string_view html) {
    std::vector<std::string> scripts;
    for_each_script(html, [&](const ScriptElement& script) {
        if (!script.src && !script.text.empty()) {
            scripts.push_back(normalise_line_breaks(script.text));
        }
    });
    return scripts;
}

std::string with_script_integrity(std::string_view html, std::string_view page_key,
                                  const std::map<std::string, std::string, std::less<>>& integrity_by_key) {
    std::string out;
    std::size_t copied = 0;
    for_each_script(html, [&](const ScriptElement& script) {
        if (!script.src) {
            return;
        }
        const auto key = asset_key_of(*script.src, page_key);
        const auto found = key ? integrity_by_key.find(*key) : integrity_by_key.end();
        if (found == integrity_by_key.end()) {
            return;
        }
        out.append(html.substr(copied, script.attributes - copied));
        out.append(" integrity=\"").append(found->second).append("\"");
        copied = script.attributes;
    });
    out.append(html.substr(copied));
    return out;
}

}  // namespace mirelo::config
