#pragma once
// The path resolver's four folders, found the way the Linux desktop expects: per-user data
// under the XDG data home, resources beside the executable.

#include <filesystem>
#include <string_view>

#include "common/result.hpp"

namespace mirelo::platform {

// $XDG_DATA_HOME (only when set, non-empty and absolute, as the XDG base directory rules
// ask), otherwise $HOME/.local/share; joined with the identifier. Linux has one data home,
// so the roaming and the local folder of the Windows program are the same folder here.
Result<std::filesystem::path> app_data_dir(std::string_view identifier);
Result<std::filesystem::path> app_local_data_dir(std::string_view identifier);

// "logs" in the local app data folder.
Result<std::filesystem::path> app_log_dir(std::string_view identifier);

// The folder of the running executable.
Result<std::filesystem::path> resource_dir();

}  // namespace mirelo::platform
