// Build-time generator: turns the page folder ui/ and the application icon into one C++ source
// file that the configuration library compiles in.
//
//   mirelo_embed_assets OUTPUT.cpp ICON.png UI_DIR [FILE...]
//
// FILE... are the files under UI_DIR to embed (the build passes every file it finds there, so
// that adding or removing one changes this command and reruns it). Each becomes an entry keyed
// "/" + its path inside UI_DIR, Brotli-compressed, with the policy digests of the scripts: every
// ".js" file goes into the global list, every ".html" file gets its own list of inline scripts.
// An ".html" file is embedded with an integrity attribute on each script element that loads one
// of the ".js" files, carrying that file's digest: the source pages never hold a digest that a
// change to a script could leave stale.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <brotli/encode.h>
#include <fmt/format.h>

#include "common/encoding.hpp"
#include "config/script_digests.hpp"

namespace fs = std::filesystem;

namespace {

struct Entry {
    std::string key;
    std::vector<std::uint8_t> stored;
    std::size_t decoded_size = 0;
};

struct Page {
    std::string key;
    std::vector<std::string> sources;
};

std::optional<std::vector<std::uint8_t>> read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) {
        return std::nullopt;
    }
    return bytes;
}

// The encoder's text mode only tunes its context modelling; a wrong guess costs a few bytes,
// never correctness, so the extension is a good enough hint.
bool is_text(std::string_view key) {
    static constexpr std::string_view text_extensions[] = {
        ".html", ".htm", ".js", ".mjs", ".css", ".svg", ".json", ".txt", ".xml", ".md", ".map"};
    return std::any_of(std::begin(text_extensions), std::end(text_extensions),
                       [&](std::string_view ext) { return key.ends_with(ext); });
}

std::optional<std::vector<std::uint8_t>> compress(const std::vector<std::uint8_t>& input, bool text) {
    std::size_t size = BrotliEncoderMaxCompressedSize(input.size());
    if (size == 0) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> out(size);
    if (BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW,
                              text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC, input.size(),
                              input.data(), &size, out.data()) == BROTLI_FALSE) {
        return std::nullopt;
    }
    out.resize(size);
    return out;
}

// A C++ string literal for any bytes. Octal escapes stop after three digits, so unlike "\x"
// they cannot swallow a following character.
std::string literal(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(c);
        } else if (byte >= 0x20 && byte < 0x7f) {
            out.push_back(c);
        } else {
            out += fmt::format("\\{:03o}", byte);
        }
    }
    out.push_back('"');
    return out;
}

void write_bytes(std::string& out, std::string_view name, const std::vector<std::uint8_t>& bytes) {
    out += fmt::format("constexpr std::array<std::uint8_t, {}> {} = {{{{", bytes.size(), name);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out += (i % 16 == 0) ? "\n    " : " ";
        out += fmt::format("0x{:02x},", bytes[i]);
    }
    out += "\n}};\n\n";
}

void write_texts(std::string& out, std::string_view name, const std::vector<std::string>& texts) {
    out += fmt::format("constexpr std::array<std::string_view, {}> {} = {{{{\n", texts.size(), name);
    for (const auto& text : texts) {
        out += fmt::format("    {},\n", literal(text));
    }
    out += "}};\n\n";
}

std::string generate(const std::vector<Entry>& entries, const std::vector<std::string>& global,
                     const std::vector<Page>& pages, const std::vector<std::uint8_t>& icon) {
    std::string out =
        "// Generated at build time by mirelo_embed_assets from ui/ and the application icon.\n"
        "// Do not edit: changes to those files regenerate it.\n\n"
        "#include <array>\n#include <cstdint>\n#include <span>\n#include <string_view>\n\n"
        "#include \"config/assets.hpp\"\n#include \"config/embedded_icon.hpp\"\n\n"
        "namespace mirelo::config {\n\nnamespace {\n\n";

    for (std::size_t i = 0; i < entries.size(); ++i) {
        out += fmt::format("// {}: {} bytes, {} stored\n", entries[i].key, entries[i].decoded_size,
                           entries[i].stored.size());
        write_bytes(out, fmt::format("stored_{}", i), entries[i].stored);
    }
    out += fmt::format("constexpr std::array<Asset, {}> assets = {{{{\n", entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        out += fmt::format("    Asset{{{}, stored_{}}},\n", literal(entries[i].key), i);
    }
    out += "}};\n\n";

    write_texts(out, "global_sources", global);
    for (std::size_t i = 0; i < pages.size(); ++i) {
        write_texts(out, fmt::format("page_sources_{}", i), pages[i].sources);
    }
    out += fmt::format("constexpr std::array<PageSources, {}> pages = {{{{\n", pages.size());
    for (std::size_t i = 0; i < pages.size(); ++i) {
        out += fmt::format("    PageSources{{{}, page_sources_{}}},\n", literal(pages[i].key), i);
    }
    out += "}};\n\n";

    write_bytes(out, "icon_png", icon);

    out +=
        "}  // namespace\n\n"
        "const AssetSet& embedded_assets() {\n"
        "    static const AssetSet set(assets, global_sources, pages);\n"
        "    return set;\n"
        "}\n\n"
        "std::span<const std::uint8_t> embedded_icon_png() { return icon_png; }\n\n"
        "}  // namespace mirelo::config\n";
    return out;
}

