#pragma once
// Installing one tier of the catalogue into the engine root: the uv tool, a Python 3.12
// environment with the engine's packages, and the tier's model files, each download verified;
// then "installed.json", and then the other tiers' models go. Every step tests the disk
// afresh, so running it again skips what is in place: the environment whose dependency marker
// matches the requirements, an existing uv, every file with its finished-file marker
// "{file}.ok", and a download already at its destination with the published digest.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/app_handle.hpp"
#include "common/poisonable.hpp"
#include "common/result.hpp"
#include "common/runtime.hpp"
#include "engine/catalogue.hpp"
#include "engine/download.hpp"

namespace mirelo::engine {

// The installation's progress sink: turns each report into the page event "engine-progress".
// Byte reports closer than 300 ms to the last event sent are dropped (not delayed); a report
// whose done equals its total (status lines, the last chunk) always goes out. Reports come
// from the installation task and from the HTTP client's thread.
class EngineProgressEmitter {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    explicit EngineProgressEmitter(AppHandle& app, Clock now = [] { return std::chrono::steady_clock::now(); });

    void operator()(std::string_view label, std::uint64_t done, std::uint64_t total);

    // A sink that shares this emitter.
    static ProgressSink sink(std::shared_ptr<EngineProgressEmitter> emitter);

private:
    AppHandle& app_;
    Clock now_;
    Poisonable<std::chrono::steady_clock::time_point> last_sent_;
};

// Where the pipeline's steps work: the engine root, the engine source folder and the
// runtime whose blocking pool runs uv, the unpacking and the digests.
struct InstallPlace {
    Runtime& runtime;
    std::filesystem::path root;
    std::filesystem::path source;
    DownloadLimits limits{};
};

// Logs "开始装转写引擎：{choice}", installs the tier, writes "installed.json" and only then
// removes the other tiers' models, so that a crash at any point leaves a record whose tier
// has all of its files. The error text of any step is returned unchanged and not logged.
Task<Result<>> install_engine(AppHandle& app, std::string choice, DownloadLimits limits = {});

Task<Result<>> install_tier(InstallPlace place, std::string choice, ProgressSink progress);
Task<Result<>> prepare_python_env(InstallPlace place, ProgressSink progress);
Task<Result<>> fetch_model_file(InstallPlace place, RemoteFile file, ProgressSink progress);

// Removes the unpacked folders and markers of the other tiers' archives; keeps files with a
// save_as name (the tiers share them). Every failure is ignored.
void prune_other_models(const std::filesystem::path& root, const EngineChoice& chosen);

// Runs uv from the engine root's uv with the arguments on the blocking pool.
Task<Result<>> run_uv_task(Runtime& runtime, std::vector<std::string> arguments, std::filesystem::path root);

// Runs uv and waits: success on exit code 0, "uv 起不来：{}" when it cannot start, else
// uv_failure_text of its first argument and standard error. Blocking.
Result<> run_uv(const std::filesystem::path& uv, const std::filesystem::path& root,
                std::span<const std::string> arguments);

// "uv {step} 失败：{}" with the last six lines of the standard error, the last first, joined
// by " / ".
std::string uv_failure_text(std::string_view step, std::string_view standard_error);

// The path as UTF-8 text, or "路径里有认不了的字符：{}".
Result<std::string> path_to_str(const std::filesystem::path& path);

}  // namespace mirelo::engine
