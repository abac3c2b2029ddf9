#pragma once
// What the phones are told about this computer, and how much parallel work it takes.

#include <optional>
#include <string>

namespace mirelo::platform {

// The system's host name as the kernel holds it (any bytes); nothing when it is empty or
// cannot be read.
std::optional<std::string> host_name();

// Processors online, at least 1.
unsigned processor_count();

}  // namespace mirelo::platform