// Replaces the output in one step, so that a failed run never leaves a half-written file that
// the build would take as up to date.
bool write_output(const fs::path& path, std::string_view text) {
    const fs::path temp = fs::path(path).concat(".tmp");
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        out.close();
        if (!out) {
            return false;
        }
    }
    std::error_code error;
    fs::rename(temp, path, error);
    return !error;
}

int run(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: mirelo_embed_assets OUTPUT.cpp ICON.png UI_DIR [FILE...]\n");
        return 2;
    }
    const fs::path output = argv[1];
    const fs::path icon_path = argv[2];
    const fs::path ui_dir = fs::absolute(argv[3]).lexically_normal();

    std::vector<Entry> entries;
    std::vector<Page> pages;
    std::vector<std::string> global;
    std::vector<std::pair<std::string, fs::path>> files;
    for (int i = 4; i < argc; ++i) {
        const fs::path file = fs::absolute(argv[i]).lexically_normal();
        const fs::path relative = file.lexically_relative(ui_dir);
        if (relative.empty() || *relative.begin() == "..") {
            std::fprintf(stderr, "mirelo_embed_assets: %s is not inside %s\n", file.c_str(),
                         ui_dir.c_str());
            return 1;
        }
        files.emplace_back("/" + relative.generic_string(), file);
    }
    std::sort(files.begin(), files.end());
    files.erase(std::unique(files.begin(), files.end()), files.end());

    // Every file is read before any page is written out: a page needs the digests of the
    // scripts it loads.
    std::vector<std::vector<std::uint8_t>> contents;
    std::map<std::string, std::string, std::less<>> integrity_by_key;
    for (const auto& [key, file] : files) {
        auto bytes = read_bytes(file);
        if (!bytes) {
            std::fprintf(stderr, "mirelo_embed_assets: cannot read %s\n", file.c_str());
            return 1;
        }
        if (key.ends_with(".js")) {
            integrity_by_key.emplace(key, mirelo::config::script_integrity(*bytes));
            global.push_back(mirelo::config::script_hash_source(*bytes));
        }
        contents.push_back(std::move(*bytes));
    }

    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::string& key = files[i].first;
        std::vector<std::uint8_t>& bytes = contents[i];
        if (key.ends_with(".html")) {
            const std::string html = mirelo::config::with_script_integrity(
                std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), key,
                integrity_by_key);
            bytes.assign(html.begin(), html.end());
        }
        auto stored = compress(bytes, is_text(key));
        if (!stored) {
            std::fprintf(stderr, "mirelo_embed_assets: cannot compress %s\n", files[i].second.c_str());
            return 1;
        }
        entries.push_back({key, std::move(*stored), bytes.size()});

        if (key.ends_with(".html")) {
            const std::string_view html(reinterpret_cast<const char*>(bytes.data()), bytes.size());
            Page page{key, {}};
            for (const std::string_view script : mirelo::config::inline_scripts(html)) {
                page.sources.push_back(mirelo::config::script_hash_source(mirelo::as_bytes(script)));
            }
            pages.push_back(std::move(page));
        }
    }

    const auto icon = read_bytes(icon_path);
    if (!icon) {
        std::fprintf(stderr, "mirelo_embed_assets: cannot read %s\n", icon_path.c_str());
        return 1;
    }

    if (!write_output(output, generate(entries, global, pages, *icon))) {
        std::fprintf(stderr, "mirelo_embed_assets: cannot write %s\n", output.c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
