#pragma once
// Whole-file reads and writes that replace a file in one step, so that a reader (or the
// next start after a crash) sees either the old content or the new, never a mixture.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "common/result.hpp"

namespace mirelo {

// The file's bytes, or the system's error code so that callers can tell a file that does not
// exist (std::errc::no_such_file_or_directory) from one that cannot be read.
std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path);

// The system's description of the error, e.g. "No such file or directory".
std::string error_text(std::error_code ec);
// The same for an errno value.
std::string errno_text(int error);

// Creates the target's parent folders, writes the bytes to temp_path (permissions `mode`
// from the moment the file exists), flushes it to the disk and renames it over `path`.
// A failure answers the failing step's system error text alone. Once the temporary file has
// been written, a failure leaves it behind and the target as it was. The temporary name is
// fixed, so callers that may write the same path at once must take turns.
Result<> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                           const std::filesystem::path& temp_path, std::filesystem::perms mode);

// The same through a temporary sibling of a name of its own, so that concurrent writers
// never mix their bytes (the last rename wins whole), with the given permissions (by default
// the owner's only: most of what the program writes is a key or a token). A failure removes
// the temporary file.
Result<> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                           std::filesystem::perms mode = std::filesystem::perms::owner_read |
                                                         std::filesystem::perms::owner_write);

// Writes the bytes straight into the file, creating or truncating it (no temporary file), and
// leaves it readable by its owner only, also when an older file was readable by others. For
// the files the description writes in place that still hold a secret. A failure answers the
// system's error text alone.
Result<> write_private_file_in_place(const std::filesystem::path& path, std::string_view bytes);

// The same for a file that holds nothing secret (a record, a marker): created readable by
// everyone the umask allows, an existing file's permissions kept.
Result<> write_file_in_place(const std::filesystem::path& path, std::string_view bytes);

// Creates the folder with its parents; a folder it makes is accessible to its owner only
// (0700), one that exists already is left as it is.
Result<> create_private_dir(const std::filesystem::path& path);

}  // namespace mirelo
