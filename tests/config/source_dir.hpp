#pragma once
// The source tree the program was built from, for tests that compare the built-in data with
// the files it was made of. ctest passes MIRELO_SOURCE_DIR; run by hand, the test falls back to
// the tree this file sits in.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace mirelo::testing {

inline std::filesystem::path source_dir() {
    if (const char* dir = std::getenv("MIRELO_SOURCE_DIR"); dir != nullptr && *dir != '\0') {
        return dir;
    }
    return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
}

inline std::vector<std::uint8_t> file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path.string());
    }
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace mirelo::testing
