#pragma once
// Bringing one catalogue file to disk so that its final name only ever holds a complete file
// whose SHA-256 is the published one. The bytes collect in a partial file beside the
// destination ("uv.zip" → "uv.part"), which a later call resumes with a range request; four
// attempts at most, with pauses of 2, 4 and 8 s between them.
//
// Time limits are ours, not the server's: a connection must be made within 30 s, and a
// transfer that brings fewer than 1,024 bytes a second for 60 s is given up as stalled. Either
// expiry is a failed attempt like any other client error. Both, and the pause unit, are in
// DownloadLimits so that tests can shorten them.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "common/runtime.hpp"
#include "engine/catalogue.hpp"

namespace mirelo::engine {

// (label, done, total). done = total = 0: the label is a status line; otherwise done of total
// bytes of the transfer named by the label are on disk. May be called from the HTTP client's
// thread while the download awaits the body; calls never overlap.
using ProgressSink = std::function<void(std::string_view label, std::uint64_t done, std::uint64_t total)>;

struct DownloadLimits {
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
    long low_speed_limit = 1024;  // bytes a second
    std::chrono::seconds low_speed_time{60};
    // The pause after failed attempt n is pause_unit × 2^n.
    std::chrono::steady_clock::duration pause_unit{std::chrono::seconds(1)};
};

inline constexpr std::uint32_t download_attempts = 4;

// Where the bytes of dest collect: its last extension replaced by "part", or ".part"
// appended when it has none.
std::filesystem::path partial_path(const std::filesystem::path& dest);

// The file's SHA-256 as 64 lowercase hex digits, or the system's error text. Blocking.
Result<std::string> sha256_file_hex(const std::filesystem::path& path);

// The HTTP client reports a transport failure as curl's flat text, with no causes below it,
// so the chain is the text itself. Kept as a function so that the texts built here stay the
// same should the client ever report causes.
std::string error_chain_text(std::string_view client_error);

// dest's folder must exist. Runs on the calling task; the digest runs on runtime's blocking
// pool. Writes nothing to the log: reports go to progress, the error text to the caller.
Task<Result<>> download_file(Runtime& runtime, std::filesystem::path dest, std::string label,
                             ProgressSink progress, RemoteFile file, DownloadLimits limits = {});

}  // namespace mirelo::engine
