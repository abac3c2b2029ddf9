/*
 * Tests the PC-mode receiver helpers: the display name taken from COMPUTERNAME or else the host
 * name, the reading of the receiver slot, and the receiver start that fills the slot and the log.
 * The host-name cases run in a forked child that unshares its UTS namespace, so sethostname
 * changes only that child's name. If the namespace cannot be made, the test is skipped. The start
 * tests poll with eventually because the slot is filled after spawn_receiver_start returns.
 */
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "common/state_slots.hpp"
#include "pcmode/receiver.hpp"
#include "support/files.hpp"
#include "support/headless_app.hpp"
#include "support/child_process.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mirelo::pcmode {
namespace {

using testing::HeadlessApp;
using testing::TempDir;

// A child that fails to set up its namespace returns this prefix plus the errno text, so the
// parent can tell that case apart from a real name.
constexpr std::string_view no_namespace = "no UTS namespace: ";

// pc_display_name() in a UTS namespace of its own whose host name is `host`.
std::optional<std::string> name_with_host(const std::string& host) {
    return testing::in_child([&host]() -> std::string {
        // The host name is passed with an explicit length, so it needs no terminating NUL; an
        // empty host makes the node name empty.
        if (::unshare(CLONE_NEWUTS) != 0 || ::sethostname(host.data(), host.size()) != 0) {
            return std::string(no_namespace) + std::strerror(errno);
        }
        return pc_display_name();
    });
}

TEST(PcDisplayName, TheVariableWhenItIsTextThenTheHostName) {
    struct Case {
        const char* label;
        std::optional<std::string> variable;
        std::string host;
        std::string expected;
    };
    // An empty variable is kept as an empty name, while invalid or cut UTF-8 falls back to the
    // host name. With neither usable, the fixed fallback name is returned.
    const Case cases[] = {
        {"variable wins", "办公室-PC", "lab-host", "办公室-PC"},
        {"an empty variable stays empty", "", "lab-host", ""},
        {"no variable", std::nullopt, "lab-host", "lab-host"},
        {"a variable that is not UTF-8", "PC-\xff\xfe", "lab-host", "lab-host"},
        {"a cut UTF-8 sequence", "\xe5\x8a", "lab-host", "lab-host"},
        {"no variable, no host name", std::nullopt, "", "这台电脑"},
        {"neither is UTF-8", "\xc0\x80", "lab-\xff", "这台电脑"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case sets COMPUTERNAME to its value, with nullopt leaving it unset.
        testing::ScopedEnv variable("COMPUTERNAME", c.variable);
        const auto name = name_with_host(c.host);
        ASSERT_TRUE(name.has_value());
        if (name->starts_with(no_namespace)) {
            // GTEST_SKIP ends the whole test at the first case whose child could not unshare, not
            // just that case.
            GTEST_SKIP() << *name;
        }
        EXPECT_EQ(*name, c.expected);
    }
}

// An empty slot answers "starting". A stored error is returned word for word while no handle is
// running, and a running handle comes back as the same shared pointer.
TEST(ReceiverSlot, AnswersStartingThenTheOutcome) {
    {
        EdgeSlot slot;
        EXPECT_EQ(receiver_or_error(slot).error(), "接收口还在启动，稍等再试");
        *slot.error.lock() = "端口 38212 起往后 10 个都被占了";
        EXPECT_EQ(receiver_or_error(slot).error(), "端口 38212 起往后 10 个都被占了");
    }
    {
        EdgeSlot slot;
        auto handle = std::make_shared<edge::EdgeHandle>();
        *slot.running.lock() = handle;
        ASSERT_TRUE(receiver_or_error(slot));
        EXPECT_EQ(*receiver_or_error(slot), handle);
    }
    {
        // A poisoned field counts as empty.
        EdgeSlot slot;
        *slot.running.lock() = std::make_shared<edge::EdgeHandle>();
        try {
            // Throwing while this guard holds the lock is what poisons running.
            auto guard = slot.running.lock();
            throw std::runtime_error("fault");
        } catch (const std::runtime_error&) {
        }
        EXPECT_EQ(receiver_or_error(slot).error(), "接收口还在启动，稍等再试");
    }
}

TEST(StartReceiver, AFolderThatCannotBeFoundIsLoggedAndStoredWithoutThePrefix) {
    TempDir dir;
    HeadlessApp app(dir.path());
    // break_folders makes the folder lookup fail with the given reason.
    app.break_folders("没有 HOME");
    spawn_receiver_start(app);
    ASSERT_TRUE(testing::eventually([&] { return app.slots().edge.error.lock()->has_value(); }));
    EXPECT_EQ(*app.slots().edge.error.lock(), "找不到程序数据目录：没有 HOME");
    // A failed start leaves running empty, so only the error is seen.
    EXPECT_FALSE(*app.slots().edge.running.lock());
}

TEST(StartReceiver, ARunningReceiverIsStoredAndLogged) {
    TempDir dir;
    HeadlessApp app(dir.path());
    spawn_receiver_start(app);
    // If the wait times out, the stored error is printed to explain why.
    ASSERT_TRUE(testing::eventually([&] { return receiver_or_error(app.slots().edge).has_value(); }))
        << receiver_or_error(app.slots().edge).error();
    const auto handle = *receiver_or_error(app.slots().edge);
    EXPECT_EQ(handle->data_dir, *app.app_data_dir() / "edge");
    EXPECT_EQ(handle->state->version, "0.3.0");
    const auto lines = testing::read_lines(*app.app_log_dir() / "mirelo.log");
    ASSERT_EQ(lines.size(), 2u);  // the mDNS responder's absence, then the start line
    // The log line shows the port and only the first 16 characters of the fingerprint, followed by
    // an ellipsis.
    EXPECT_NE(lines[1].find(fmt::format("接收口开在端口 {}，证书指纹 {}…", handle->port, handle->fingerprint.substr(0, 16))),
              std::string::npos);
}

}  // namespace
}  // namespace mirelo::pcmode
