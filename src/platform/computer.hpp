#pragma once
// What the phones are told about this computer, and how much parallel work it takes.

#include <string>

namespace mirelo::platform {

// "COMPUTERNAME" when it is set and non-empty (the Windows name, still honoured so that a
// user can choose what the phones show), otherwise the host name, and "这台电脑" only when
// neither gives a name.
std::string computer_name();

// Processors online, at least 1.
unsigned processor_count();

}  // namespace mirelo::platform
