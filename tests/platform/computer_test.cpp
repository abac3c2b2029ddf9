/*
 * Checks that host_name returns the kernel's uname node name unchanged and that processor_count
 * equals std::thread::hardware_concurrency.
 */
#include "platform/computer.hpp"

#include <sys/utsname.h>

#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace mirelo::platform {
namespace {

TEST(HostName, TheKernelsNameAsItIs) {
    utsname uts{};
    ASSERT_EQ(::uname(&uts), 0);
    EXPECT_EQ(host_name(), std::optional<std::string>(uts.nodename));
}

TEST(ProcessorCount, ProcessorsOnline) {
    const unsigned count = processor_count();
    EXPECT_GE(count, 1u);
    EXPECT_EQ(count, std::thread::hardware_concurrency());
}

}  // namespace
}  // namespace mirelo::platform
