#include "common/tar_entries.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <ctime>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "common/files.hpp"

namespace mirelo {

namespace {

struct DiskWriter {
    archive* a = archive_write_disk_new();
    DiskWriter() = default;
    // Frees without the error check of close(): on a failure what was unpacked stays, and the
    // folders' times are still set where possible.
    ~DiskWriter() { archive_write_free(a); }
    DiskWriter(const DiskWriter&) = delete;
    DiskWriter& operator=(const DiskWriter&) = delete;
};

// The disk writer's last error with the system's text for its errno, which it keeps apart:
// its own text for a failed write is only "Write failed", whatever the cause.
std::string disk_error_text(archive* writer) {
    const char* text = archive_error_string(writer);
    const int error = archive_errno(writer);
    if (text == nullptr || *text == '\0' || error <= 0) {
        return archive_error_text(writer);
    }
    return std::string(text).append(": ").append(errno_text(error));
}

// libarchive closes every file it wrote without looking at the result, so a write that a
// file system turns down only later (a network file system, a quota) would pass unseen:
// flushing the file through a descriptor of our own reports it.
Result<> flush_unpacked_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return fail(errno_text(errno));
    }
    const int flushed = ::fsync(fd) == 0 ? 0 : errno;
    const int closed = ::close(fd) == 0 ? 0 : errno;
    if (flushed != 0 || closed != 0) {
        return fail(errno_text(flushed != 0 ? flushed : closed));
    }
    return {};
}

bool is_parent(std::string_view part) { return part == ".."; }
bool is_current(std::string_view part) { return part.empty() || part == "."; }

// Calls f(component) for every component between slashes (empty ones included).
template <class F>
void for_each_part(std::string_view path, F&& f) {
    size_t start = 0;
    for (;;) {
        const size_t slash = path.find('/', start);
        const std::string_view part =
            path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        f(part);
        if (slash == std::string_view::npos) {
            return;
        }
        start = slash + 1;
    }
}

}  // namespace

ReadArchive::ReadArchive() : a(archive_read_new()) {}

ReadArchive::~ReadArchive() { archive_read_free(a); }

std::string archive_error_text(archive* a) {
    // Some failures set only an errno.
    if (const char* text = archive_error_string(a); text != nullptr && *text != '\0') {
        return text;
    }
    if (const int error = archive_errno(a); error != 0) {
        return error_text(std::error_code(error, std::system_category()));
    }
    return "libarchive gave no reason";
}

// The path is not resolved, so a ".." after a link could climb anywhere.
bool is_contained_entry_path(std::string_view path) {
    if (path.empty() || path.front() == '/') {
        return false;
    }
    bool contained = true;
    for_each_part(path, [&](std::string_view part) { contained = contained && !is_parent(part); });
    return contained;
}

// Only leading ".." are allowed: the entry's folders are real folders (the disk writer refuses
// to write through a link), so climbing from them is what it looks like, whereas a ".." after
// a name could follow that name if it is itself a link ("s -> ." then "t -> s/.." leaves the
// destination although it reads as staying inside). The names after the leading ".." may pass
// through links the archive made, and each of those was held to the same rule.
bool is_contained_link(std::string_view entry_path, std::string_view target) {
    if (target.empty() || target.front() == '/') {
        return false;
    }
    long depth = -1;  // the entry's own name is not a folder to climb from
    for_each_part(entry_path, [&](std::string_view part) { depth += is_current(part) ? 0 : 1; });
    bool named = false;
    bool contained = true;
    for_each_part(target, [&](std::string_view part) {
        if (is_current(part)) {
            return;
        }
        if (is_parent(part)) {
            contained = contained && !named && --depth >= 0;
        } else {
            named = true;
        }
    });
    return contained;
}

