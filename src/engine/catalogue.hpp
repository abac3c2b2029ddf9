#pragma once
// The engine manager's fixed knowledge: the two engine tiers with their page texts and model
// files, the uv archive, the engine folders and the layout of the engine root, the record of
// the installed tier, and the engine records that reach the page.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/app_handle.hpp"
#include "common/json_record.hpp"
#include "common/result.hpp"

namespace mirelo::engine {

// What the catalogue holds for a digest that was not known when the program was built: 64
// zeros, which no published file has.
inline constexpr std::string_view unpublished_sha256 = "0000000000000000000000000000000000000000000000000000000000000000";

// A file the installation downloads, fixed at build time.
struct RemoteFile {
    std::string url;     // its last segment names the file (markers, archive downloads)
    std::string sha256;  // 64 lowercase hex digits of the published asset
    std::uint64_t size = 0;
    std::optional<std::string> save_as;  // none: a ".tar.bz2" unpacked into "models", then deleted

    // The text after the last "/" of the URL.
    std::string asset_name() const;
};

// One tier of the catalogue. Only the first five fields reach the page.
struct EngineChoice {
    std::string id;
    std::string title;
    std::string detail;
    std::string accuracy;
    std::string download;
    std::string backend;  // "ASR_BACKEND" of the engine
    std::vector<RemoteFile> files;  // installed in this order

    static constexpr auto json_record =
        json::record("EngineChoice", json::field("id", &EngineChoice::id), json::field("title", &EngineChoice::title),
                     json::field("detail", &EngineChoice::detail), json::field("accuracy", &EngineChoice::accuracy),
                     json::field("download", &EngineChoice::download));
};

// The built-in catalogue, in the page's order. Tests may swap in one of their own (with files
// they serve themselves) through set_catalogue_for_tests.
std::span<const EngineChoice> engine_choices();
const RemoteFile& uv_archive();

// Replaces the catalogue and the uv archive for the rest of the process (tests only).
void set_catalogue_for_tests(std::vector<EngineChoice> choices, RemoteFile uv);
// Puts the built-in catalogue and uv archive back, so that tests sharing one process with a
// test that swapped them still see the real ones (tests only).
void restore_catalogue_for_tests();

// The first tier whose id equals `id` byte for byte.
const EngineChoice* find_choice(std::string_view id);

struct EngineDirs {
    std::filesystem::path root;    // the local app data folder joined with "engine"
    std::filesystem::path source;  // the resource folder joined with "engine" (read only)
};

// Computes the two folders; creates and checks nothing. The resolver's error text unchanged.
Result<EngineDirs> engine_dirs(const AppHandle& app);

std::filesystem::path deps_marker_path(const std::filesystem::path& root);
std::filesystem::path uv_exe_path(const std::filesystem::path& root);
std::filesystem::path venv_python_path(const std::filesystem::path& root);
// The folder whose first ffmpeg file is handed to the engine.
std::filesystem::path ffmpeg_folder_path(const std::filesystem::path& root);
std::filesystem::path models_path(const std::filesystem::path& root);
std::filesystem::path key_file_path(const std::filesystem::path& root);
std::filesystem::path installed_file_path(const std::filesystem::path& root);

// "installed.json": {"choice": id}, compact, no line end.
struct Installed {
    std::string choice;

    static constexpr auto json_record = json::record("Installed", json::field("choice", &Installed::choice));
};

// Nothing on any fault: missing, unreadable, not one JSON object with a text "choice".
std::optional<Installed> read_installed(const std::filesystem::path& root);

// What engine_view answers.
struct EngineView {
    std::vector<EngineChoice> choices;
    std::optional<std::string> installed;
    std::optional<std::string> external;
    bool running = false;
    std::optional<std::string> installing;
    std::optional<std::string> message;

    static constexpr auto json_record =
        json::record("EngineView", json::field("choices", &EngineView::choices),
                     json::field("installed", &EngineView::installed), json::field("external", &EngineView::external),
                     json::field("running", &EngineView::running), json::field("installing", &EngineView::installing),
                     json::field("message", &EngineView::message));
};

// The payload of the event "engine-progress".
struct EngineProgress {
    std::string label;
    std::uint64_t downloaded = 0;
    std::uint64_t total = 0;

    static constexpr auto json_record =
        json::record("EngineProgress", json::field("label", &EngineProgress::label),
                     json::field("downloaded", &EngineProgress::downloaded),
                     json::field("total", &EngineProgress::total));
};

}  // namespace mirelo::engine
