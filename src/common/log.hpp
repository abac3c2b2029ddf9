#pragma once
// The program's log file: one plain-text file per user, one line per message with the local
// time in front, at most one older generation. Logging never fails its caller: every error on
// the way is dropped, and with it the message.

#include <filesystem>
#include <string_view>

namespace mirelo {

class AppHandle;

// Appends "YYYY-MM-DD hh:mm:ss.mmm <message>\n" to "mirelo.log" in the folder (made with
// its parents when missing). A log above 5 MiB is first renamed to "mirelo.1.log". Controls in
// the message are escaped and a message past 4 KiB is cut with "…". The file stays open between
// lines, so that logging needs no new descriptor, yet it can be read, moved or deleted at any
// time: a line goes to whatever file the path names when it is written.
void append_log(const std::filesystem::path& folder, std::string_view message) noexcept;

// Into the shell's app log folder; nothing is written when the shell cannot name it.
void log_line(AppHandle& app, std::string_view message) noexcept;

// For the one moment without a shell: the same folder found from the environment alone.
void log_line_early(std::string_view message) noexcept;

}  // namespace mirelo
