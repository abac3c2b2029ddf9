#pragma once
// The content security policy a page of ours is served with. Qt's scheme handler cannot set
// response headers, so the policy travels inside the page itself as a meta element.

#include <string>
#include <string_view>

#include "config/context.hpp"

namespace mirelo::config {

// The built-in policy with the page's script sources (`csp_sources`) added to its
// "script-src" directive. A policy without that directive gets one ("script-src 'self' …")
// when there is anything to add. Directives come back trimmed and joined by "; "; a source
// the directive already holds is not repeated.
std::string content_security_policy_for(const Context& context, std::string_view page_key);

// The document with <meta http-equiv="Content-Security-Policy" content="…"> as the first
// child of its head: right after the <head> start tag (any letter case, attributes allowed);
// when the document has no head start tag, right after the <html> start tag; when it has
// neither, before everything but a leading byte-order mark and doctype, so that the page
// keeps its rendering mode. The policy is escaped for the attribute value.
std::string with_policy_element(std::string_view html, std::string_view policy);

}  // namespace mirelo::config
