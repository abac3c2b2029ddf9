#include "engine/install.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <exception>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/encoding.hpp"
#include "common/files.hpp"
#include "common/json_record.hpp"
#include "engine/archive.hpp"
#include "engine/supervisor.hpp"
#include "platform/child.hpp"
#include "platform/profile.hpp"

namespace mirelo::engine {

namespace {

namespace fs = std::filesystem;

constexpr auto progress_interval = std::chrono::milliseconds(300);

// Only the end of uv's standard error ends up in the failure text; a uv that writes without
// end must not take the memory with it.
constexpr std::size_t kept_error_bytes = 1 << 20;

constexpr std::string_view archive_suffix = ".tar.bz2";

void report(const ProgressSink& progress, std::string_view label) {
    if (progress) {
        progress(label, 0, 0);
    }
}

// The folder an archive of this name unpacks to, or nothing for a name that is no archive.
std::optional<std::string> unpacked_folder_name(std::string_view asset) {
    if (asset.size() <= archive_suffix.size() || !asset.ends_with(archive_suffix)) {
        return std::nullopt;
    }
    return std::string(asset.substr(0, asset.size() - archive_suffix.size()));
}

// Keeps the end of what arrives on standard error; standard output is dropped.
void take_output(int fd, bool is_error, std::string& kept, bool& open) {
    std::array<char, 16384> buffer{};
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got == 0 || (got < 0 && errno != EAGAIN)) {
            open = false;
            return;
        }
        if (got < 0) {
            return;  // nothing more for now
        }
        if (is_error) {
            kept.append(buffer.data(), static_cast<std::size_t>(got));
            if (kept.size() > 2 * kept_error_bytes) {
                kept.erase(0, kept.size() - kept_error_bytes);
            }
        }
        if (static_cast<std::size_t>(got) < buffer.size()) {
            return;
        }
    }
}

// Reads both pipes until uv has ended, then takes what is left in them. Waiting for the pipes'
// end alone is not enough: a process uv started and left behind may hold them open for as long
// as it lives, also outside uv's process group.
std::string collect_standard_error(int out_fd, int err_fd, pid_t pid) {
    std::string kept;
    bool out_open = true;
    bool err_open = true;
    const int exited = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    for (const int fd : {out_fd, err_fd}) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    while (out_open || err_open) {
        std::array<pollfd, 3> fds{{{out_open ? out_fd : -1, POLLIN, 0},
                                   {err_open ? err_fd : -1, POLLIN, 0},
                                   {exited, POLLIN, 0}}};
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (fds[0].revents != 0) {
            take_output(out_fd, false, kept, out_open);
        }
        if (fds[1].revents != 0) {
            take_output(err_fd, true, kept, err_open);
        }
        if (fds[2].revents != 0) {
            // Everything uv wrote before it ended is in the pipes by now.
            if (err_open) {
                take_output(err_fd, true, kept, err_open);
            }
            break;
        }
    }
    if (exited >= 0) {
        ::close(exited);
    }
    return kept;
}

}  // namespace

EngineProgressEmitter::EngineProgressEmitter(AppHandle& app, Clock now)
    : app_(app), now_(std::move(now)), last_sent_(now_() - std::chrono::seconds(1)) {}

void EngineProgressEmitter::operator()(std::string_view label, std::uint64_t done, std::uint64_t total) {
    {
        auto last = last_sent_.lock();
        if (!last.poisoned()) {
            const auto now = now_();
            if (done != total && now - *last < progress_interval) {
                return;
            }
            *last = now;
        }
    }
    try {
        app_.emit("engine-progress", json::to_json(EngineProgress{std::string(label), done, total}));
    } catch (...) {
        // The page missing one step of the progress is no reason to stop an installation.
    }
}

ProgressSink EngineProgressEmitter::sink(std::shared_ptr<EngineProgressEmitter> emitter) {
    return [emitter = std::move(emitter)](std::string_view label, std::uint64_t done, std::uint64_t total) {
        (*emitter)(label, done, total);
    };
}

Task<Result<>> install_engine(AppHandle& app, std::string choice, DownloadLimits limits) {
    auto dirs = engine_dirs(app);
    if (!dirs) {
        co_return fail(std::move(dirs.error()));
    }
    auto sink = EngineProgressEmitter::sink(std::make_shared<EngineProgressEmitter>(app));
    log_engine_line(app, fmt::format("开始装转写引擎：{}", choice));

    InstallPlace place{app.runtime(), dirs->root, dirs->source, limits};
    auto installing = install_tier(place, choice, std::move(sink));
    if (auto installed = co_await std::move(installing); !installed) {
        co_return installed;
    }
    // Once everything of the tier is in place, so that the record names a tier only then;
    // through a temporary file of a fixed name and a rename, so that a crash while writing it
    // leaves the older record, and the next record takes the place of what it left.
    using std::filesystem::perms;
    const auto record = installed_file_path(dirs->root);
    auto recorded = write_file_atomic(record, json::write_compact(Installed{choice}),
                                      fs::path(record.string() + ".tmp"),
                                      perms::owner_read | perms::owner_write | perms::group_read | perms::others_read);
    if (!recorded) {
        co_return recorded;
    }
    // Only now: until the record names the new tier, the one it named before must find all of
    // its files at the next start.
    if (const EngineChoice* chosen = find_choice(choice)) {
        prune_other_models(dirs->root, *chosen);
    }
    co_return Result<>{};
}

