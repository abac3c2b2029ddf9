// The installation's two heavy steps, each run once and timed, for bench/engine/run.sh to set
// against curl + sha256sum and tar doing the same job:
//
//   engine_bench download URL SHA256 SIZE DEST_DIR   the verified download into DEST_DIR
//   engine_bench unpack ARCHIVE DEST_DIR             a model tar.bz2 unpacked into DEST_DIR
//
// Prints the elapsed wall-clock seconds of the step alone on stdout; any failure goes to stderr
// with exit status 1, so that a step that did not do its job is never reported as a time.

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "common/result.hpp"
#include "common/runtime.hpp"
#include "engine/archive.hpp"
#include "engine/catalogue.hpp"
#include "engine/download.hpp"

namespace {

namespace fs = std::filesystem;
using mirelo::Result;
using mirelo::fail;

using Clock = std::chrono::steady_clock;

// Both steps promise to work into an empty folder; a leftover from an earlier run would let
// the download resume or the unpack overwrite, and time something else.
Result<> require_empty_folder(const fs::path& dir) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
        return fail("{} is not a folder", dir.string());
    }
    if (!fs::is_empty(dir, ec) || ec) {
        return fail("{} is not empty", dir.string());
    }
    return {};
}

Result<double> run_download(std::string_view url, std::string_view sha256, std::string_view size_text,
                            const fs::path& dest_dir) {
    std::uint64_t size = 0;
    const auto parsed = std::from_chars(size_text.data(), size_text.data() + size_text.size(), size);
    if (parsed.ec != std::errc{} || parsed.ptr != size_text.data() + size_text.size()) {
        return fail("SIZE is not a byte count: {}", size_text);
    }
    if (auto empty = require_empty_folder(dest_dir); !empty) {
        return fail(empty.error());
    }
    mirelo::engine::RemoteFile file{std::string(url), std::string(sha256), size, {}};
    const fs::path dest = dest_dir / file.asset_name();

    // The installation's own shape: tasks on the runtime's workers, the digest on its blocking
    // pool, a progress sink that is called for every chunk (here it does nothing).
    mirelo::Runtime runtime{2, 2};
    mirelo::engine::ProgressSink progress = [](std::string_view, std::uint64_t, std::uint64_t) {};
    const auto start = Clock::now();
    auto task = mirelo::engine::download_file(runtime, dest, "bench", std::move(progress), std::move(file));
    auto outcome = boost::asio::co_spawn(runtime.executor(), std::move(task), boost::asio::use_future).get();
    const std::chrono::duration<double> elapsed = Clock::now() - start;
    if (!outcome) {
        return fail(outcome.error());
    }
    std::error_code ec;
    if (fs::file_size(dest, ec) != size || ec) {
        return fail("{} is missing or of the wrong size after the download", dest.string());
    }
    return elapsed.count();
}

Result<double> run_unpack(const fs::path& archive, const fs::path& dest_dir) {
    if (auto empty = require_empty_folder(dest_dir); !empty) {
        return fail(empty.error());
    }
    const auto start = Clock::now();
    auto outcome = mirelo::engine::unpack_model_archive(archive, dest_dir);
    const std::chrono::duration<double> elapsed = Clock::now() - start;
    if (!outcome) {
        return fail(outcome.error());
    }
    return elapsed.count();
}

int usage() {
    std::fputs(
        "usage: engine_bench download URL SHA256 SIZE DEST_DIR\n"
        "       engine_bench unpack ARCHIVE DEST_DIR\n",
        stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const std::span<char*> args(argv, static_cast<std::size_t>(argc));
    if (args.size() < 2) {
        return usage();
    }
    const std::string_view command = args[1];
    try {
        Result<double> seconds;
        if (command == "download" && args.size() == 6) {
            seconds = run_download(args[2], args[3], args[4], args[5]);
        } else if (command == "unpack" && args.size() == 4) {
            seconds = run_unpack(args[2], args[3]);
        } else {
            return usage();
        }
        if (!seconds) {
            fmt::print(stderr, "engine_bench {}: {}\n", command, seconds.error());
            return 1;
        }
        fmt::print("{:.6f}\n", *seconds);
        return 0;
    } catch (const std::exception& e) {
        fmt::print(stderr, "engine_bench {}: {}\n", command, e.what());
        return 1;
    }
}
