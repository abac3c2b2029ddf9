#include "platform/computer.hpp"

#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/child_process.hpp"
#include "support/scoped_env.hpp"

namespace mirelo::platform {
namespace {

using testing::ScopedEnv;

constexpr std::string_view no_namespace = "no UTS namespace: ";

// computer_name() in a UTS namespace of its own whose host name is `host`.
std::optional<std::string> name_with_host(const std::string& host) {
    return testing::in_child([&host]() -> std::string {
        if (::unshare(CLONE_NEWUTS) != 0 || ::sethostname(host.data(), host.size()) != 0) {
            return std::string(no_namespace) + std::strerror(errno);
        }
        return computer_name();
    });
}

TEST(ComputerName, VariableFirstThenHostName) {
    struct Case {
        const char* label;
        std::optional<std::string> variable;
        std::string host;
        std::string expected;
    };
    const Case cases[] = {
        {"variable wins", "办公室-PC", "lab-host", "办公室-PC"},
        {"empty variable", "", "lab-host", "lab-host"},
        {"no variable", std::nullopt, "lab-host", "lab-host"},
        {"no variable, no host name", std::nullopt, "", "这台电脑"},
        {"empty variable, no host name", "", "", "这台电脑"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ScopedEnv variable("COMPUTERNAME", c.variable);
        const auto name = name_with_host(c.host);
        ASSERT_TRUE(name.has_value());
        if (name->starts_with(no_namespace)) {
            GTEST_SKIP() << *name;
        }
        EXPECT_EQ(*name, c.expected);
    }
}

TEST(ComputerName, HostNameOfThisMachine) {
    ScopedEnv variable("COMPUTERNAME", std::nullopt);
    utsname uts{};
    ASSERT_EQ(::uname(&uts), 0);
    EXPECT_EQ(computer_name(), uts.nodename);
}

TEST(ProcessorCount, ProcessorsOnline) {
    const unsigned count = processor_count();
    EXPECT_GE(count, 1u);
    EXPECT_EQ(count, std::thread::hardware_concurrency());
}

}  // namespace
}  // namespace mirelo::platform
