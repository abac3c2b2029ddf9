#include "platform/env.hpp"

#include <cstdlib>

namespace mirelo::platform {

std::optional<std::string> env_var(const char* name) {
    // The copy is taken at once: the pointer getenv gives is only good until the next change
    // of the environment.
    if (const char* value = std::getenv(name)) {
        return std::string(value);
    }
    return std::nullopt;
}

}  // namespace mirelo::platform
