#include "config/policy.hpp"

#include "config/html_text.hpp"

#include <algorithm>
#include <vector>

namespace mirelo::config {

namespace {

using html::equals_ignoring_case;
using html::is_ascii_letter;
using html::is_space;

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && equals_ignoring_case(text.substr(0, prefix.size()), prefix);
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && is_space(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_space(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

std::vector<std::string_view> split(std::string_view text, auto is_separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || is_separator(text[i])) {
            if (i > start) {
                parts.push_back(text.substr(start, i - start));
            }
            start = i + 1;
        }
    }
    return parts;
}

// Appends each source the directive does not hold yet, so that a digest listed both globally
// and for the page, or already written into the policy, appears once.
void add_sources(std::string& directive, std::vector<std::string_view> present,
                 const std::vector<std::string_view>& sources) {
    for (const std::string_view source : sources) {
        if (std::find(present.begin(), present.end(), source) == present.end()) {
            directive.append(" ").append(source);
            present.push_back(source);
        }
    }
}

std::string escaped_attribute(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (const char c : value) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c; break;
        }
    }
    return out;
}

constexpr std::size_t none = std::string_view::npos;

// Index just past the ">" of the start tag whose attributes begin at `from`. A ">" inside a
// quoted attribute value does not end the tag; an unquoted value cannot hold one.
std::size_t start_tag_end(std::string_view html, std::size_t from) {
    std::size_t i = from;
    while (i < html.size()) {
        const char c = html[i];
        if (c == '>') {
            return i + 1;
        }
        if (c == '=') {
            std::size_t j = i + 1;
            while (j < html.size() && is_space(html[j])) {
                ++j;
            }
            if (j < html.size() && (html[j] == '"' || html[j] == '\'')) {
                const std::size_t close = html.find(html[j], j + 1);
                if (close == none) {
                    return none;
                }
                i = close + 1;
                continue;
            }
            i = j;
            continue;
        }
        ++i;
    }
    return none;
}

// Where the policy element goes. The parser honours a head start tag only before any other
// element (bar html), so the first element other than html decides: head takes the element
// as its first child, anything else means the head is implied and the element goes where the
// parser will open it. Comments, the doctype and end tags are stepped over.
std::size_t insertion_point(std::string_view html) {
    std::size_t fallback = html.starts_with("\xEF\xBB\xBF") ? 3 : 0;
    bool element_seen = false;
    std::size_t pos = fallback;
    while (true) {
        const std::size_t open = html.find('<', pos);
        if (open == none) {
            return fallback;
        }
        const std::string_view rest = html.substr(open);
        if (rest.starts_with("<!--")) {
            const std::size_t close = html.find("-->", open + 4);
            if (close == none) {
                return fallback;
            }
            pos = close + 3;
        } else if (rest.starts_with("<!") || rest.starts_with("<?") || rest.starts_with("</")) {
            const std::size_t close = html.find('>', open + 2);
            if (close == none) {
                return fallback;
            }
            pos = close + 1;
            if (!element_seen && starts_with_ignoring_case(rest, "<!doctype")) {
                fallback = pos;
            }
        } else if (rest.size() > 1 && is_ascii_letter(rest[1])) {
            std::size_t name_end = open + 1;
            while (name_end < html.size() && !is_space(html[name_end]) && html[name_end] != '/' &&
                   html[name_end] != '>') {
                ++name_end;
            }
            const std::string_view name = html.substr(open + 1, name_end - open - 1);
            const std::size_t end = start_tag_end(html, name_end);
            if (end == none) {
                return fallback;
            }
            if (equals_ignoring_case(name, "head")) {
                return end;
            }
            if (!equals_ignoring_case(name, "html") || element_seen) {
                return fallback;
            }
            element_seen = true;
            fallback = end;
            pos = end;
        } else {
            pos = open + 1;  // a "<" that starts no tag is text
        }
    }
}

}  // namespace

std::string content_security_policy_for(const Context& context, std::string_view page_key) {
    const std::vector<std::string_view> sources =
        context.assets != nullptr ? context.assets->csp_sources(page_key) : std::vector<std::string_view>{};

    std::vector<std::string> directives;
    bool script_src_seen = false;
    for (const std::string_view part : split(context.content_security_policy, [](char c) { return c == ';'; })) {
        const std::string_view directive = trimmed(part);
        if (directive.empty()) {
            continue;
        }
        std::string text(directive);
        const std::vector<std::string_view> tokens = split(directive, is_space);
        // Only the first script-src counts: the browser ignores any later one.
        if (!script_src_seen && equals_ignoring_case(tokens.front(), "script-src")) {
            script_src_seen = true;
            add_sources(text, std::vector<std::string_view>(tokens.begin() + 1, tokens.end()), sources);
        }
        directives.push_back(std::move(text));
    }
    if (!script_src_seen && !sources.empty()) {
        std::string text = "script-src 'self'";
        add_sources(text, {"'self'"}, sources);
        directives.push_back(std::move(text));
    }

    std::string policy;
    for (const std::string& directive : directives) {
        if (!policy.empty()) {
            policy += "; ";
        }
        policy += directive;
    }
    return policy;
}

std::string with_policy_element(std::string_view html, std::string_view policy) {
    const std::size_t at = insertion_point(html);
    std::string out;
    out.reserve(html.size() + policy.size() + 64);
    out.append(html.substr(0, at));
    out.append(R"(<meta http-equiv="Content-Security-Policy" content=")");
    out.append(escaped_attribute(policy));
    out.append(R"(">)");
    out.append(html.substr(at));
    return out;
}

}  // namespace mirelo::config
