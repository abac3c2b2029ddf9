/*
 * Mounts a tmpfs of a chosen size on a folder for as long as a SmallDisk lives. A remount changes
 * the size in place, and the destructor detaches the mount lazily. The shared helper turns any
 * mount failure into a std::system_error that carries errno and the option string.
 */
#include "support/small_disk.hpp"

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

namespace mirelo::testing {

namespace {

void mount_tmpfs(const std::filesystem::path& folder, std::string_view size, unsigned long flags) {
    const std::string options = "size=" + std::string(size);
    if (::mount("tmpfs", folder.c_str(), "tmpfs", flags, options.c_str()) != 0) {
        throw std::system_error(errno, std::system_category(), "mount tmpfs " + options + " on " + folder.string());
    }
}

}  // namespace

bool SmallDisk::possible() { return ::geteuid() == 0; }

SmallDisk::SmallDisk(std::filesystem::path folder, std::string_view size) : folder_(std::move(folder)) {
    std::filesystem::create_directories(folder_);
    mount_tmpfs(folder_, size, 0);
}

SmallDisk::~SmallDisk() { ::umount2(folder_.c_str(), MNT_DETACH); }

// MS_REMOUNT changes the options of the existing mount, so files already written stay put while
// the size limit moves.
void SmallDisk::resize(std::string_view size) { mount_tmpfs(folder_, size, MS_REMOUNT); }

}  // namespace mirelo::testing
