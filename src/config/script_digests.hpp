#pragma once
// The content security policy's hash sources for the page's scripts. Used by the build-time
// generator that embeds ui/, and kept here so that the rules are tested with the rest of the
// configuration.

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mirelo::config {

// "sha256-" + standard base64 (with padding) of the SHA-256 of the bytes: the value of a script
// element's integrity attribute.
std::string script_integrity(std::span<const std::uint8_t> bytes);

// The same digest as a policy hash source: "'" + script_integrity + "'", 53 characters.
std::string script_hash_source(std::span<const std::uint8_t> bytes);

// The text of every non-empty inline script element of an HTML document (a <script> element
// without a src attribute), in document order, exactly as the browser hashes it: line breaks
// are normalised to "\n" first, as the HTML parser does with its input. Scripts in
// comments and in elements whose content is not markup (style, textarea, title, xmp) are not
// scripts and are skipped; an unterminated script runs to the end of the document, as it does
// in the browser.
std::vector<std::string> inline_scripts(std::string_view html);

// The document with an integrity attribute on every script element whose src names one of
// `integrity_by_key` (asset key -> script_integrity of its bytes). 'self' in the policy admits
// any script of our origin; the attribute makes the browser refuse one whose bytes are not
// the ones the build saw. The src is resolved against `page_key` ("/index.html") as a
// relative URL, and its path, percent escapes decoded, is the key; a src with a scheme or a
// host of its own, or naming a script without a digest, is left alone. The attribute is written first in
// the tag, since the browser keeps the first of repeated attributes.
std::string with_script_integrity(std::string_view html, std::string_view page_key,
                                  const std::map<std::string, std::string, std::less<>>& integrity_by_key);

}  // namespace mirelo::config