Task<Result<>> install_tier(InstallPlace place, std::string choice, ProgressSink progress) {
    const EngineChoice* found = find_choice(choice);
    if (found == nullptr) {
        co_return fail("没有这一档：{}", choice);
    }
    // A copy: the steps below suspend, and the entry must not depend on the catalogue
    // staying where it is meanwhile.
    const EngineChoice chosen = *found;

    std::error_code ec;
    fs::create_directories(place.root, ec);
    if (ec) {
        co_return fail("建不了目录 {}：{}", place.root.string(), error_text(ec));
    }

    auto preparing = prepare_python_env(place, progress);
    if (auto prepared = co_await std::move(preparing); !prepared) {
        co_return prepared;
    }
    for (const RemoteFile& file : chosen.files) {
        auto fetching = fetch_model_file(place, file, progress);
        if (auto fetched = co_await std::move(fetching); !fetched) {
            co_return fetched;
        }
    }
    report(progress, "装好了");
    co_return Result<>{};
}

Task<Result<>> prepare_python_env(InstallPlace place, ProgressSink progress) {
    const fs::path requirements_path = place.source / platform::profile::current.requirements_file;
    auto requirements = read_whole_file(requirements_path);
    if (!requirements) {
        co_return fail("缺依赖清单 {}：{}", requirements_path.string(), error_text(requirements.error()));
    }
    if (!is_valid_utf8(*requirements)) {
        co_return fail("缺依赖清单 {}：{}", requirements_path.string(), "stream did not contain valid UTF-8");
    }

    const fs::path python = venv_python_path(place.root);
    std::error_code ec;
    if (fs::exists(python, ec)) {
        const auto marker = read_whole_file(deps_marker_path(place.root));
        if (marker && *marker == *requirements) {
            co_return Result<>{};
        }
    }

    const fs::path uv = uv_exe_path(place.root);
    if (!fs::exists(uv, ec)) {
        const RemoteFile archive_file = uv_archive();
        const fs::path archive = place.root / archive_file.save_as.value_or(archive_file.asset_name());
        auto downloading = download_file(place.runtime, archive, "下载 Python 管理工具 uv", progress, archive_file,
                                         place.limits);
        if (auto downloaded = co_await std::move(downloading); !downloaded) {
            co_return downloaded;
        }
        // Decompressing the archive is blocking work, like every other unpacking.
        auto job = [archive, uv] { return extract_uv(archive, uv); };
        auto extracting = place.runtime.blocking_result(std::move(job));
        if (auto extracted = co_await std::move(extracting); !extracted) {
            co_return extracted;
        }
        fs::remove(archive, ec);
    }

    report(progress, "准备 Python 3.12");
    auto venv = path_to_str(place.root / "venv");
    if (!venv) {
        co_return fail(std::move(venv.error()));
    }
    auto creating = run_uv_task(place.runtime,
                                {"venv", "--python", "3.12", "--python-preference", "only-managed", "--allow-existing",
                                 std::move(*venv)},
                                place.root);
    if (auto created = co_await std::move(creating); !created) {
        co_return created;
    }

    report(progress, "装转写依赖（sherpa-onnx、ffmpeg 等）");
    auto python_text = path_to_str(python);
    if (!python_text) {
        co_return fail(std::move(python_text.error()));
    }
    auto requirements_text = path_to_str(requirements_path);
    if (!requirements_text) {
        co_return fail(std::move(requirements_text.error()));
    }
    auto installing = run_uv_task(
        place.runtime, {"pip", "install", "--python", std::move(*python_text), "-r", std::move(*requirements_text)},
        place.root);
    if (auto installed = co_await std::move(installing); !installed) {
        co_return installed;
    }

    co_return write_file_in_place(deps_marker_path(place.root), *requirements);
}

