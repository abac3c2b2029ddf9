#include "common/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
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

// A message longer than this, once escaped, is cut and ends in "…": whatever a peer or an engine
// puts into a message, a line stays small next to the rotation threshold.
constexpr std::size_t longest_message = 4096;

// One writer at a time within the process: lines of different threads never interleave, and
// several threads crossing the threshold together rotate once rather than once each.
std::mutex log_mutex;

// The log file stays open between lines, so that a line still gets written when the process has
// run out of descriptors (the moment an accept error most needs its line). Before each line the
// path is asked which file it names now: a log that was moved, deleted or rotated away is
// closed, and the line goes to the file at the path, as it would with a fresh open.
struct OpenLog {
    std::filesystem::path file;
    int fd = -1;

    void close() {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
};
OpenLog open_log;  // guarded by log_mutex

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

// Messages carry text from outside (phone names, an engine's error text). A line break in it
// would pass for a line of our own, and other controls can rewrite what a terminal shows, so
// controls and the characters that viewers take for line ends are written escaped and one
// message stays one line. Everything else, invalid UTF-8 included, goes through untouched, so
// the line still shows what arrived.
std::string escape_controls(std::string_view message) {
    std::string out;
    out.reserve(message.size());
    for (std::size_t i = 0; i < message.size(); ++i) {
        const auto byte = static_cast<unsigned char>(message[i]);
        const auto next = [&](std::size_t ahead) {
            return i + ahead < message.size() ? static_cast<unsigned char>(message[i + ahead]) : 0;
        };
        if (byte == '\r') {
            out += "\\r";
        } else if (byte == '\n') {
            out += "\\n";
        } else if (byte == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7F) {
            out += fmt::format("\\x{:02X}", byte);
        } else if (byte == 0xC2 && next(1) >= 0x80 && next(1) <= 0x9F) {
            // U+0080 to U+009F: the C1 controls, U+0085 (next line) among them. 0xC2 and 0xE2
            // only ever lead a sequence, so no earlier byte can have claimed these.
            out += fmt::format("\\u{:04X}", next(1));
            i += 1;
        } else if (byte == 0xE2 && next(1) == 0x80 && (next(2) == 0xA8 || next(2) == 0xA9)) {
            // U+2028 and U+2029, the line and paragraph separators.
            out += fmt::format("\\u{:04X}", 0x2000 + (next(2) - 0x80));
            i += 2;
        } else {
            out += static_cast<char>(byte);
        }
    }
    return out;
}

// Cut where a character starts, so that a cut line is still as valid UTF-8 as the message was.
void bound_message(std::string& escaped) {
    if (escaped.size() <= longest_message) {
        return;
    }
    std::size_t cut = longest_message;
    for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(escaped[cut]) & 0xC0) == 0x80; ++back) {
        --cut;
    }
    escaped.resize(cut);
    escaped += "…";
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

void append_log(const std::filesystem::path& folder, std::string_view message) noexcept {
    try {
        std::lock_guard lock(log_mutex);

        const auto file = folder / "mirelo.log";
        if (open_log.file != file) {
            open_log.close();
        }
        // A path query needs no descriptor. No file yet is the usual reason for it to fail.
        struct stat at_path {};
        const bool exists = ::stat(file.c_str(), &at_path) == 0;
        if (open_log.fd >= 0) {
            struct stat held {};
            if (!exists || ::fstat(open_log.fd, &held) != 0 || !same_file(held, at_path)) {
                open_log.close();
            }
        }

        // A failed rename leaves the line to the large file and the rotation to the next line.
        if (exists && S_ISREG(at_path.st_mode) && static_cast<std::uintmax_t>(at_path.st_size) > rotate_above) {
            std::error_code ec;
            std::filesystem::rename(file, folder / "mirelo.1.log", ec);
            if (!ec) {
                open_log.close();
            }
        }

        if (open_log.fd < 0) {
            std::error_code ec;
            std::filesystem::create_directories(folder, ec);
            if (ec) {
                return;
            }
            const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
            if (fd < 0) {
                return;
            }
            open_log.fd = fd;
            open_log.file = file;
        }
        // Only the part that can reach the line is escaped (escaping looks two bytes ahead and
        // never shortens), so a message of any size costs a few KiB here.
        std::string text = escape_controls(message.substr(0, longest_message + 3));
        bound_message(text);
        std::string line = time_stamp();
        line.append(" ").append(text).append("\n");
        // One write, so that a reader (or another program appending) never sees half a line
        // followed by someone else's.
        [[maybe_unused]] const ssize_t written = ::write(open_log.fd, line.data(), line.size());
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
