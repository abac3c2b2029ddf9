/*
 * Marks descriptors close-on-exec by walking /proc/self/fd. It either marks every descriptor from
 * a floor up, or only those that appeared without the flag since an earlier snapshot. A snapshot
 * pairs each descriptor number with the device and inode of its open file, so a number that was
 * closed and reused for another file compares unequal and is marked.
 */
#include "platform/descriptors.hpp"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mirelo::platform {

namespace {

// A failed query, such as on a descriptor closed in the meantime, counts as having the flag, so it
// is neither listed nor stat-ed.
bool lacks_close_on_exec(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    return flags >= 0 && (flags & FD_CLOEXEC) == 0;
}

void set_close_on_exec(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) {
        ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

// Calls fn with every open descriptor of this process but the one the listing itself uses.
template <class F>
void for_each_descriptor(F fn) {
    DIR* dir = ::opendir("/proc/self/fd");  // opened close-on-exec by the C library
    if (dir == nullptr) {
        return;
    }
    const int own = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name(entry->d_name);
        int fd = -1;
        // The "." and ".." entries fail the parse, so they are skipped with no special case.
        const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), fd);
        if (error == std::errc() && end == name.data() + name.size() && fd != own) {
            fn(fd);
        }
    }
    ::closedir(dir);
}

}  // namespace

void mark_all_close_on_exec(int first) {
    // An upper bound of ~0U reaches every descriptor number from `first` up, whatever the highest
    // open one is.
    if (::close_range(static_cast<unsigned>(first), ~0U, CLOSE_RANGE_CLOEXEC) == 0) {
        return;
    }
    // Kernels before 5.11 know no such flag: one descriptor at a time.
    for_each_descriptor([first](int fd) {
        if (fd >= first) {
            set_close_on_exec(fd);
        }
    });
}

std::vector<InheritableDescriptor> inheritable_descriptors() {
    std::vector<InheritableDescriptor> found;
    for_each_descriptor([&found](int fd) {
        struct stat info {};
        if (lacks_close_on_exec(fd) && ::fstat(fd, &info) == 0) {
            found.push_back({fd, info.st_dev, info.st_ino});
        }
    });
    return found;
}

void mark_close_on_exec_since(const std::vector<InheritableDescriptor>& before) {
    for (const InheritableDescriptor& now : inheritable_descriptors()) {
        // Equality compares number, device and inode, so descriptor 5 reopened on another file
        // counts as new here.
        if (std::ranges::find(before, now) == before.end()) {
            set_close_on_exec(now.fd);
        }
    }
}

}  // namespace mirelo::platform
