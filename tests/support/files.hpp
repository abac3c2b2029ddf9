#pragma once
// Reading what the code under test wrote, and writing what it reads.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace mirelo::testing {

// The file's bytes as text, or "<error text>" when it cannot be read, so that a comparison
// failure shows why.
std::string read_text(const std::filesystem::path& file);

// The file's bytes; throws when it cannot be read.
std::vector<std::uint8_t> file_bytes(const std::filesystem::path& file);

// The lines of a text file without their line feeds; empty when it does not exist.
std::vector<std::string> read_lines(const std::filesystem::path& file);

// Creates or replaces the file with exactly these bytes; throws when it cannot.
void write_text(const std::filesystem::path& file, std::string_view text);

}  // namespace mirelo::testing
