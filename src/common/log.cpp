#include "common/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "common/app_handle.hpp"
#include "platform/folders.hpp"

namespace mirelo {

namespace {

constexpr std::uintmax_t rotate_above = 5'242'880;

// Written into the program rather than taken from the configuration, so that the early log
// line still finds the folder when the configuration is what failed.
constexpr std::string_view identifier = "dev.pelmor.mirelo";

// One writer at a time within the process: lines of different threads never interleave, and
// several threads crossing the threshold together rotate once rather than once each.
std::mutex log_mutex;

std::string time_stamp() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                            now.time_since_epoch()) % 1000;
    std::tm local{};
    ::localtime_r(&seconds, &local);
    // to_time_t truncates towards zero, so before 1970 the remainder would be negative; the
    // clock never reads that, but the text must keep its three digits either way.
    const auto ms = millis.count() < 0 ? millis.count() + 1000 : millis.count();
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", local.tm_year + 1900,
                       local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                       ms);
}

}  // namespace

void append_log(const std::filesystem::path& folder, std::string_view message) noexcept {
    try {
        std::lock_guard lock(log_mutex);

        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (ec) {
            return;
        }
        const auto file = folder / "mirelo.log";

        // No file yet is the usual reason for the size query to fail; either way there is
        // nothing to rotate. A failed rename leaves the line to the large file and the
        // rotation to the next line.
        const auto size = std::filesystem::file_size(file, ec);
        if (!ec && size > rotate_above) {
            std::filesystem::rename(file, folder / "mirelo.1.log", ec);
        }

        const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) {
            return;
        }
        std::string line = time_stamp();
        line.reserve(line.size() + message.size() + 2);
        line.append(" ").append(message).append("\n");
        // One write, so that a reader (or another program appending) never sees half a line
        // followed by someone else's.
        [[maybe_unused]] const ssize_t written = ::write(fd, line.data(), line.size());
        ::close(fd);
    } catch (...) {
        // Out of memory or a broken lock: the message is lost, the caller goes on.
    }
}

void log_line(AppHandle& app, std::string_view message) noexcept {
    try {
        const auto folder = app.app_log_dir();
        if (folder) {
            append_log(*folder, message);
        }
    } catch (...) {
    }
}

void log_line_early(std::string_view message) noexcept {
    try {
        const auto folder = platform::app_log_dir(identifier);
        if (folder) {
            append_log(*folder, message);
        }
    } catch (...) {
    }
}

}  // namespace mirelo
