#include "update/package.hpp"

#include <archive.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/files.hpp"
#include "common/tar_entries.hpp"
#include "platform/profile.hpp"

namespace mirelo::update {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view invalid_format = "invalid updater binary format";

namespace windows = platform::profile::windows_update;

bool starts_with(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> magic) {
    return bytes.size() >= magic.size() && std::equal(magic.begin(), magic.end(), bytes.begin());
}

// One command-line item as the started program's command-line parser (CommandLineToArgvW and
// the C runtime) reads it back: an item with a blank, a tab or a double quote, or an empty
// one, is put in double quotes; inside them a double quote is written as \" and the
// backslashes before a double quote (or before the closing one) are doubled, other
// backslashes staying as they are.
std::string windows_item(std::string_view item) {
    if (!item.empty() && item.find_first_of(" \t\"") == std::string_view::npos) {
        return std::string(item);
    }
    std::string quoted = "\"";
    size_t backslashes = 0;
    for (const char c : item) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            quoted.append(backslashes * 2 + 1, '\\');
        } else {
            quoted.append(backslashes, '\\');
        }
        backslashes = 0;
        quoted.push_back(c);
    }
    quoted.append(backslashes * 2, '\\');
    quoted.push_back('"');
    return quoted;
}

// A quoted value of a Windows Installer property, where a double quote is doubled.
std::string msi_property_item(std::string_view value) {
    std::string quoted = "\"";
    for (const char c : value) {
        quoted.push_back(c);
        if (c == '"') {
            quoted.push_back('"');
        }
    }
    quoted.push_back('"');
    return quoted;
}

// Unpacks the package into `folder` (which exists, reached without links).
Result<> unpack_package(std::span<const std::uint8_t> package, const fs::path& folder) {
    ReadArchive in;
    archive_read_support_filter_gzip(in.a);
    archive_read_support_format_tar(in.a);
    if (archive_read_open_memory(in.a, package.data(), package.size()) != ARCHIVE_OK) {
        return fail(archive_error_text(in.a));
    }
    std::string base = folder.native();
    base.push_back('/');
    // The modes of the package, whatever the umask: the program's executables must stay so,
    // and the tree must read the same for every user it was installed for.
    return unpack_tar_entries(in.a, base, ARCHIVE_EXTRACT_PERM);
}

}  // namespace

Result<PackageKind> package_kind(std::span<const std::uint8_t> package) {
    static constexpr std::array<std::uint8_t, 2> executable = {'M', 'Z'};
    static constexpr std::array<std::uint8_t, 8> windows_installer = {0xD0, 0xCF, 0x11, 0xE0,
                                                                      0xA1, 0xB1, 0x1A, 0xE1};
    // A local file header, the end record of an empty archive, a spanned archive's marker.
    static constexpr std::array<std::array<std::uint8_t, 4>, 3> zips = {
        {{'P', 'K', 0x03, 0x04}, {'P', 'K', 0x05, 0x06}, {'P', 'K', 0x07, 0x08}}};
    static constexpr std::array<std::uint8_t, 2> gzip = {0x1F, 0x8B};

    if (starts_with(package, executable)) {
        return PackageKind::nsis;
    }
    if (starts_with(package, windows_installer)) {
        return PackageKind::msi;
    }
    if (std::ranges::any_of(zips, [&](const auto& zip) { return starts_with(package, zip); })) {
        return PackageKind::zip;
    }
    if (starts_with(package, gzip)) {
        return PackageKind::tar_gz;
    }
    return fail(std::string(invalid_format));
}

std::string nsis_parameters(std::span<const std::string> arguments) {
    std::string parameters = fmt::format("{}", fmt::join(windows::nsis_flags, " "));
    for (const std::string& argument : arguments) {
        parameters.append(" ").append(windows_item(argument));
    }
    return parameters;
}

std::string msi_parameters(std::string_view package_path, std::span<const std::string> arguments) {
    std::string launch_arguments(windows::msi_launch_arguments);
    for (size_t i = 0; i < arguments.size(); ++i) {
        if (i > 0) {
            launch_arguments.push_back(' ');
        }
        launch_arguments.append(msi_property_item(arguments[i]));
    }
    return fmt::format("{} {} {} {} {}", windows::msi_install, windows_item(package_path), fmt::join(windows::msi_passive_flags, " "),
                       windows::msi_autolaunch, launch_arguments);
}

std::string msiexec_path(const char* system_root) {
    if (system_root == nullptr) {
        return std::string(windows::msiexec_alone);
    }
    return std::string(system_root).append(windows::msiexec_in_system_root);
}

