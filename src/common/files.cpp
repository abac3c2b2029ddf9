#include "common/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace mirelo {

namespace {

// Closes the descriptor on every early return.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

std::error_code last_error() { return {errno, std::system_category()}; }

std::unexpected<std::string> fail_errno() { return fail(error_text(last_error())); }

mode_t mode_bits(std::filesystem::perms mode) {
    return static_cast<mode_t>(mode & std::filesystem::perms::mask);
}

}  // namespace

std::string error_text(std::error_code ec) { return ec.message(); }

std::string errno_text(int error) { return error_text(std::error_code(error, std::system_category())); }

std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.ok()) {
        return std::unexpected(last_error());
    }
    std::string bytes;
    struct stat info {};
    if (::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
        bytes.reserve(static_cast<std::size_t>(info.st_size));
    }
    // The size is only a hint: the file may grow while it is read, and files under /proc
    // report 0.
    char chunk[65536];
    for (;;) {
        const ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(last_error());
        }
        if (got == 0) {
            return bytes;
        }
        bytes.append(chunk, static_cast<std::size_t>(got));
    }
}

namespace {

Result<> create_parent(const std::filesystem::path& path) {
    if (path.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) {
            return fail(error_text(ec));
        }
    }
    return {};
}

// Writes, flushes and closes fd, then renames temp_path over path.
Result<> fill_and_rename(Fd& fd, const std::filesystem::path& temp_path, const std::filesystem::path& path,
                         std::string_view bytes) {
    std::string_view rest = bytes;
    while (!rest.empty()) {
        const ssize_t put = ::write(fd.get(), rest.data(), rest.size());
        if (put < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail_errno();
        }
        rest.remove_prefix(static_cast<std::size_t>(put));
    }
    // Without the flush a crash soon after the rename can leave an empty target on disk.
    if (::fsync(fd.get()) != 0) {
        return fail_errno();
    }
    if (::close(fd.release()) != 0) {
        return fail_errno();
    }
    if (::rename(temp_path.c_str(), path.c_str()) != 0) {
        return fail_errno();
    }

    // Makes the rename itself durable. The new content is in place whatever happens here, so
    // a failure is not the caller's concern.
    const auto folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.ok()) {
        ::fsync(dir.get());
    }
    return {};
}

}  // namespace

Result<> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                           const std::filesystem::path& temp_path, std::filesystem::perms mode) {
    if (auto made = create_parent(path); !made) {
        return made;
    }
    // A temporary file left behind by an earlier failure keeps the permissions it was made
    // with, and whoever opened it back then could read the new bytes through that
    // descriptor. Starting from a new file every time gives the bytes `mode` and no earlier
    // reader. Whatever stops the removal also stops the open below, which reports it.
    ::unlink(temp_path.c_str());
    Fd fd(::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode_bits(mode)));
    if (!fd.ok()) {
        return fail_errno();
    }
    return fill_and_rename(fd, temp_path, path, bytes);
}

Result<> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                           std::filesystem::perms mode) {
    if (auto made = create_parent(path); !made) {
        return made;
    }
    std::string temp = path.string() + ".tmp-XXXXXX";
    Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (!fd.ok()) {
        return fail_errno();
    }
    if (::fchmod(fd.get(), mode_bits(mode)) != 0) {
        auto failed = fail_errno();
        ::unlink(temp.c_str());
        return failed;
    }
    auto written = fill_and_rename(fd, temp, path, bytes);
    if (!written) {
        ::unlink(temp.c_str());
    }
    return written;
}

Result<> create_private_dir(const std::filesystem::path& path) {
    if (auto made = create_parent(path); !made) {
        return made;
    }
    if (::mkdir(path.c_str(), 0700) != 0) {
        if (errno != EEXIST) {
            return fail_errno();
        }
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0) {
            return fail_errno();
        }
        if (!S_ISDIR(info.st_mode)) {
            return fail(error_text(std::make_error_code(std::errc::not_a_directory)));
        }
        // A folder that exists is the user's as it is: one they made read-only or shared on
        // purpose is neither opened nor closed behind their back.
        return {};
    }
    // Undoes a umask that took the owner's bits away.
    if (::chmod(path.c_str(), 0700) != 0) {
        return fail_errno();
    }
    return {};
}

namespace {

// Creates or truncates the file and writes the bytes into it; `private_mode` also takes the
// file back to owner-only when an older one was readable by others.
Result<> write_in_place(const std::filesystem::path& path, std::string_view bytes, bool private_mode) {
    const auto system_text = [] { return error_text(std::error_code(errno, std::system_category())); };
    const mode_t mode = private_mode ? (S_IRUSR | S_IWUSR) : (S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        return fail(system_text());
    }
    Result<> outcome;
    if (private_mode && ::fchmod(fd, S_IRUSR | S_IWUSR) != 0) {
        outcome = fail(system_text());
    }
    while (outcome && !bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno != EINTR) {
                outcome = fail(system_text());
            }
            continue;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    if (::close(fd) != 0 && outcome) {
        outcome = fail(system_text());
    }
    return outcome;
}

}  // namespace

Result<> write_private_file_in_place(const std::filesystem::path& path, std::string_view bytes) {
    return write_in_place(path, bytes, true);
}

Result<> write_file_in_place(const std::filesystem::path& path, std::string_view bytes) {
    return write_in_place(path, bytes, false);
}

}  // namespace mirelo