EntryVerdict place_tar_entry(archive_entry* entry, const std::string& base, std::string& scratch) {
    const char* raw_path = archive_entry_pathname(entry);
    if (raw_path == nullptr || !is_contained_entry_path(raw_path)) {
        return EntryVerdict::skip;
    }
    // Nothing unpacked may run with its owner's rights for whoever starts it: an update run by
    // root would otherwise leave set-user-ID programs behind.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
    const std::string_view path = raw_path;
    if (const char* hardlink = archive_entry_hardlink(entry); hardlink != nullptr) {
        if (!is_contained_entry_path(hardlink)) {
            return EntryVerdict::skip;
        }
        scratch.assign(base).append(hardlink);
        // Only a regular file may gain a second name. A symbolic link would be checked against
        // the folder it was written in and then moved to another, where the same target climbs
        // elsewhere ("a/s -> .." is harmless, "s2 -> .." is not); a folder cannot be linked, and
        // a target that is not there is an entry skipped earlier. lstat, like link(), follows
        // the links among the folders, which were all held to the symbolic link rule.
        struct stat target {};
        if (::lstat(scratch.c_str(), &target) != 0 || !S_ISREG(target.st_mode)) {
            return EntryVerdict::skip;
        }
        archive_entry_copy_hardlink(entry, scratch.c_str());
    } else {
        switch (archive_entry_filetype(entry)) {
            case AE_IFREG:
            case AE_IFDIR:
                break;
            case AE_IFLNK: {
                const char* target = archive_entry_symlink(entry);
                if (target == nullptr || !is_contained_link(path, target)) {
                    return EntryVerdict::skip;
                }
                break;
            }
            default:
                // Device nodes, FIFOs and sockets belong to no model or program tree, and a
                // device node would open the device to whoever can read the folder.
                return EntryVerdict::skip;
        }
    }
    scratch.assign(base).append(path);
    archive_entry_copy_pathname(entry, scratch.c_str());
    return EntryVerdict::unpack;
}

Result<> unpack_tar_entries(archive* reader, const std::string& base, int disk_options) {
    DiskWriter out;
    // Entries are written by absolute path, so the disk writer's own refusal of absolute paths
    // cannot be used; place_tar_entry stands in for it.
    archive_write_disk_set_options(out.a, ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                              ARCHIVE_EXTRACT_SECURE_NODOTDOT | disk_options);

    // The disk writer restores the times of the folders it makes but leaves a folder that was
    // already there with the time its new content gave it.
    std::vector<std::pair<std::string, timespec>> folder_times;
    std::string scratch;
    archive_entry* entry = nullptr;
    for (;;) {
        const int r = archive_read_next_header(reader, &entry);
        if (r == ARCHIVE_EOF) {
            break;
        }
        if (r < ARCHIVE_WARN) {
            return fail(archive_error_text(reader));
        }
        if (place_tar_entry(entry, base, scratch) == EntryVerdict::skip) {
            continue;  // the reader skips the entry's data on the next header
        }
        // Anything short of ARCHIVE_OK from the disk writer fails the unpack: libarchive reports
        // a write the disk refused (a full disk) only as a warning, and left alone it would
        // then pad the file to its announced size with a hole.
        if (archive_write_header(out.a, entry) != ARCHIVE_OK) {
            return fail(disk_error_text(out.a));
        }
        if (archive_entry_filetype(entry) == AE_IFDIR && archive_entry_mtime_is_set(entry)) {
            folder_times.emplace_back(scratch, timespec{.tv_sec = archive_entry_mtime(entry),
                                                        .tv_nsec = archive_entry_mtime_nsec(entry)});
        }
        for (;;) {
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            const int data = archive_read_data_block(reader, &block, &size, &offset);
            if (data == ARCHIVE_EOF) {
                break;
            }
            if (data < ARCHIVE_WARN) {
                return fail(archive_error_text(reader));
            }
            if (archive_write_data_block(out.a, block, size, offset) != ARCHIVE_OK) {
                Result<> failed = fail(disk_error_text(out.a));
                // Removed before the writer, once freed, pads it out to look whole.
                ::unlink(scratch.c_str());
                return failed;
            }
        }
        if (archive_write_finish_entry(out.a) != ARCHIVE_OK) {
            return fail(disk_error_text(out.a));
        }
        if (archive_entry_filetype(entry) == AE_IFREG && archive_entry_hardlink(entry) == nullptr) {
            if (auto flushed = flush_unpacked_file(scratch); !flushed) {
                return flushed;
            }
        }
    }
    // Sets the folders' times, which writing their content has changed.
    if (archive_write_close(out.a) != ARCHIVE_OK) {
        return fail(disk_error_text(out.a));
    }
    for (const auto& [folder, time] : folder_times) {
        const std::array<timespec, 2> times = {timespec{.tv_sec = 0, .tv_nsec = UTIME_OMIT}, time};
        // A later entry may have replaced the folder; its time is then that entry's business.
        ::utimensat(AT_FDCWD, folder.c_str(), times.data(), AT_SYMLINK_NOFOLLOW);
    }
    return {};
}

}  // namespace mirelo
