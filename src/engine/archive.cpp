#include "engine/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/files.hpp"
#include "platform/profile.hpp"

namespace mirelo::engine {

namespace fs = std::filesystem;

namespace {

// Closes the descriptor on every way out. libarchive reads from a descriptor we opened
// ourselves, so that a missing or unreadable archive gives the system's own text.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { close(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    // Closes now, so that an error of the close itself (a delayed write error) can be seen.
    int close() { return fd_ >= 0 ? ::close(std::exchange(fd_, -1)) : 0; }

private:
    int fd_;
};

struct ReadArchive {
    archive* a = archive_read_new();
    ReadArchive() = default;
    ~ReadArchive() { archive_read_free(a); }
    ReadArchive(const ReadArchive&) = delete;
    ReadArchive& operator=(const ReadArchive&) = delete;
};

struct DiskWriter {
    archive* a = archive_write_disk_new();
    DiskWriter() = default;
    // Frees without the error check of close(): on a failure what was unpacked stays, and the
    // folders' times are still set where possible.
    ~DiskWriter() { archive_write_free(a); }
    DiskWriter(const DiskWriter&) = delete;
    DiskWriter& operator=(const DiskWriter&) = delete;
};

std::string errno_text(int error) { return error_text(std::error_code(error, std::system_category())); }

// libarchive's description of its last error; some failures set only an errno.
std::string archive_text(archive* a) {
    if (const char* text = archive_error_string(a); text != nullptr && *text != '\0') {
        return text;
    }
    if (const int error = archive_errno(a); error != 0) {
        return errno_text(error);
    }
    return "libarchive gave no reason";
}

constexpr int read_block_size = 8192;

// ---- extract_uv ---------------------------------------------------------------------------

// Writes the entry's data (as blocks at offsets, so a sparse entry keeps its holes) to fd.
// Answers the reader's or the system's text.
Result<> copy_entry_data(archive* in, int fd, la_int64_t declared_size) {
    std::int64_t end = 0;
    for (;;) {
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        const int r = archive_read_data_block(in, &block, &size, &offset);
        if (r == ARCHIVE_EOF) {
            break;
        }
        if (r < ARCHIVE_WARN) {
            return fail(archive_text(in));
        }
        const auto* bytes = static_cast<const char*>(block);
        while (size > 0) {
            const ssize_t written = ::pwrite(fd, bytes, size, offset);
            if (written < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return fail(errno_text(errno));
            }
            bytes += written;
            size -= static_cast<size_t>(written);
            offset += written;
        }
        end = std::max<std::int64_t>(end, offset);
    }
    // A hole at the end has no block of its own.
    if (declared_size > end && ::ftruncate(fd, declared_size) != 0) {
        return fail(errno_text(errno));
    }
    return {};
}

// ---- unpack_model_archive -----------------------------------------------------------------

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

// An entry path that stays below the destination: relative, with no ".." anywhere (the
// path is not resolved, so a ".." after a link could climb anywhere).
bool is_contained_path(std::string_view path) {
    if (path.empty() || path.front() == '/') {
        return false;
    }
    bool contained = true;
    for_each_part(path, [&](std::string_view part) { contained = contained && !is_parent(part); });
    return contained;
}

// A symbolic link's target, read against the folder of the entry, stays below the
// destination. Only leading ".." are allowed: the entry's folders are real folders (the disk
// writer refuses to write through a link), so climbing from them is what it looks like,
// whereas a ".." after a name could follow that name if it is itself a link ("s -> ." then
// "t -> s/.." leaves the destination although it reads as staying inside). The names after
// the leading ".." may pass through links the archive made, and each of those was held to
// the same rule.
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

enum class Verdict { unpack, skip };

// Checks the entry and rewrites its path (and a hard link's target) below `base`, which
// ends in "/". `scratch` is reused from entry to entry.
Verdict place_entry(archive_entry* entry, const std::string& base, std::string& scratch) {
    const char* raw_path = archive_entry_pathname(entry);
    if (raw_path == nullptr || !is_contained_path(raw_path)) {
        return Verdict::skip;
    }
    const std::string_view path = raw_path;
    if (const char* hardlink = archive_entry_hardlink(entry); hardlink != nullptr) {
        if (!is_contained_path(hardlink)) {
            return Verdict::skip;
        }
        scratch.assign(base).append(hardlink);
        // Only a regular file may gain a second name. A symbolic link would be checked against
        // the folder it was written in and then moved to another, where the same target climbs
        // elsewhere ("a/s -> .." is harmless, "s2 -> .." is not); a folder cannot be linked, and
        // a target that is not there is an entry skipped earlier. lstat, like link(), follows
        // the links among the folders, which were all held to the symbolic link rule.
        struct stat target {};
        if (::lstat(scratch.c_str(), &target) != 0 || !S_ISREG(target.st_mode)) {
            return Verdict::skip;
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
                    return Verdict::skip;
                }
                break;
            }
            default:
                // Device nodes, FIFOs and sockets have no place in a model, and a device node
                // would open the device to whoever can read the models folder.
                return Verdict::skip;
        }
    }
    scratch.assign(base).append(path);
    archive_entry_copy_pathname(entry, scratch.c_str());
    return Verdict::unpack;
}

Result<> fail_unpack(std::string_view cause) { return fail(caused("解模型失败（磁盘满了？）", cause)); }

}  // namespace

