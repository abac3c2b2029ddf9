// The tray's menu, its handlers and the update indicator, on the real Qt shell with the
// display-free platform (the tray host itself is exercised by the end-to-end tests).

#include <cstdlib>
#include <fstream>
#include <functional>

#include <unistd.h>

#include <QAction>
#include <QCoreApplication>
#include <QMenu>
#include <QSystemTrayIcon>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/lifecycle.hpp"
#include "app/tray.hpp"
#include "config/context.hpp"
#include "shell/sanitizer_defaults.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace mirelo::app {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// One shell for the whole test program: Qt allows one application object per process.
class Tray : public ::testing::Test {
protected:
    // Runs once before all Tray tests. It selects the offscreen platform and points XDG data and
    // config at the temp folder, so the paths log_file and autostart_entry compute are where the
    // shell writes. It then builds the one shell and its tray.
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
        ::setenv("XDG_DATA_HOME", (dir_->path() / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (dir_->path() / "config").c_str(), 1);
        // argc and argv are static because Qt's application object keeps references to them for
        // its whole life.
        static int argc = 1;
        static char name[] = "tray_test";
        static char* argv[] = {name, nullptr};
        shell::ShellBuilder builder;
        builder.on_run_event = on_run_event;
        builder.autostart_arguments = {"--autostart"};
        builder.update_indicator = set_update_indicator;
        builder.window_program = MIRELO_WINDOW_PROGRAM;
        auto context = config::generated_context(config::embedded_assets());
        ASSERT_TRUE(context);
        auto built = shell::Shell::build(std::move(builder), std::move(*context), argc, argv);
        ASSERT_TRUE(built) << built.error();
        // Ownership is released and shell_ is never deleted, so the shell outlives every test in
        // the program.
        shell_ = built->release();
        ASSERT_TRUE(build_tray(*shell_));
    }

    // Only the temp folder is freed; the shell stays alive until the process ends.
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }

    // A null shell means the suite setup failed. Removing the log makes messages() see only this
    // test's lines.
    void SetUp() override {
        ASSERT_NE(shell_, nullptr);
        fs::remove(log_file());
    }

    static fs::path log_file() { return dir_->path() / "data" / "dev.pelmor.mirelo" / "logs" / "mirelo.log"; }
    static fs::path autostart_entry() {
        return dir_->path() / "config" / "autostart" / "dev.pelmor.mirelo.desktop";
    }

    // The logged messages, without their time stamps.
    static std::vector<std::string> messages() {
        std::vector<std::string> result;
        for (const auto& line : testing::read_lines(log_file())) {
            // Each log line is assumed to begin with a 24-character time stamp, which is dropped.
            result.push_back(line.substr(24));
        }
        return result;
    }

    static QMenu& menu() { return *shell_->tray("main")->contextMenu(); }

    static inline TempDir* dir_ = nullptr;
    static inline shell::Shell* shell_ = nullptr;
};

TEST_F(Tray, MenuHasItsFiveEntriesInOrder) {
    struct Entry {
        std::string id;
        std::string text;
        bool checkable;
        bool separator;
    };
    // The separator is the only entry with an empty id and text; the autostart item is the only
    // checkable one.
    const std::vector<Entry> expected = {
        {"open", "打开岚栖", false, false},
        {"update", "检查更新", false, false},
        {"autostart", "登录时打开岚栖", true, false},
        {"", "", false, true},
        {"quit", "退出岚栖", false, false},
    };
    const auto actions = menu().actions();
    ASSERT_EQ(actions.size(), static_cast<qsizetype>(expected.size()));
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const QAction* action = actions[static_cast<qsizetype>(i)];
        EXPECT_EQ(action->objectName().toStdString(), expected[i].id);
        EXPECT_EQ(action->text().toStdString(), expected[i].text);
        EXPECT_EQ(action->isCheckable(), expected[i].checkable);
        EXPECT_EQ(action->isSeparator(), expected[i].separator);
        EXPECT_TRUE(action->isEnabled());
        EXPECT_TRUE(action->shortcut().isEmpty());
    }
    // The config folder starts empty, so no autostart entry exists yet and the item is unchecked.
    EXPECT_FALSE(actions[2]->isChecked());
    EXPECT_EQ(shell_->tray("main")->toolTip().toStdString(), "岚栖");
    ASSERT_TRUE(shell_->tray_items());
    EXPECT_EQ(shell_->tray_items()->update, actions[1]);
    EXPECT_EQ(shell_->tray_items()->autostart, actions[2]);
}

