#include "config/script_digests.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/encoding.hpp"

namespace mirelo::config {
namespace {

TEST(ScriptHashSource, MatchesTheBrowsersHashOfTheScriptText) {
    // The example of the CSP Level 3 recommendation for <script>alert('Hello, world.');</script>.
    EXPECT_EQ(script_hash_source(as_bytes("alert('Hello, world.');")),
              "'sha256-qznLcsROx4GACP2dm0UCKCzCG+HiZ1guq6ZZDob/Tng='");
    // SHA-256 of nothing, to show the padding and the length of every such source.
    const std::string empty = script_hash_source({});
    EXPECT_EQ(empty, "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
    EXPECT_EQ(empty.size(), 53u);
}

struct Case {
    std::string_view name;
    std::string_view html;
    std::vector<std::string> scripts;
};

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

}  // namespace
}  // namespace mirelo::config
