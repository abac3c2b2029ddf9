#pragma once
// What an update package is, recognised by its first bytes, and how it is installed. The
// Windows kinds (NSIS installer, Windows Installer package, zip) are kept as data with the
// parameters their installers are started with and the texts of the Windows shell's start
// codes, so that they stay visible and tested; this platform installs a gzip tar of the
// installed tree.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace mirelo::update {

enum class PackageKind { nsis, msi, zip, tar_gz };

// "invalid updater binary format" for anything the first bytes do not name.
Result<PackageKind> package_kind(std::span<const std::uint8_t> package);

// The installer's parameters in the install mode "passive", items joined by single blanks.
// `arguments`: the program's own command-line arguments after its executable path.
// An item that is empty or holds a blank, a tab or a double quote is written so that the
// Windows command-line rules (CommandLineToArgvW, the C runtime) read it back whole: in double
// quotes, a double quote inside as \", the backslashes before a double quote doubled. The
// package path of msiexec is treated the same way. "LAUNCHAPPARGS=" is one item: each argument
// in double quotes with a double quote inside doubled, as a quoted property value wants it.
std::string nsis_parameters(std::span<const std::string> arguments);
std::string msi_parameters(std::string_view package_path, std::span<const std::string> arguments);
// The program that starts a Windows Installer package: "{SYSTEMROOT}\System32\msiexec.exe",
// or "msiexec.exe" without the variable.
std::string msiexec_path(const char* system_root);
// The failure text of a Windows shell start code (at most 32, or negative).
std::string shell_execute_error_text(long long code);

// Installs a gzip tar of the installed tree over `install_dir` (which must exist): the
// package's entries are the folder's content ("mirelo", "engine/..."), a single top folder
// being no different from any other. They are unpacked into a new sibling folder
// "{name}.new-XXXXXX", with their modes and modification times, and the two folders are then
// exchanged in one step (renameat2 RENAME_EXCHANGE), so that a failure at any point before
// leaves the installed tree as it was and removes the new folder. The old tree, left under the
// sibling name, is removed afterwards as far as possible. The new folder keeps the access of
// `install_dir` unless the package has an entry for its top ("."). Entries are held to the
// same checks as the engine's model archives (common/tar_entries.hpp): nothing is written
// outside the new folder. What earlier updates that were killed left beside the folder goes
// first (remove_update_leftovers). Errors: "invalid updater binary format" for a package whose first
// bytes are not gzip's, else the archive reader's or the system's text. Blocking.
// The new tree must hold the program (`executable_name`, a regular file its owner may run)
// before it is swapped in: "binary for the current target not found in the archive".
Result<> install_tar_package(std::span<const std::uint8_t> package, const std::filesystem::path& install_dir,
                             std::string_view executable_name);

// Removes what updates of `install_dir` that were killed left beside it: the folders named
// "{name}.new-" and six letters or digits, which only an update makes, when they are real
// folders of this user and no update still running holds them. Run by every update before it
// unpacks. Failures are ignored: a leftover that stays is tried again next time.
void remove_update_leftovers(const std::filesystem::path& install_dir);

}  // namespace mirelo::update
