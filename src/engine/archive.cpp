#include "engine/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/tar_entries.hpp"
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
            return fail(archive_error_text(in));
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
        return fail(caused("uv 压缩包坏了", archive_error_text(in.a)));
    }

    const std::string_view wanted = platform::profile::current.uv_archive_entry;
    archive_entry* entry = nullptr;
    for (;;) {
        const int r = archive_read_next_header(in.a, &entry);
        if (r == ARCHIVE_EOF) {
            return fail(caused("uv 压缩包里没有 uv.exe", fmt::format("file not found in archive: {}", wanted)));
        }
        if (r < ARCHIVE_WARN) {
            return fail(caused("uv 压缩包坏了", archive_error_text(in.a)));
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
    // cannot be used; the checks in place_tar_entry stand in for it. Its refusal to write through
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
        return fail_unpack(archive_error_text(in.a));
    }
    if (auto unpacked = unpack_tar_entries(in.a, base); !unpacked) {
        return fail_unpack(unpacked.error());
    }
    return {};
}

}  // namespace mirelo::engine
