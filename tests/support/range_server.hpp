#pragma once
// The tests' HTTP file server (range_server.py beside this file) as a child of the test, with
// the files it serves, the URLs of their misbehaving replies and the log of what was asked.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.hpp"

namespace mirelo::testing {

class RangeServer {
public:
    // Serves the folder `dir`/files; keeps its port file and request log in `dir`.
    explicit RangeServer(const std::filesystem::path& dir);

    std::filesystem::path files() const { return dir_ / "files"; }

    // The URL of a served file, answered with the replies named in `modes` (see the script).
    std::string url(std::string_view name, std::string_view modes = "normal") const;

    // Each request so far as its path, a tab and its Range header ("-" for none).
    std::vector<std::string> requests() const;

private:
    std::filesystem::path dir_;
    std::optional<ChildProcess> process_;
    std::string port_;
};

// `size` bytes that repeat only after a long while, so that a byte out of place shows.
std::string patterned_bytes(std::size_t size);

}  // namespace mirelo::testing