TEST_F(Tray, TogglingStartAtLoginTwiceRestoresEntryAndCheckMark) {
    QAction* autostart = shell_->tray_items()->autostart;
    on_tray_menu_event(*shell_, "autostart");
    EXPECT_TRUE(autostart->isChecked());
    ASSERT_TRUE(fs::exists(autostart_entry()));
    // The entry must end a line with the quoted program path followed by the quoted "--autostart"
    // argument from the builder.
    EXPECT_NE(testing::read_text(autostart_entry()).find("\" \"--autostart\"\n"), std::string::npos);

    on_tray_menu_event(*shell_, "autostart");
    EXPECT_FALSE(autostart->isChecked());
    EXPECT_FALSE(fs::exists(autostart_entry()));
    // Each toggle logs one line, first the on state, then the off state.
    EXPECT_EQ(messages(), (std::vector<std::string>{"登录时打开岚栖：开", "登录时打开岚栖：关"}));
}

TEST_F(Tray, ARefusedEnableIsLoggedAndTheCheckMarkShowsTheStateReadAfterwards) {
    // A regular file where the autostart folder belongs makes writing the entry fail.
    const fs::path folder = autostart_entry().parent_path();
    fs::remove_all(folder);
    fs::create_directories(folder.parent_path());
    std::ofstream(folder) << "a file where the folder should be";
    ASSERT_TRUE(fs::is_regular_file(folder));
    QAction* autostart = shell_->tray_items()->autostart;
    // The handler must set the check mark from the state it reads back (off), not keep the state
    // the click left.
    autostart->setChecked(true);  // as the menu itself flips it on a click

    on_tray_menu_event(*shell_, "autostart");
    EXPECT_FALSE(autostart->isChecked());
    const auto lines = messages();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("改「登录时打开岚栖」没成：")) << lines[0];
    // Removes the blocking file so later tests can create the folder.
    fs::remove(folder);
}

TEST_F(Tray, UpdateIndicatorShowsAnOfferedVersionAndRestoresThePlainTexts) {
    // The item text and tooltip gain the version, while objectName stays "update", so menu events
    // still reach the same handler.
    set_update_indicator(*shell_, "0.4.0");
    EXPECT_EQ(shell_->tray_items()->update->text().toStdString(), "有新版本 0.4.0 · 点击更新");
    EXPECT_EQ(shell_->tray("main")->toolTip().toStdString(), "岚栖 · 有新版本 0.4.0");
    EXPECT_EQ(shell_->tray_items()->update->objectName().toStdString(), "update");

    // From another thread, as the update check calls it: carried out on the event loop.
    std::thread([] { shell_->set_update_indicator(std::nullopt); }).join();
    // The call from the other thread only queues the change, so the texts revert only after the
    // event loop runs it here.
    QCoreApplication::processEvents();
    EXPECT_EQ(shell_->tray_items()->update->text().toStdString(), "检查更新");
    EXPECT_EQ(shell_->tray("main")->toolTip().toStdString(), "岚栖");
}

TEST_F(Tray, AnUnknownMenuIdAndOtherIconEventsDoNothing) {
    // Menu ids match byte for byte: "Quit" differs from "quit", and the empty id matches nothing.
    on_tray_menu_event(*shell_, "Quit");
    on_tray_menu_event(*shell_, "");
    // Right clicks, double clicks and a left click with the flag false must not open a window; the
    // next test opens one with the flag true.
    on_tray_icon_event(*shell_, {TrayIconEvent::Kind::Click, TrayIconEvent::Button::Right, true});
    on_tray_icon_event(*shell_, {TrayIconEvent::Kind::Click, TrayIconEvent::Button::Left, false});
    on_tray_icon_event(*shell_, {TrayIconEvent::Kind::DoubleClick, TrayIconEvent::Button::Left, true});
    QCoreApplication::processEvents();
    // No window and an empty log show that none of these events acted.
    EXPECT_EQ(shell_->window("main"), nullptr);
    EXPECT_TRUE(messages().empty());
}