std::string shell_execute_error_text(long long code) {
    for (const auto& [known, text] : windows::start_code_texts) {
        if (known == code) {
            return std::string(text);
        }
    }
    return fmt::format(fmt::runtime(windows::other_start_code), code);
}

namespace {

// mkdtemp's alphabet in the six places it fills.
bool is_update_folder_name(std::string_view name, std::string_view prefix) {
    if (!name.starts_with(prefix) || name.size() != prefix.size() + 6) {
        return false;
    }
    return std::ranges::all_of(name.substr(prefix.size()), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    });
}

// An exclusive lock on a folder for as long as the object lives; nothing when the folder
// cannot be opened.
class UpdateFolderLock {
public:
    explicit UpdateFolderLock(const std::string& folder)
        : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) {
        if (fd_ >= 0) {
            ::flock(fd_, LOCK_EX);
        }
    }
    ~UpdateFolderLock() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    UpdateFolderLock(const UpdateFolderLock&) = delete;
    UpdateFolderLock& operator=(const UpdateFolderLock&) = delete;

private:
    int fd_;
};

}  // namespace

void remove_update_leftovers(const fs::path& install_dir) {
    const std::string prefix = install_dir.filename().string() + ".new-";
    std::error_code ec;
    for (fs::directory_iterator it(install_dir.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!is_update_folder_name(name, prefix)) {
            continue;
        }
        // Only a real folder of this user's, never one reached through a link, and only when
        // no update that is still running holds it.
        const int fd = ::open(it->path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        struct stat info {};
        const bool ours = ::fstat(fd, &info) == 0 && info.st_uid == ::geteuid();
        if (ours && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            std::error_code ignored;
            fs::remove_all(it->path(), ignored);
        }
        ::close(fd);
    }
}

Result<> install_tar_package(std::span<const std::uint8_t> package, const fs::path& install_dir,
                             std::string_view executable_name) {
    if (const auto kind = package_kind(package); !kind || *kind != PackageKind::tar_gz) {
        return fail(std::string(invalid_format));
    }
    std::error_code ec;
    const fs::path target = fs::absolute(install_dir, ec).lexically_normal();
    if (ec) {
        return fail(error_text(ec));
    }
    // "dir/" names the folder itself; its parent is the one above it.
    const fs::path named = target.has_filename() ? target : target.parent_path();
    struct stat old_tree {};
    if (::stat(named.c_str(), &old_tree) != 0) {
        return fail(errno_text(errno));
    }
    // The disk writer refuses to write through a link, so the new folder is named without any;
    // it is a sibling so that the swap is one rename within one file system.
    const fs::path parent = fs::canonical(named.parent_path(), ec);
    if (ec) {
        return fail(error_text(ec));
    }
    // An update killed while it unpacked (or while it removed the old tree) left its folder;
    // nothing else would ever remove it.
    remove_update_leftovers(parent / named.filename());
    std::string fresh = (parent / named.filename()).native() + ".new-XXXXXX";
    if (::mkdtemp(fresh.data()) == nullptr) {
        return fail(errno_text(errno));
    }
    // Held until this update is over, so that a cleanup running meanwhile (another program's
    // update of the same tree) tells this folder from a leftover.
    const UpdateFolderLock held(fresh);
    const auto discard = [&] { fs::remove_all(fresh, ec); };
    // mkdtemp makes the folder private; the installed tree keeps the access it had, unless
    // the package names its own top folder (an entry ".").
    if (::chmod(fresh.c_str(), old_tree.st_mode & 07777) != 0) {
        const int error = errno;
        discard();
        return fail(errno_text(error));
    }
    if (auto unpacked = unpack_package(package, fresh); !unpacked) {
        discard();
        return unpacked;
    }
    // A signed package that lacks the program would, once swapped in, leave nothing to start
    // again: the old tree stays.
    struct stat program {};
    const std::string program_path = fresh + "/" + std::string(executable_name);
    if (::lstat(program_path.c_str(), &program) != 0 || !S_ISREG(program.st_mode) || (program.st_mode & S_IXUSR) == 0) {
        discard();
        return fail("binary for the current target not found in the archive");
    }
    if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, named.c_str(), RENAME_EXCHANGE) != 0) {
        const int error = errno;
        discard();
        return fail(errno_text(error));
    }
    // The old tree now has the new folder's name. A program still running from it keeps its
    // open files; what cannot be removed is left for the user rather than failing an update
    // that is already in place.
    discard();
    return {};
}

}  // namespace mirelo::update
