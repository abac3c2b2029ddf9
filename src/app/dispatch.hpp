#pragma once
// The one door through which the page reaches the program: the nine commands by name, each
// with its arguments read from the page's object, run in place or as a task, and answered.

#include <string_view>

#include "common/app_handle.hpp"
#include "common/result.hpp"
#include "shell/web_view.hpp"

namespace mirelo::app {

// Handles one call; false, without answering, when the name is none of the nine (the shell
// then rejects it with "Command {} not found").
bool dispatch_page_command(AppHandle& app, shell::PageCall call);

// Reads a text argument of the page under exactly `key`, or the shell's argument error.
Result<std::string> page_text_argument(const nlohmann::json& args, std::string_view key, std::string_view command);

}  // namespace mirelo::app
