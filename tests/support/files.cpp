/*
 * File helpers for tests: read_text turns a read failure into visible text, write_text and
 * file_bytes throw on failure, and read_lines returns whatever lines it can read.
 */
#include "support/files.hpp"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "common/files.hpp"

namespace mirelo::testing {

std::string read_text(const std::filesystem::path& file) {
    auto bytes = read_whole_file(file);
    // The angle brackets around the error text let a failing comparison show why the file could
    // not be read.
    return bytes ? *bytes : "<" + error_text(bytes.error()) + ">";
}

void write_text(const std::filesystem::path& file, std::string_view text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // A stream that failed to open also fails the write, so an unopenable file ends here too.
    if (!out.flush()) {
        throw std::runtime_error("cannot write " + file.string());
    }
}

std::vector<std::uint8_t> file_bytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + file.string());
    }
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> read_lines(const std::filesystem::path& file) {
    std::vector<std::string> lines;
    std::ifstream in(file, std::ios::binary);
    // getline drops only the line feed; binary mode keeps any carriage return, and a missing file
    // gives an empty vector.
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

}  // namespace mirelo::testing
