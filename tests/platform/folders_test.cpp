/*
 * Tests the per-user folder lookup, where the data, local data and log folders all come from
 * XDG_DATA_HOME and HOME. It also checks that resource_dir points at the folder holding the
 * running test executable.
 */
#include "platform/folders.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"

namespace mirelo::platform {
namespace {

using testing::ScopedEnv;

// The application id is appended as the last part of every data folder.
constexpr std::string_view id = "dev.pelmor.mirelo";

TEST(Folders, DataHomeFromTheEnvironment) {
    struct Case {
        const char* label;
        std::optional<std::string> xdg;
        std::optional<std::string> home;
        std::optional<std::string> data_home;  // nothing: no folder
    };
    // XDG_DATA_HOME is used only when it is absolute; otherwise HOME/.local/share is used. An
    // empty HOME counts as unset, and with neither usable all three lookups fail.
    const Case cases[] = {
        {"xdg absolute, home set", "/srv/xdg", "/home/ann", "/srv/xdg"},
        {"xdg absolute, home unset", "/srv/xdg", std::nullopt, "/srv/xdg"},
        {"xdg empty, home set", "", "/home/ann", "/home/ann/.local/share"},
        {"xdg empty, home unset", "", std::nullopt, std::nullopt},
        {"xdg relative, home set", "srv/xdg", "/home/ann", "/home/ann/.local/share"},
        {"xdg relative, home unset", "srv/xdg", std::nullopt, std::nullopt},
        {"xdg unset, home set", std::nullopt, "/home/ann", "/home/ann/.local/share"},
        {"xdg unset, home unset", std::nullopt, std::nullopt, std::nullopt},
        {"xdg unset, home empty", std::nullopt, "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
        ScopedEnv home("HOME", c.home);

        const auto data = app_data_dir(id);
        const auto local = app_local_data_dir(id);
        const auto logs = app_log_dir(id);
        if (c.data_home) {
            // For example, "/srv/xdg" gives /srv/xdg/dev.pelmor.mirelo for both data and local
            // data, and that path plus logs for the log folder.
            const std::filesystem::path expected = std::filesystem::path(*c.data_home) / id;
            ASSERT_TRUE(data.has_value()) << data.error();
            ASSERT_TRUE(local.has_value()) << local.error();
            ASSERT_TRUE(logs.has_value()) << logs.error();
            EXPECT_EQ(*data, expected);
            EXPECT_EQ(*local, expected);
            EXPECT_EQ(*logs, expected / "logs");
        } else {
            for (const auto* result : {&data, &local, &logs}) {
                ASSERT_FALSE(result->has_value());
                // Each failure carries the same fixed error prefix, followed by the reason.
                EXPECT_TRUE(result->error().starts_with("找不到用户数据文件夹：")) << result->error();
            }
        }
    }
}

TEST(Folders, ResourceDirHoldsTheRunningExecutable) {
    const auto dir = resource_dir();
    ASSERT_TRUE(dir.has_value()) << dir.error();
    EXPECT_TRUE(dir->is_absolute());
    // test_platform is the name of this test binary, so finding it there shows the folder is the
    // executable's own.
    EXPECT_TRUE(std::filesystem::is_regular_file(*dir / "test_platform")) << *dir;
}

}  // namespace
}  // namespace mirelo::platform