Task<Result<>> fetch_model_file(InstallPlace place, RemoteFile file, ProgressSink progress) {
    const fs::path models = models_path(place.root);
    std::error_code ec;
    fs::create_directories(models, ec);
    if (ec) {
        co_return fail(error_text(ec));
    }
    const std::string asset = file.asset_name();
    const fs::path marker = models / (asset + ".ok");
    // The marker alone decides: a file deleted after its installation is not fetched again.
    if (fs::exists(marker, ec)) {
        co_return Result<>{};
    }

    if (file.save_as) {
        auto downloading = download_file(place.runtime, models / *file.save_as, fmt::format("下载 {}", *file.save_as),
                                         progress, file, place.limits);
        if (auto downloaded = co_await std::move(downloading); !downloaded) {
            co_return downloaded;
        }
    } else {
        const fs::path archive = models / asset;
        auto downloading =
            download_file(place.runtime, archive, fmt::format("下载模型 {}", asset), progress, file, place.limits);
        if (auto downloaded = co_await std::move(downloading); !downloaded) {
            co_return downloaded;
        }
        report(progress, "解开模型");
        auto job = [archive, models] { return unpack_model_archive(archive, models); };
        auto unpacking = place.runtime.blocking_result(std::move(job));
        if (auto unpacked = co_await std::move(unpacking); !unpacked) {
            co_return unpacked;
        }
        fs::remove(archive, ec);
    }

    co_return write_file_in_place(marker, file.sha256);
}

void prune_other_models(const fs::path& root, const EngineChoice& chosen) {
    const fs::path models = models_path(root);
    const auto kept = [&chosen](const RemoteFile& file) {
        return std::ranges::any_of(chosen.files, [&file](const RemoteFile& own) { return own.url == file.url; });
    };
    for (const EngineChoice& choice : engine_choices()) {
        for (const RemoteFile& file : choice.files) {
            if (file.save_as || kept(file)) {
                continue;
            }
            const std::string asset = file.asset_name();
            std::error_code ignored;
            // The marker first: a folder half removed by a crash must never pass for a
            // finished one at the next installation of its tier.
            fs::remove(models / (asset + ".ok"), ignored);
            // Never the models folder itself, whatever a catalogue entry's name looks like.
            if (const auto folder = unpacked_folder_name(asset)) {
                fs::remove_all(models / *folder, ignored);
            }
        }
    }
}

Task<Result<>> run_uv_task(Runtime& runtime, std::vector<std::string> arguments, fs::path root) {
    auto job = [uv = uv_exe_path(root), root, arguments = std::move(arguments)] {
        return run_uv(uv, root, arguments);
    };
    auto running = runtime.blocking_result(std::move(job));
    co_return co_await std::move(running);
}

Result<> run_uv(const fs::path& uv, const fs::path& root, std::span<const std::string> arguments) {
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    if (::pipe2(out, O_CLOEXEC) != 0) {
        return fail("uv 起不来：{}", errno_text(errno));
    }
    if (::pipe2(err, O_CLOEXEC) != 0) {
        const int error = errno;
        ::close(out[0]);
        ::close(out[1]);
        return fail("uv 起不来：{}", errno_text(error));
    }
    std::error_code ec;
    platform::SpawnOptions options{
        .program = uv,
        .arguments = {arguments.begin(), arguments.end()},
        .environment = {{"UV_PYTHON_INSTALL_DIR", (root / "python").string()},
                        {"UV_CACHE_DIR", (root / "cache").string()},
                        {"UV_NO_CACHE", "1"},
                        {"UV_NO_PROGRESS", "1"}},
        .working_dir = fs::current_path(ec),
        .output_fd = out[1],
        .error_fd = err[1],
    };
    auto spawned = platform::SpawnedProcess::spawn(options);
    ::close(out[1]);
    ::close(err[1]);
    if (!spawned) {
        ::close(out[0]);
        ::close(err[0]);
        return fail("uv 起不来：{}", spawned.error());
    }
    const std::string standard_error = collect_standard_error(out[0], err[0], (*spawned)->pid());
    ::close(out[0]);
    ::close(err[0]);
    const auto status = (*spawned)->wait();
    if (status && !status->signalled && status->code == 0) {
        return {};
    }
    return fail(uv_failure_text(arguments.empty() ? std::string_view() : std::string_view(arguments.front()),
                                standard_error));
}

std::string uv_failure_text(std::string_view step, std::string_view standard_error) {
    const std::string text = utf8_lossy(standard_error);
    std::vector<std::string_view> lines;
    std::string_view rest = text;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        if (end != std::string_view::npos && line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    std::string joined;
    const std::size_t shown = std::min<std::size_t>(lines.size(), 6);
    for (std::size_t i = 0; i < shown; ++i) {
        if (i > 0) {
            joined += " / ";
        }
        joined += lines[lines.size() - 1 - i];
    }
    return fmt::format("uv {} 失败：{}", step, joined);
}

Result<std::string> path_to_str(const fs::path& path) {
    const std::string& text = path.native();
    if (!is_valid_utf8(text)) {
        return fail("路径里有认不了的字符：{}", utf8_lossy(text));
    }
    return text;
}

}  // namespace mirelo::engine
