// This release: keep nothing else in this file (see release_version in context.hpp).

#include "config/context.hpp"

namespace mirelo::config {

std::string_view release_version() { return "0.3.0"; }

// Standard base64 of the whole minisign public-key file (comment line and key line) of the
// release key that signs updates.
std::string_view release_updater_key() {
    return "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IDE3MzlCREQzQzQxMUU1REMKUldUYzVSSEUwNzA1RitTRm1R"
           "aStUOUJiYTZNYSsvK0todEJWbVk0M1o5RVJSVTdOeWJYbHRqcUwK";
}

}  // namespace mirelo::config
