/*
 * Brings one catalogue file to disk by collecting its bytes in a partial file, checking the whole
 * file's SHA-256, and only then renaming it to its destination. download_file first accepts a
 * destination that already has the published size and digest. Otherwise it runs download_attempt
 * up to download_attempts times, with a doubling pause between tries. Each attempt resumes from
 * the partial file's length and shares a Transfer with the HTTP client's header and body
 * callbacks, reading it once the stream is over. Hashing runs on the runtime's blocking pool, off
 * the calling task.
 */
#include "engine/download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "common/encoding.hpp"
#include "common/files.hpp"
#include "common/http_client.hpp"

namespace mirelo::engine {

namespace {

namespace fs = std::filesystem;

// Progress is optional; with an empty sink every report does nothing.
void report(const ProgressSink& progress, std::string_view label, std::uint64_t done, std::uint64_t total) {
    if (progress) {
        progress(label, done, total);
    }
}

// What the client's thread learns during one transfer, read by the task once it resumes.
struct Transfer {
    // Closes a descriptor that the attempt did not get to close itself, for example when an
    // exception leaves it before its own close.
    ~Transfer() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    // Stays -1 until on_head opens the partial file, so a refused head never touches the disk.
    int fd = -1;
    // Picks the error text: "连不上" before any head arrived, "下到一半断了" after one did.
    bool head_seen = false;
    // Counts bytes in the partial file, including the resumed prefix.
    std::uint64_t done = 0;
    // Set when our side gave the transfer up; the client then only says it was aborted.
    std::optional<std::string> failure;
};

// A write may take only part of the chunk, so this loops until every byte is written and retries
// on EINTR. Example: a 512 KiB chunk taken as 300 KiB and then 212 KiB. Any other error leaves
// errno in `error`.
bool write_whole(int fd, std::span<const char> chunk, int& error) {
    while (!chunk.empty()) {
        const ssize_t put = ::write(fd, chunk.data(), chunk.size());
        if (put < 0) {
            if (errno == EINTR) {
                continue;
            }
            error = errno;
            return false;
        }
        chunk = chunk.subspan(static_cast<std::size_t>(put));
    }
    return true;
}

Task<Result<>> download_attempt(std::filesystem::path partial, std::string label, ProgressSink progress,
                                RemoteFile file, DownloadLimits limits) {
    std::error_code ec;
    const auto length = std::filesystem::file_size(partial, ec);
    const bool partial_exists = !ec;
    const std::uint64_t present = partial_exists ? static_cast<std::uint64_t>(length) : 0;
    // A partial file of full size counts as downloaded without a request; download_file's digest
    // check then decides whether it is kept.
    if (partial_exists && present == file.size) {
        co_return Result<>{};
    }

    HttpClientOptions options;
    options.use_proxy = true;
    auto client = HttpClient::create(std::move(options));
    if (!client) {
        co_return fail(client.error());
    }

    HttpRequest request;
    request.url = file.url;
    request.follow_redirects = true;
    request.connect_timeout = limits.connect_timeout;
    request.low_speed_limit = limits.low_speed_limit;
    request.low_speed_time = limits.low_speed_time;
    // A model is hundreds of megabytes: 512 KiB reads take a fifth of the time curl's 16 KiB do.
    request.receive_buffer = 512 * 1024;
    // Ranges only for 0 < present < size. An empty or oversized partial file gets a plain request,
    // and its 200 answer truncates the file.
    if (present > 0 && present < file.size) {
        request.headers.emplace_back("Range", fmt::format("bytes={}-", present));
    }

    auto transfer = std::make_shared<Transfer>();
    auto on_head = [transfer, partial, present](long status, const Headers&) {
        transfer->head_seen = true;
        if (status < 200 || status > 299) {
            transfer->failure = fmt::format("服务器回 {}", status_text(status));
            return false;
        }
        // Only a 206 honours the range. Any other 2xx carries the whole body, so the file is
        // truncated and counting restarts. Example: 100 MB present and a 200 answer gives done =
        // 0.
        const bool append = status == 206;
        const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
        transfer->fd = ::open(partial.c_str(), flags, 0644);
        if (transfer->fd < 0) {
            transfer->failure = errno_text(errno);
            return false;
        }
        transfer->done = append ? present : 0;
        return true;
    };
    // Returning false aborts the transfer, and the reason is kept in failure.
    auto on_chunk = [transfer, progress, label, size = file.size](std::span<const char> chunk) {
        int error = 0;
        if (!write_whole(transfer->fd, chunk, error)) {
            transfer->failure = fmt::format("写不进磁盘（{}）", errno_text(error));
            return false;
        }
        transfer->done += chunk.size();
        report(progress, label, transfer->done, size);
        return true;
    };
    auto sent = co_await (*client)->stream(std::move(request), std::move(on_head), std::move(on_chunk));
    // The file is closed and the client gone before the attempt's outcome is known to anyone.
    if (transfer->fd >= 0) {
        ::close(transfer->fd);
        transfer->fd = -1;
    }
    client->reset();

    // Our own reason comes first, because after an abort the client can only say the transfer was
    // aborted.
    if (transfer->failure) {
        co_return fail(*transfer->failure);
    }
    if (!sent) {
        if (transfer->head_seen) {
            co_return fail("下到一半断了（{}）", error_chain_text(sent.error()));
        }
        co_return fail("连不上（{}）", error_chain_text(sent.error()));
    }
    // A body that ends short fails the attempt. Example: 150 of 163,002,883 bytes. The partial
    // file is kept, so the next attempt resumes from there.
    if (transfer->done != file.size) {
        co_return fail("只下了 {} 字节（应为 {}）", transfer->done, file.size);
    }
    co_return Result<>{};
}

}  // namespace

// Example: "uv.tar.gz" becomes "uv.tar.part".
std::filesystem::path partial_path(const std::filesystem::path& dest) {
    auto partial = dest;
    partial.replace_extension("part");
    return partial;
}

// Reads in 8 KiB blocks and retries on EINTR. Any other read error closes the file and returns its
// text.
Result<std::string> sha256_file_hex(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return fail(errno_text(errno));
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        ::close(fd);
        return fail("SHA-256 is not available");
    }
    char buffer[8192];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            const int error = errno;
            ::close(fd);
            return fail(errno_text(error));
        }
        if (got == 0) {
            break;
        }
        EVP_DigestUpdate(context.get(), buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    Sha256 digest{};
    unsigned int digest_length = 0;
    EVP_DigestFinal_ex(context.get(), digest.data(), &digest_length);
    return hex_lower(digest);
}

