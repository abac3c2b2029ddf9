#pragma once
// The content security policy's hash sources for the page's scripts. Used by the build-time
// generator that embeds ui/, and kept here so that the rules are tested with the rest of the
// configuration.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mirelo::config {

// "'sha256-" + standard base64 (with padding) of the SHA-256 of the bytes + "'": 53 characters.
std::string script_hash_source(std::span<const std::uint8_t> bytes);

// The text of every non-empty inline script element of an HTML document (a <script> element
// without a src attribute), in document order, exactly as the browser hashes it: line breaks
// are normalised to "\n" first, as the HTML parser does with its input. Scripts in
// comments and in elements whose content is not markup (style, textarea, title, xmp) are not
// scripts and are skipped; an unterminated script runs to the end of the document, as it does
// in the browser.
std::vector<std::string> inline_scripts(std::string_view html);

}  // namespace mirelo::config
