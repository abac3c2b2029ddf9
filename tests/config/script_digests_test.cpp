/*
 * Checks three helpers that turn a page's script text into what a browser compares against. The
 * first test checks the digest strings for one inline script's text. The second checks which
 * script bodies are taken from an HTML text. The third checks that the page is rewritten so that
 * each script loaded from the site's own files carries an integrity attribute. Each table test
 * runs its cases under SCOPED_TRACE, so a failure names its case and the remaining cases still
 * run.
 */
#include "config/script_digests.hpp"

#include <map>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/encoding.hpp"

namespace mirelo::config {
namespace {

// script_hash_source wraps the digest as a quoted CSP source, and script_integrity gives the same
// text without the quotes.
TEST(ScriptHashSource, MatchesTheBrowsersHashOfTheScriptText) {
    // The example of the CSP Level 3 recommendation for <script>alert('Hello, world.');</script>.
    EXPECT_EQ(script_hash_source(as_bytes("alert('Hello, world.');")),
              "'sha256-qznLcsROx4GACP2dm0UCKCzCG+HiZ1guq6ZZDob/Tng='");
    // SHA-256 of nothing, to show the padding and the length of every such source.
    const std::string empty = script_hash_source({});
    // The empty input gives the same shape as any other input, since the digest always has 32
    // bytes.
    EXPECT_EQ(empty, "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
    // 8 characters for "'sha256-", 44 base64 characters for the 32 digest bytes (32 mod 3 is 2, so
    // one '=' pads the end), and 1 for the closing quote make 53.
    EXPECT_EQ(empty.size(), 53u);
    // The integrity attribute carries the same digest without the quotes.
    EXPECT_EQ(script_integrity(as_bytes("alert('Hello, world.');")),
              "sha256-qznLcsROx4GACP2dm0UCKCzCG+HiZ1guq6ZZDob/Tng=");
}

// One table row: name labels the trace, html is the input, and scripts lists the expected bodies
// in document order, with an empty list meaning none.
struct Case {
    std::string_view name;
    std::string_view html;
    std::vector<std::string> scripts;
};

// The rows fix these rules. A src attribute in any case, with or without a value, makes the script
// external, so it yields nothing. A body is kept byte for byte except that CR and CRLF become LF,
// and an empty body is dropped. Only "</script" followed by a blank or '>' ends a script, and an
// unclosed one runs to the end of the input. Text inside comments, style, title, textarea,
// noscript, after plaintext or in an attribute value never counts.
TEST(InlineScripts, FindsExactlyTheScriptsTheBrowserWouldRun) {
    const Case cases[] = {
        {"no scripts", "<!DOCTYPE html><html><body><p>hi</p></body></html>", {}},
        {"external script", R"(<script src="main.js" defer></script>)", {}},
        {"external, unquoted src", "<script src=main.js></script>", {}},
        {"external, src without value", "<script src>x()</script>", {}},
        {"external, src in capitals", "<script SRC='a.js'>x()</script>", {}},
        {"inline", "<script>run();</script>", {"run();"}},
        {"inline keeps blanks and lines", "<script>\n  run();\n</script>", {"\n  run();\n"}},
        {"line breaks as the parser sees them", "<script>a\r\nb\rc\n</script>", {"a\nb\nc\n"}},
        {"inline, only a blank", "<script> </script>", {" "}},
        {"empty inline", "<script></script><script type=module></script>", {}},
        {"tag names in any case", "<SCRIPT type=\"module\">a</ScRiPt >", {"a"}},
        {"end tag with blank", "<script>a</script\n>", {"a"}},
        {"attribute that only ends in src", "<script data-src=\"x.js\">b</script>", {"b"}},
        {"src inside a quoted value", "<script title='src=x.js'>c</script>", {"c"}},
        {"\">\" inside a quoted value", "<script title=\"a>b\">d</script>", {"d"}},
        {"self-closing slash is no end", "<script/>e</script>", {"e"}},
        {"\"</scrip\" is text", "<script>s = '</scrip' + 't>';</script>", {"s = '</scrip' + 't>';"}},
        {"\"</scripts\" is text", "<script>a</scripts>b</script>", {"a</scripts>b"}},
        {"several in order",
         "<head><script>one</script><script src=x.js></script></head><body><script>two</script>",
         {"one", "two"}},
        {"same text twice", "<script>x</script><script>x</script>", {"x", "x"}},
        {"other tags starting with script", "<scripted>no</scripted><scriptx>no</scriptx>", {}},
        {"commented out", "<!-- <script>no()</script> --><script>yes()</script>", {"yes()"}},
        {"empty comments", "<!--><script>a</script><!---><script>b</script>", {"a", "b"}},
        {"unclosed comment", "<!-- <script>no()</script>", {}},
        {"inside style", "<style>/* <script>no()</script> */</style><script>yes</script>", {"yes"}},
        {"inside title", "<title><script>no</script></title>", {}},
        {"inside textarea", "<TEXTAREA><script>no</script></textarea >", {}},
        {"inside noscript", "<noscript><script>no</script></noscript>", {}},
        {"after plaintext", "<plaintext><script>no</script>", {}},
        {"runs to the end when unclosed", "<script>tail()", {"tail()"}},
        {"tag cut off", "<script src=\"x.js\"", {}},
        {"lone angle brackets", "a < b > c <3 <", {}},
        {"script in an attribute value", "<div title=\"<script>no</script>\"></div>", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(inline_scripts(c.html), c.scripts);
    }
}

// One rewrite row: page is the path of the page the html comes from, and relative src values
// resolve against it. In expected, the marks are expanded by the loop below.
struct IntegrityCase {
    std::string_view name;
    std::string_view page;
    std::string_view html;
    std::string_view expected;  // "{M}" stands for ` integrity="sha256-M"`, "{X}" for the "/sub/x.js" one
};

// A script gets ` integrity="…"` right after its tag name when its src resolves to a same-origin
// path found in the digests. Resolving trims surrounding blanks, resolves dot segments, decodes
// percent escapes and drops the query and fragment. Only the first src counts. The new attribute
// goes ahead of any hand-written integrity. Every other byte of the page is left as it was.
TEST(WithScriptIntegrity, PinsTheScriptsOfOurOwnThatThePageLoads) {
    // The keys are absolute paths. std::less<> lets the lookup take a string_view without building
    // a std::string.
    const std::map<std::string, std::string, std::less<>> digests = {
        {"/main.js", "sha256-M"},
        {"/sub/x.js", "sha256-X"},
    };
    const IntegrityCase cases[] = {
        {"relative", "/index.html", R"(<script src="main.js"></script>)", R"(<script{M} src="main.js"></script>)"},
        {"absolute path", "/index.html", "<script src=/main.js defer></script>", "<script{M} src=/main.js defer></script>"},
        {"dot segments", "/index.html", "<script src='./a/../main.js'></script>", "<script{M} src='./a/../main.js'></script>"},
        {"query and fragment are not part of the file", "/index.html", R"(<script src="main.js?v=2#top">)",
         R"(<script{M} src="main.js?v=2#top">)"},
        {"blanks around the address", "/index.html", "<script src=\" main.js\n\">", "<script{M} src=\" main.js\n\">"},
        {"percent escapes as the scheme decodes them", "/index.html", R"(<script src="m%61in.js">)",
         R"(<script{M} src="m%61in.js">)"},
        {"tag name in any case", "/index.html", R"(<SCRIPT SRC="main.js"></SCRIPT>)", R"(<SCRIPT{M} SRC="main.js"></SCRIPT>)"},
        {"first of repeated src counts", "/index.html", R"(<script src="main.js" src="y.js">)",
         R"(<script{M} src="main.js" src="y.js">)"},
        {"ours goes before a hand-written one", "/index.html", R"(<script integrity="sha256-old" src="main.js">)",
         R"(<script{M} integrity="sha256-old" src="main.js">)"},
        {"from a page in a folder", "/sub/page.html", R"(<script src="x.js"></script><script src="../main.js"></script>)",
         R"(<script{X} src="x.js"></script><script{M} src="../main.js"></script>)"},
        {"a folder's name alone is no file", "/sub/page.html", R"(<script src="main.js"></script>)",
         R"(<script src="main.js"></script>)"},
        {"several in order", "/index.html", "<script src=main.js></script><p>x</p><script src=sub/x.js></script>",
         "<script{M} src=main.js></script><p>x</p><script{X} src=sub/x.js></script>"},
        {"no digest for the file", "/index.html", R"(<script src="other.js"></script>)", R"(<script src="other.js"></script>)"},
        {"another origin", "/index.html", R"(<script src="https://cdn.example/main.js"></script>)",
         R"(<script src="https://cdn.example/main.js"></script>)"},
        {"another host, same path", "/index.html", R"(<script src="//cdn.example/main.js"></script>)",
         R"(<script src="//cdn.example/main.js"></script>)"},
        {"a file beside the script's name", "/index.html", R"(<script src="main.js/"></script>)",
         R"(<script src="main.js/"></script>)"},
        {"empty src", "/index.html", R"(<script src=""></script><script src></script>)",
         R"(<script src=""></script><script src></script>)"},
        {"inline script", "/index.html", "<script>load('main.js')</script>", "<script>load('main.js')</script>"},
        {"commented out", "/index.html", R"(<!-- <script src="main.js"></script> -->)",
         R"(<!-- <script src="main.js"></script> -->)"},
        {"other elements with src", "/index.html", R"(<img src="main.js"><iframe src="main.js"></iframe>)",
         R"(<img src="main.js"><iframe src="main.js"></iframe>)"},
        {"inside a text element", "/index.html", R"(<textarea><script src="main.js"></script></textarea>)",
         R"(<textarea><script src="main.js"></script></textarea>)"},
    };
    // For example, "a folder's name alone is no file" resolves main.js from /sub/page.html to
    // /sub/main.js, which has no digest, so that row expects no change.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string expected(c.expected);
        // Each mark is replaced wherever it occurs. The search starts from the beginning every
        // time, which ends because no replacement text contains a mark.
        for (const auto& [mark, value] : {std::pair{"{M}", "sha256-M"}, std::pair{"{X}", "sha256-X"}}) {
            for (auto at = expected.find(mark); at != std::string::npos; at = expected.find(mark)) {
                // 3 is the length of "{M}" and "{X}". For example, `<script{M} src=x>` becomes
                // `<script integrity="sha256-M" src=x>`.
                expected.replace(at, 3, std::string(" integrity=\"") + value + "\"");
            }
        }
        EXPECT_EQ(with_script_integrity(c.html, c.page, digests), expected);
    }
}

}  // namespace
}  // namespace mirelo::config
