/*
 * Tests XdgAutostart, which manages one desktop entry file at a given path: enable writes it,
 * disable removes it, and is_enabled reads it back. It also tests quote_exec_argument, which
 * builds the Exec line.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "platform/autostart.hpp"
#include "support/temp_dir.hpp"

namespace mirelo::platform {
namespace {

using testing::TempDir;

TEST(XdgAutostart, EnableWritesAnEntryThatStartsTheProgramAndDisableRemovesIt) {
    TempDir dir;
    const auto entry = dir / "config" / "autostart" / "dev.pelmor.mirelo.desktop";
    // The program path holds a space and non-ASCII text to exercise the Exec quoting; enable must
    // create the missing config/autostart folders.
    XdgAutostart autostart(entry, "岚栖", "/opt/岚栖 app/mirelo", {"--autostart"});

    EXPECT_EQ(autostart.is_enabled(), false);
    ASSERT_TRUE(autostart.enable());
    EXPECT_EQ(autostart.is_enabled(), true);
    std::ifstream in(entry);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("[Desktop Entry]\nType=Application\nName=岚栖\n"), std::string::npos) << text;
    // The program and each argument are quoted separately.
    EXPECT_NE(text.find("Exec=\"/opt/岚栖 app/mirelo\" \"--autostart\"\n"), std::string::npos) << text;

    ASSERT_TRUE(autostart.disable());
    EXPECT_EQ(autostart.is_enabled(), false);
    EXPECT_TRUE(autostart.disable()) << "disabling twice is not an error";
}

TEST(XdgAutostart, AnEntryHiddenByTheUserCountsAsOff) {
    TempDir dir;
    const auto entry = dir / "mirelo.desktop";
    // The entry exists, but Hidden=true marks it as switched off.
    std::ofstream(entry) << "[Desktop Entry]\nType=Application\nHidden=true\n";
    XdgAutostart autostart(entry, "岚栖", "/usr/bin/mirelo", {"--autostart"});
    EXPECT_EQ(autostart.is_enabled(), false);
}

TEST(XdgAutostart, AFolderThatCannotBeMadeRefusesEnable) {
    TempDir dir;
    // A regular file in place of the folder makes the folder creation fail, so enable returns a
    // non-empty error and nothing counts as enabled.
    std::ofstream(dir / "autostart") << "a file where the folder should be";
    XdgAutostart autostart(dir / "autostart" / "mirelo.desktop", "岚栖", "/usr/bin/mirelo", {"--autostart"});
    const auto enabled = autostart.enable();
    ASSERT_FALSE(enabled);
    EXPECT_FALSE(enabled.error().empty());
    EXPECT_EQ(autostart.is_enabled(), false);
}

TEST(XdgAutostart, ExecArgumentsAreQuotedForTheDesktopEntry) {
    // Each argument is wrapped in double quotes. A quote, backquote, dollar or backslash gets a
    // backslash, and then every backslash is doubled again, so say "x" becomes "say \\"x\\"" and
    // C:\dir becomes "C:\\\\dir"; a percent sign is doubled.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"--autostart", R"("--autostart")"},
        {"a b", R"("a b")"},
        {R"(say "x")", R"("say \\"x\\"")"},
        {"$HOME`id`", R"("\\$HOME\\`id\\`")"},
        {R"(C:\dir)", R"("C:\\\\dir")"},
        {"100%", R"("100%%")"},
    };
    for (const auto& [argument, quoted] : cases) {
        EXPECT_EQ(quote_exec_argument(argument), quoted) << argument;
    }
}

}  // namespace
}  // namespace mirelo::platform