Result<> extract_uv(const fs::path& archive_path, const fs::path& dest) {
    Fd fd(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.ok()) {
        return fail(errno_text(errno));
    }
    ReadArchive in;
    // The Windows release is a zip; keeping it readable costs nothing.
    archive_read_support_filter_gzip(in.a);
    archive_read_support_format_tar(in.a);
    archive_read_support_format_zip(in.a);
    if (archive_read_open_fd(in.a, fd.get(), 65536) != ARCHIVE_OK) {
        return fail(caused("uv 压缩包坏了", archive_text(in.a)));
    }

    const std::string_view wanted = platform::profile::current.uv_archive_entry;
    archive_entry* entry = nullptr;
    for (;;) {
        const int r = archive_read_next_header(in.a, &entry);
        if (r == ARCHIVE_EOF) {
            return fail(caused("uv 压缩包里没有 uv.exe", fmt::format("file not found in archive: {}", wanted)));
        }
        if (r < ARCHIVE_WARN) {
            return fail(caused("uv 压缩包坏了", archive_text(in.a)));
        }
        const char* name = archive_entry_pathname(entry);
        // A link or folder of that name has no executable to give.
        if (name != nullptr && name == wanted && archive_entry_filetype(entry) == AE_IFREG) {
            break;
        }
    }

    if (dest.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(dest.parent_path(), ec);
        if (ec) {
            return fail(error_text(ec));
        }
    }
    // Written under a temporary name and renamed once complete: a run cut short must not leave
    // a partial "uv" that the next run takes as installed. The name is new (O_EXCL), so a link
    // planted in the folder is not followed and two runs do not write into one file; the data
    // reaches the disk before the rename, or a power cut could leave an empty "uv" behind it.
    std::string temp = dest.native() + ".XXXXXX";
    Fd out(::mkostemp(temp.data(), O_CLOEXEC));
    if (!out.ok()) {
        return fail(errno_text(errno));
    }
    Result<> copied;
    // mkostemp creates the file readable by its owner only.
    if (::fchmod(out.get(), 0755) != 0) {
        copied = fail(errno_text(errno));
    }
    if (copied) {
        copied = copy_entry_data(in.a, out.get(), archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0);
    }
    if (copied && ::fsync(out.get()) != 0) {
        copied = fail(errno_text(errno));
    }
    if (out.close() != 0 && copied) {
        copied = fail(errno_text(errno));
    }
    if (copied && ::rename(temp.c_str(), dest.c_str()) != 0) {
        copied = fail(errno_text(errno));
    }
    if (!copied) {
        ::unlink(temp.c_str());
        return fail(caused("解 uv 失败", copied.error()));
    }
    return {};
}

Result<> unpack_model_archive(const fs::path& archive_path, const fs::path& models) {
    Fd fd(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.ok()) {
        return fail(errno_text(errno));
    }

    // Entries are written by absolute path, so the disk writer's own refusal of absolute paths
    // cannot be used; the checks in place_entry stand in for it. Its refusal to write through
    // a link would also catch a link among the destination's own folders (a home folder
    // reached through a link, say), hence the destination without links.
    std::error_code ec;
    fs::create_directories(models, ec);
    fs::path real_models = ec ? fs::path() : fs::canonical(models, ec);
    if (ec) {
        return fail_unpack(error_text(ec));
    }
    std::string base = real_models.native();
    if (!base.ends_with('/')) {
        base.push_back('/');
    }

    ReadArchive in;
    archive_read_support_filter_bzip2(in.a);
    archive_read_support_format_tar(in.a);
    if (archive_read_open_fd(in.a, fd.get(), read_block_size) != ARCHIVE_OK) {
        return fail_unpack(archive_text(in.a));
    }
    DiskWriter out;
    archive_write_disk_set_options(
        out.a, ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);

    // The disk writer restores the times of the folders it makes but leaves a folder that was
    // already there (a model unpacked before) with the time its new content gave it.
    std::vector<std::pair<std::string, timespec>> folder_times;
    std::string scratch;
    archive_entry* entry = nullptr;
    for (;;) {
        const int r = archive_read_next_header(in.a, &entry);
        if (r == ARCHIVE_EOF) {
            break;
        }
        if (r < ARCHIVE_WARN) {
            return fail_unpack(archive_text(in.a));
        }
        if (place_entry(entry, base, scratch) == Verdict::skip) {
            continue;  // the reader skips the entry's data on the next header
        }
        if (archive_write_header(out.a, entry) < ARCHIVE_WARN) {
            return fail_unpack(archive_text(out.a));
        }
        if (archive_entry_filetype(entry) == AE_IFDIR && archive_entry_mtime_is_set(entry)) {
            folder_times.emplace_back(scratch, timespec{.tv_sec = archive_entry_mtime(entry),
                                                        .tv_nsec = archive_entry_mtime_nsec(entry)});
        }
        for (;;) {
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            const int data = archive_read_data_block(in.a, &block, &size, &offset);
            if (data == ARCHIVE_EOF) {
                break;
            }
            if (data < ARCHIVE_WARN) {
                return fail_unpack(archive_text(in.a));
            }
            if (archive_write_data_block(out.a, block, size, offset) < ARCHIVE_WARN) {
                return fail_unpack(archive_text(out.a));
            }
        }
        if (archive_write_finish_entry(out.a) < ARCHIVE_WARN) {
            return fail_unpack(archive_text(out.a));
        }
    }
    // Sets the folders' times, which writing their content has changed.
    if (archive_write_close(out.a) < ARCHIVE_WARN) {
        return fail_unpack(archive_text(out.a));
    }
    for (const auto& [folder, time] : folder_times) {
        const std::array<timespec, 2> times = {timespec{.tv_sec = 0, .tv_nsec = UTIME_OMIT}, time};
        // A later entry may have replaced the folder; its time is then that entry's business.
        ::utimensat(AT_FDCWD, folder.c_str(), times.data(), AT_SYMLINK_NOFOLLOW);
    }
    return {};
}

}  // namespace mirelo::engine
