#include "engine/catalogue.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "common/files.hpp"
#include "engine/catalogue_release.hpp"
#include "platform/profile.hpp"

namespace mirelo::engine {

namespace {

struct Catalogue {
    std::vector<EngineChoice> choices = built_in_choices();
    RemoteFile uv = built_in_uv_archive();
};

// Built on first use rather than at static initialisation, which other translation units'
// statics could run before.
Catalogue& catalogue() {
    static Catalogue instance;
    return instance;
}

// Whether the first character after JSON's white space opens an object.
bool starts_as_object(std::string_view text) {
    const auto at = text.find_first_not_of(" \t\r\n");
    return at != std::string_view::npos && text[at] == '{';
}

}  // namespace

std::string RemoteFile::asset_name() const {
    const auto slash = url.rfind('/');
    return slash == std::string::npos ? url : url.substr(slash + 1);
}

std::span<const EngineChoice> engine_choices() {
    return catalogue().choices;
}

const RemoteFile& uv_archive() {
    return catalogue().uv;
}

void set_catalogue_for_tests(std::vector<EngineChoice> choices, RemoteFile uv) {
    Catalogue& current = catalogue();
    current.choices = std::move(choices);
    current.uv = std::move(uv);
}

void restore_catalogue_for_tests() {
    set_catalogue_for_tests(built_in_choices(), built_in_uv_archive());
}

const EngineChoice* find_choice(std::string_view id) {
    const auto choices = engine_choices();
    const auto found =
        std::ranges::find_if(choices, [id](const EngineChoice& choice) { return choice.id == id; });
    return found == choices.end() ? nullptr : &*found;
}

Result<EngineDirs> engine_dirs(const AppHandle& app) {
    // The local data folder is asked first: when both fail, its text is the one reported.
    auto local = app.app_local_data_dir();
    if (!local) {
        return fail(std::move(local.error()));
    }
    auto resources = app.resource_dir();
    if (!resources) {
        return fail(std::move(resources.error()));
    }
    return EngineDirs{.root = *local / "engine", .source = *resources / "engine"};
}

std::filesystem::path deps_marker_path(const std::filesystem::path& root) {
    return root / "venv" / "mirelo-deps.txt";
}

std::filesystem::path uv_exe_path(const std::filesystem::path& root) {
    return root / platform::profile::current.uv_executable;
}

std::filesystem::path venv_python_path(const std::filesystem::path& root) {
    return root / platform::profile::current.venv_python;
}

std::filesystem::path ffmpeg_folder_path(const std::filesystem::path& root) {
    return root / platform::profile::current.ffmpeg_folder;
}

std::filesystem::path models_path(const std::filesystem::path& root) {
    return root / "models";
}

std::filesystem::path key_file_path(const std::filesystem::path& root) {
    return root / "key.txt";
}

std::filesystem::path installed_file_path(const std::filesystem::path& root) {
    return root / "installed.json";
}

std::optional<Installed> read_installed(const std::filesystem::path& root) {
    const auto text = read_whole_file(installed_file_path(root));
    if (!text) {
        return std::nullopt;
    }
    // The record reader also takes a record in array form (["firered"]); this file is only
    // ever written as an object, so anything else is a damaged file.
    if (!starts_as_object(*text)) {
        return std::nullopt;
    }
    auto installed = json::read_record<Installed>(*text);
    if (!installed) {
        return std::nullopt;
    }
    return std::move(*installed);
}

}  // namespace mirelo::engine
