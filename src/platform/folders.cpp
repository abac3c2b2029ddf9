/*
 * Resolves the program's per-user folders from the environment and the running executable.
 * data_home picks the data root, and app_data_dir and app_local_data_dir both join the identifier
 * to it. app_log_dir adds "logs" to that, and resource_dir reads the executable's link. A failure
 * at any step is passed up unchanged.
 */
#include "platform/folders.hpp"

#include <optional>
#include <string>
#include <system_error>

#include "platform/env.hpp"
#include "platform/profile.hpp"

namespace mirelo::platform {

namespace {

Result<std::filesystem::path> data_home() {
    const auto& names = profile::current;
    // A relative or empty value falls through to the home fallback rather than failing; with
    // XDG_DATA_HOME=data the result is $HOME/.local/share.
    if (auto xdg = env_var(names.local_data_variable)) {
        std::filesystem::path path(*xdg);
        if (path.is_absolute()) {
            return path;
        }
    }
    if (auto home = env_var(names.home_variable); home && !home->empty()) {
        return std::filesystem::path(*home) / ".local" / "share";
    }
    return fail(caused("找不到用户数据文件夹",
                       fmt::format("{} 和 {} 都没有给出文件夹", names.local_data_variable,
                                   names.home_variable)));
}

}  // namespace

Result<std::filesystem::path> app_data_dir(std::string_view identifier) {
    auto home = data_home();
    if (!home) {
        return home;
    }
    return *home / identifier;
}

Result<std::filesystem::path> app_local_data_dir(std::string_view identifier) {
    return app_data_dir(identifier);
}

Result<std::filesystem::path> app_log_dir(std::string_view identifier) {
    auto local = app_local_data_dir(identifier);
    if (!local) {
        return local;
    }
    return *local / "logs";
}

Result<std::filesystem::path> resource_dir() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return fail(caused("找不到程序所在的文件夹", ec.message()));
    }
    return exe.parent_path();
}

}  // namespace mirelo::platform