std::string error_chain_text(std::string_view client_error) { return std::string(client_error); }

Task<Result<>> download_file(Runtime& runtime, std::filesystem::path dest, std::string label,
                             ProgressSink progress, RemoteFile file, DownloadLimits limits) {
    // Without the published digest nothing downloaded could be trusted: fail before a request,
    // naming the file, rather than fetch it only to refuse it.
    if (file.sha256 == unpublished_sha256) {
        co_return fail("{}：这一版程序没带 {} 的官方校验值，没法核对，不下载", label, file.asset_name());
    }
    const auto partial = partial_path(dest);
    // A file already at its destination with the published size and digest (kept after a
    // later step failed, a full disk say) is the download: fetching it again would need its
    // space twice over and the whole transfer again.
    std::error_code ec;
    // If the size or the digest differs, or the digest cannot be computed, this falls through to
    // downloading.
    if (const auto present = fs::file_size(dest, ec); !ec && present == file.size) {
        auto job = [path = dest] { return sha256_file_hex(path); };
        auto digesting = runtime.blocking_result(std::move(job));
        if (const Result<std::string> digest = co_await std::move(digesting); digest && *digest == file.sha256) {
            // Removes a partial file left over from an earlier call, since the destination is
            // already complete.
            fs::remove(partial, ec);
            co_return Result<>{};
        }
    }
    // The pause shift gives pause_unit × 2^attempt. With the default 1 s that is 2, 4 and 8 s, and
    // the fourth failure returns with "试了 4 次".
    for (std::uint32_t attempt = 1;; ++attempt) {
        auto attempting = download_attempt(partial, label, progress, file, limits);
        auto outcome = co_await std::move(attempting);
        if (outcome) {
            break;
        }
        if (attempt >= download_attempts) {
            co_return fail("{}：{}（试了 {} 次）", label, outcome.error(), attempt);
        }
        // done = total = 0 marks this as a status line, not byte progress.
        report(progress, fmt::format("{}：{}，第 {} 次重试", label, outcome.error(), attempt), 0, 0);
        co_await sleep_for(limits.pause_unit * (1LL << attempt));
    }

    report(progress, fmt::format("核对 {}", label), 0, 0);
    auto job = [path = partial] { return sha256_file_hex(path); };
    auto digesting = runtime.blocking_result(std::move(job));
    const Result<std::string> digest = co_await std::move(digesting);
    // If the digest cannot be computed, the partial file stays for a later call.
    if (!digest) {
        co_return fail(digest.error());
    }
    // A mismatch deletes the partial file, so the next call starts from zero instead of resuming
    // wrong bytes.
    if (*digest != file.sha256) {
        std::error_code ignored;
        std::filesystem::remove(partial, ignored);
        co_return fail("{}：下来的文件和官方的对不上，已删掉，请重试", label);
    }
    // The destination appears only now, after the digest matched. On POSIX a rename replaces a
    // file already there.
    std::filesystem::rename(partial, dest, ec);
    if (ec) {
        co_return fail(error_text(ec));
    }
    co_return Result<>{};
}

}  // namespace mirelo::engine
