#include <fstream>
#include <chrono>
#include <future>
#include <regex>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/encoding.hpp"
#include "edge/edge.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace mirelo::edge {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using testing::TempDir;

// A base port with ten free ports above it, as far as a quick look can tell. Each test
// process starts looking somewhere else (ctest runs them side by side), so they do not race
// for the same range.
std::uint16_t free_port_range() {
    asio::io_context io;
    const auto all_free = [&](std::uint16_t base) {
        for (std::uint16_t i = 0; i < port_tries; ++i) {
            if (!bind_listener(io.get_executor(), static_cast<std::uint16_t>(base + i), 1)) {
                return false;
            }
        }
        return true;
    };
    const unsigned start = 41000 + (static_cast<unsigned>(::getpid()) % 1500) * 10;
    for (unsigned base = start; base + port_tries < 60000; base += 10) {
        if (all_free(static_cast<std::uint16_t>(base))) {
            return static_cast<std::uint16_t>(base);
        }
    }
    return 0;
}

class StartEdge : public ::testing::Test {
protected:
    Result<EdgeHandle> start(std::uint16_t port) {
        EdgeConfig config{.data_dir = dir_ / "edge",
                          .pc_name = "DESKTOP-7",
                          .version = "0.3.0",
                          .log = [this](std::string_view line) { lines_.emplace_back(line); },
                          .port = port};
        auto done = asio::co_spawn(io_, start_edge(std::move(config)), asio::use_future);
        // A started receiver's accept loop never ends, so run only until the start has.
        while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            io_.run_one();
        }
        return done.get();
    }

    TempDir dir_;
    asio::io_context io_;
    std::vector<std::string> lines_;
};

TEST_F(StartEdge, FirstStartMakesItsFilesBindsAndSaysSo) {
    const std::uint16_t base = free_port_range();
    ASSERT_NE(base, 0);
    auto handle = start(base);
    ASSERT_TRUE(handle) << handle.error();
    EXPECT_EQ(handle->port, base);
    EXPECT_EQ(handle->data_dir, dir_ / "edge");
    EXPECT_TRUE(std::regex_match(handle->pc_id, std::regex("[0-9a-f]{12}")));
    const auto cert = testing::file_bytes(dir_ / "edge" / "cert.der");
    EXPECT_EQ(handle->fingerprint, hex_lower(sha256(cert)));
    EXPECT_TRUE(std::filesystem::exists(dir_ / "edge" / "key.der"));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "edge" / "phones.json.tmp"));
    ASSERT_NE(handle->state, nullptr);
    EXPECT_EQ(handle->state->pc_name, "DESKTOP-7");
    EXPECT_NE(handle->state->client, nullptr);
    EXPECT_FALSE(handle->state->engine.lock()->has_value());
    // No mDNS responder answers in the tests (they have no system bus): the advertisement
    // says so in the log and waits for one while the receiver serves.
    ASSERT_EQ(lines_.size(), 2u);
    EXPECT_TRUE(lines_[0].starts_with("局域网广播起不来：")) << lines_[0];
    EXPECT_NE(handle->mdns, nullptr);
    EXPECT_EQ(lines_[1], fmt::format("接收口开在端口 {}，证书指纹 {}…", base, handle->fingerprint.substr(0, 16)));

    // The port is ours while the handle lives; a second start moves to the next one and
    // keeps the identity.
    auto second = start(base);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->port, base + 1);
    EXPECT_EQ(second->fingerprint, handle->fingerprint);
    EXPECT_EQ(second->pc_id, handle->pc_id);
}

TEST_F(StartEdge, TenTakenPortsEndTheStart) {
    const std::uint16_t base = free_port_range();
    ASSERT_NE(base, 0);
    std::vector<tcp::acceptor> taken;
    for (std::uint16_t i = 0; i < port_tries; ++i) {
        auto listener = bind_listener(io_.get_executor(), static_cast<std::uint16_t>(base + i), 1);
        ASSERT_TRUE(listener) << "port " << base + i << " is in use elsewhere";
        taken.push_back(std::move(*listener));
    }
    const auto handle = start(base);
    ASSERT_FALSE(handle);
    EXPECT_EQ(handle.error(), fmt::format("端口 {} 起往后 10 个都被占了", base));
    EXPECT_TRUE(lines_.empty());
}

TEST_F(StartEdge, AnUnreadableEngineLinkEndsTheStartWithItsText) {
    const std::uint16_t base = free_port_range();
    ASSERT_NE(base, 0);
    std::filesystem::create_directories(dir_ / "edge");
    std::ofstream(dir_ / "edge" / "engine.json") << "{ not json";
    const auto handle = start(base);
    ASSERT_FALSE(handle);
    EXPECT_TRUE(handle.error().starts_with("engine.json 读不懂：")) << handle.error();
    EXPECT_TRUE(lines_.empty()) << "a failed start says nothing of a port or an advertisement";
}

// A byte appended to the certificate file changes the fingerprint that phones pin but not
// the certificate the server would present: the receiver must not come up with that pair.
TEST_F(StartEdge, ACertificateFileWithAByteAppendedEndsTheStart) {
    const std::uint16_t base = free_port_range();
    ASSERT_NE(base, 0);
    {
        auto first = start(base);
        ASSERT_TRUE(first) << first.error();
    }
    const auto cert_path = dir_ / "edge" / "cert.der";
    std::ofstream(cert_path, std::ios::binary | std::ios::app) << '\n';
    lines_.clear();

    const auto handle = start(base);
    ASSERT_FALSE(handle);
    EXPECT_TRUE(handle.error().starts_with("证书装不上：")) << handle.error();
    EXPECT_NE(handle.error().find("trailing data"), std::string::npos) << handle.error();
    EXPECT_TRUE(lines_.empty()) << "a failed start says nothing of a port or an advertisement";
}

TEST_F(StartEdge, AnEngineLinkPresentAtStartIsLoaded) {
    const std::uint16_t base = free_port_range();
    ASSERT_NE(base, 0);
    std::filesystem::create_directories(dir_ / "edge");
    std::ofstream(dir_ / "edge" / "engine.json") << R"({"base":"http://127.0.0.1:38213/","key":"k"})";
    const auto handle = start(base);
    ASSERT_TRUE(handle) << handle.error();
    EXPECT_EQ(*handle->state->engine.lock(), (Engine{"http://127.0.0.1:38213/", "k"}));
}

}  // namespace
}  // namespace mirelo::edge
