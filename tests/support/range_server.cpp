/*
 * Starts range_server.py as a child that serves the files folder, and waits up to ten seconds for
 * its port file. URLs are built from that port, and the request log is read from the same folder.
 */
#include "support/range_server.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/files.hpp"

namespace mirelo::testing {

RangeServer::RangeServer(const std::filesystem::path& dir) : dir_(dir) {
    std::filesystem::create_directories(files());
    process_.emplace(std::vector<std::string>{"/usr/bin/python3",
                                              (source_dir() / "tests" / "support" / "range_server.py").string(),
                                              files().string(), (dir_ / "port").string(),
                                              (dir_ / "requests.log").string()},
                     EnvChanges{});
    // A server that never starts fails the test, but the object still exists with port_ empty.
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(dir_ / "port"); })) << "the file server never started";
    if (std::filesystem::exists(dir_ / "port")) {
        port_ = read_text(dir_ / "port");
    }
}

std::string RangeServer::url(std::string_view name, std::string_view modes) const {
    return fmt::format("http://127.0.0.1:{}/{}/{}", port_, modes, name);
}

std::vector<std::string> RangeServer::requests() const {
    if (!std::filesystem::exists(dir_ / "requests.log")) {
        return {};
    }
    // Before the first request the log does not exist, which gives an empty list rather than an
    // error.
    return read_lines(dir_ / "requests.log");
}

std::string patterned_bytes(std::size_t size) {
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        // Example: bytes 0, 1, 4 and 13 are 'a', 'h', 'c' and 'o'.
        content[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
    }
    return content;
}

}  // namespace mirelo::testing