TEST_F(Tray, StartAtLoginIsCheckedAtBuildWhenTheEntryIsOn) {
    struct Case {
        const char* label;
        std::function<void()> prepare;
        bool checked;
    };
    const fs::path entry = autostart_entry();
    // Each case sets the entry's state, then rebuilds the tray, which reads the autostart state at
    // build time. A hidden entry and a failed query both leave the item unchecked.
    const std::vector<Case> cases = {
        {"entry present", [&] { ASSERT_TRUE(shell_->autostart().enable()); }, true},
        {"entry absent", [&] { ASSERT_TRUE(shell_->autostart().disable()); }, false},
        {"entry hidden by the user",
         [&] {
             fs::create_directories(entry.parent_path());
             std::ofstream(entry) << "[Desktop Entry]\nHidden=true\n";
         },
         false},
        {"query fails",
         [&] {
             fs::remove_all(entry.parent_path());
             std::ofstream(entry.parent_path()) << "not a folder";
         },
         false},
    };
    for (const auto& c : cases) {
        c.prepare();
        ASSERT_TRUE(build_tray(*shell_)) << c.label;
        EXPECT_EQ(shell_->tray_items()->autostart->isChecked(), c.checked) << c.label;
        // The third action must be the new autostart item, so the rebuild replaced the menu rather
        // than adding to it.
        EXPECT_EQ(menu().actions()[2], shell_->tray_items()->autostart) << "the rebuilt tray replaced the old one";
    }
    // Removes the "not a folder" file the last case left.
    fs::remove(entry.parent_path());
}

// The window runs in a process of its own, started once: a later "打开岚栖" or left click
// brings that window forward rather than start another. (What the window looks like is seen
// on a real desktop, tests/app/desktop_test.cpp.)
TEST_F(Tray, ShowMainWindowStartsOneWindowProcessAndBringsItBack) {
    // Tests run in declaration order, so no earlier test may have opened the window.
    ASSERT_EQ(shell_->window("main"), nullptr);
    on_tray_icon_event(*shell_, {TrayIconEvent::Kind::Click, TrayIconEvent::Button::Left, true});
    shell::WindowProcess* window = shell_->window("main");
    ASSERT_NE(window, nullptr);
    const pid_t pid = window->pid();
    EXPECT_NE(pid, ::getpid());
    // /proc/<pid>/exe shows that the child runs the window program rather than a copy of the test.
    EXPECT_EQ(fs::read_symlink(fmt::format("/proc/{}/exe", pid)), fs::path(MIRELO_WINDOW_PROGRAM));

    // Both the "open" item and a direct call must reuse the running window.
    on_tray_menu_event(*shell_, "open");
    show_main_window(*shell_);
    EXPECT_EQ(shell_->window("main"), window) << "no second window";
    EXPECT_EQ(window->pid(), pid);
    EXPECT_TRUE(window->running());
    EXPECT_TRUE(messages().empty());
}

// Runs last in the program (gtest keeps declaration order): quitting ends the shell.
// A window left open ends with the program.
TEST_F(Tray, QuitMakesAnExitRequestWithCodeZeroThatIsGranted) {
    show_main_window(*shell_);
    const shell::WindowProcess* window = shell_->window("main");
    ASSERT_NE(window, nullptr);
    // The /proc path is taken before quitting. Afterwards it must be gone, because even an exited,
    // unreaped process keeps its /proc entry.
    const fs::path process = fmt::format("/proc/{}", window->pid());
    on_tray_menu_event(*shell_, "quit");
    QCoreApplication::processEvents();
    // The log must hold exactly the exit request with code 0, then the exit line.
    EXPECT_EQ(messages(), (std::vector<std::string>{"收到退出请求 code=Some(0)", "退出"}));
    EXPECT_FALSE(fs::exists(process)) << "the window's process is ended and reaped";
}

}  // namespace
}  // namespace mirelo::app
