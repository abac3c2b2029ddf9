#pragma once
// The process environment.

#include <optional>
#include <string>

namespace mirelo::platform {

// The variable's value, empty when it is set to nothing; nothing when it is not set.
std::optional<std::string> env_var(const char* name);

}  // namespace mirelo::platform
