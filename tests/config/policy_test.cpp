/*
 * Tests two policy helpers. content_security_policy_for merges a page's sources from the asset set
 * into the script-src directive of a Context's policy. with_policy_element inserts a
 * Content-Security-Policy meta element into an HTML page, first in its head or at a fallback
 * point. Small fixed asset sets drive the merge cases, and the embedded page and generated context
 * show both helpers working on the real build output.
 */
#include "config/policy.hpp"

#include <array>
#include <string>

#include <gtest/gtest.h>

namespace mirelo::config {
namespace {

constexpr std::string_view built_in =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:";

// Two global digests and a page with one inline script of its own, one that repeats a
// global digest, and one with none.
constexpr std::array<std::string_view, 2> global_sources = {"'sha256-AAA='", "'sha256-BBB='"};
constexpr std::array<std::string_view, 1> page_sources = {"'sha256-PPP='"};
constexpr std::array<std::string_view, 2> repeating_sources = {"'sha256-BBB='", "'sha256-PPP='"};
const std::array<PageSources, 3> pages = {{
    {"/page.html", page_sources},
    {"/repeat.html", repeating_sources},
    {"/plain.html", {}},
}};
const AssetSet assets({}, global_sources, pages);
const AssetSet no_sources({}, {}, {});

// Sets only the policy text and asset pointer; the other Context fields keep their defaults.
Context context_with(std::string_view policy, const AssetSet* set) {
    Context context;
    context.content_security_policy = policy;
    context.assets = set;
    return context;
}

struct PolicyCase {
    std::string_view name;
    std::string_view policy;
    const AssetSet* assets;
    std::string_view page;
    std::string_view expected;
};

TEST(ContentSecurityPolicyFor, AddsThePageSourcesToScriptSrc) {
    // Sources go to the first directive named script-src, matched case-insensitively after
    // trimming. A source is skipped when the directive already holds it or an earlier entry added
    // it, so "/repeat.html" gains AAA, BBB, then PPP only once.
    const PolicyCase cases[] = {
        {"built-in policy, page with its own script", built_in, &assets, "/page.html",
         "default-src 'self'; script-src 'self' 'sha256-AAA=' 'sha256-BBB=' 'sha256-PPP='; "
         "style-src 'self' 'unsafe-inline'; img-src 'self' data:"},
        {"page without a list of its own gets the global sources", built_in, &assets, "/other.html",
         "default-src 'self'; script-src 'self' 'sha256-AAA=' 'sha256-BBB='; "
         "style-src 'self' 'unsafe-inline'; img-src 'self' data:"},
        {"a source listed twice appears once", built_in, &assets, "/repeat.html",
         "default-src 'self'; script-src 'self' 'sha256-AAA=' 'sha256-BBB=' 'sha256-PPP='; "
         "style-src 'self' 'unsafe-inline'; img-src 'self' data:"},
        {"a source the policy already names is not repeated",
         "script-src 'self' 'sha256-BBB='", &assets, "/plain.html",
         "script-src 'self' 'sha256-BBB=' 'sha256-AAA='"},
        {"no script-src: one is added", "default-src 'self'; img-src data:", &assets, "/plain.html",
         "default-src 'self'; img-src data:; script-src 'self' 'sha256-AAA=' 'sha256-BBB='"},
        {"empty policy", "", &assets, "/plain.html", "script-src 'self' 'sha256-AAA=' 'sha256-BBB='"},
        {"directive name in capitals, loose spacing", "  SCRIPT-SRC   'self' ;default-src 'none';;", &assets,
         "/plain.html", "SCRIPT-SRC   'self' 'sha256-AAA=' 'sha256-BBB='; default-src 'none'"},
        {"only the first script-src counts", "script-src 'none'; script-src 'self'", &assets, "/plain.html",
         "script-src 'none' 'sha256-AAA=' 'sha256-BBB='; script-src 'self'"},
        {"script-src-elem is another directive", "script-src-elem 'self'", &assets, "/plain.html",
         "script-src-elem 'self'; script-src 'self' 'sha256-AAA=' 'sha256-BBB='"},
        {"nothing to add leaves the policy as it is", built_in, &no_sources, "/index.html", built_in},
        {"nothing to add and no script-src adds none", "default-src 'none'", &no_sources, "/index.html",
         "default-src 'none'"},
        {"no asset set at all", built_in, nullptr, "/index.html", built_in},
    };
    // With no script-src, "script-src 'self'" plus the sources is appended at the end, but only
    // when there is something to add. Directives are rejoined with "; ", and empty ones such as a
    // trailing ";;" are dropped.
    for (const PolicyCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(content_security_policy_for(context_with(c.policy, c.assets), c.page), c.expected);
    }
}

TEST(ContentSecurityPolicyFor, GivesTheEmbeddedPageItsScriptDigest) {
    // The real context and embedded set must give index.html exactly one source, placed right
    // after 'self' in the built-in script-src.
    const auto context = generated_context(embedded_assets());
    ASSERT_TRUE(context.has_value()) << context.error();
    const auto sources = embedded_assets().csp_sources("/index.html");
    ASSERT_EQ(sources.size(), 1u);
    EXPECT_EQ(content_security_policy_for(*context, "/index.html"),
              "default-src 'self'; script-src 'self' " + std::string(sources.front()) +
                  "; style-src 'self' 'unsafe-inline'; img-src 'self' data:");
}

constexpr std::string_view element = R"(<meta http-equiv="Content-Security-Policy" content="P">)";

struct ElementCase {
    std::string_view name;
    std::string_view html;
    std::string_view expected;  // "@" marks where the element goes
};

// Replaces only the first '@', so each expected text carries a single marker.
std::string placed(std::string_view expected) {
    std::string out(expected);
    out.replace(out.find('@'), 1, element);
    return out;
}

TEST(WithPolicyElement, PutsTheElementFirstIntoTheHead) {
    // The element goes right after the first head start tag outside comments, found before any
    // element other than html; quoted values are read whole, so a '>' inside quotes does not end a
    // tag. Failing that it goes after the html start tag, then after a doctype, and otherwise at
    // the very start, yet after a byte-order mark.
    const ElementCase cases[] = {
        {"plain document", "<!DOCTYPE html><html><head><title>x</title></head></html>",
         "<!DOCTYPE html><html><head>@<title>x</title></head></html>"},
        {"letter case and attributes on head", "<html lang=\"zh-CN\">\n<HEAD profile=\"a\">\n<meta charset=\"utf-8\">",
         "<html lang=\"zh-CN\">\n<HEAD profile=\"a\">@\n<meta charset=\"utf-8\">"},
        {"a \">\" inside a quoted attribute value", "<head data-x=\"a>b\" data-y = 'c>d'><title>",
         "<head data-x=\"a>b\" data-y = 'c>d'>@<title>"},
        {"header is not head", "<html><body><header>x</header><head></head>",
         "<html>@<body><header>x</header><head></head>"},
        {"a head tag inside a comment does not count", "<!-- <head> --><html><head>",
         "<!-- <head> --><html><head>@"},
        {"no head: after the html start tag", "<!doctype html>\n<HTML class='a>b'><title>x</title>",
         "<!doctype html>\n<HTML class='a>b'>@<title>x</title>"},
        {"a head after another element is not the head", "<html><title>x</title><head>",
         "<html>@<title>x</title><head>"},
        {"neither head nor html: at the start", "<title>x</title><p>y", "@<title>x</title><p>y"},
        {"neither, but a doctype: after it", "<!DOCTYPE html>\n<title>x</title>", "<!DOCTYPE html>@\n<title>x</title>"},
        {"byte-order mark stays first", "\xEF\xBB\xBF<p>x", "\xEF\xBB\xBF@<p>x"},
        {"empty document", "", "@"},
        {"unterminated head tag", "<html><head lang=\"x", "<html>@<head lang=\"x"},
        {"a \"<\" that opens no tag", "<html>< <head>", "<html>< <head>@"},
        {"self-closing head", "<head/><title>", "<head/>@<title>"},
        {"end tags before head are stepped over", "<html></x><head>", "<html></x><head>@"},
    };
    for (const ElementCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(with_policy_element(c.html, "P"), placed(c.expected));
    }
}

TEST(WithPolicyElement, EscapesThePolicyForTheAttribute) {
    // Only &, <, > and the double quote are escaped, because the attribute is double-quoted;
    // single quotes and non-ASCII text pass through unchanged.
    EXPECT_EQ(with_policy_element("<head>", R"(a & b < c > d "e" 'f' 岚)"),
              R"(<head><meta http-equiv="Content-Security-Policy" content="a &amp; b &lt; c &gt; d &quot;e&quot; 'f' 岚">)");
}

TEST(WithPolicyElement, PlacesThePolicyIntoTheEmbeddedPage) {
    const auto bytes = embedded_assets().asset_bytes("/index.html");
    ASSERT_TRUE(bytes.has_value());
    const std::string html(bytes->begin(), bytes->end());
    const std::string served = with_policy_element(html, "default-src 'self'");
    const std::string meta = R"(<meta http-equiv="Content-Security-Policy" content="default-src 'self'">)";
    const std::size_t head = served.find("<head>");
    ASSERT_NE(head, std::string::npos);
    // head + 6 skips the six characters of "<head>", so the meta element must start right there;
    // the length check shows nothing else was added.
    EXPECT_EQ(served.substr(head + 6, meta.size()), meta);
    EXPECT_EQ(served.size(), html.size() + meta.size());
}

}  // namespace
}  // namespace mirelo::config
