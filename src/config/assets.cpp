/*
 * Serves the page files stored in the build-generated tables. AssetSet only holds spans over that
 * data, so the data must outlive it. asset_bytes finds an asset by key and Brotli-decodes it on
 * each call through decode, which returns either the complete stream or nothing. csp_sources joins
 * the global script digests with the matching page's list, and content_type_for picks a media type
 * from a key's extension.
 */
#include "config/assets.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include <brotli/decode.h>

namespace mirelo::config {

namespace {

// Lets unique_ptr destroy the decoder on every return path of decode.
struct DecoderFree {
    void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

// The whole stream or nothing: a stream that is corrupt, cut short, or followed by stray
// bytes means the stored data is not what the build wrote, and serving part of a page is
// worse than serving none.
std::optional<std::vector<std::uint8_t>> decode(std::span<const std::uint8_t> stored) {
    const std::unique_ptr<BrotliDecoderState, DecoderFree> state(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    if (!state) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> out;
    // The compressed size is only a starting guess; the loop grows the buffer as the decoder asks.
    out.reserve(stored.size());
    std::size_t available_in = stored.size();
    const std::uint8_t* next_in = stored.data();
    while (true) {
        if (out.size() == out.capacity()) {
            // Doubles capacity with a 1024-byte floor, so empty input still gets room: a 300-byte
            // stream starts at 300, then grows to at least 1024, then 2048.
            out.reserve(std::max<std::size_t>(out.capacity() * 2, 1024));
        }
        const std::size_t produced = out.size();
        // Exposes the spare capacity for the decoder to write into; the next resize trims back the
        // available_out bytes it left unwritten.
        out.resize(out.capacity());
        std::size_t available_out = out.size() - produced;
        std::uint8_t* next_out = out.data() + produced;
        const BrotliDecoderResult result = BrotliDecoderDecompressStream(
            state.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
        out.resize(out.size() - available_out);
        switch (result) {
            case BROTLI_DECODER_RESULT_SUCCESS:
                // Success with input left over means stray bytes follow the stream.
                if (available_in != 0) {
                    return std::nullopt;
                }
                return out;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
                // Loops back, where the buffer grows if it is full.
                continue;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // all input given: truncated
            case BROTLI_DECODER_RESULT_ERROR:
                return std::nullopt;
        }
        // Reached only for a result value outside the cases above; treated as a failure.
        return std::nullopt;
    }
}

}  // namespace

AssetSet::AssetSet(std::span<const Asset> assets, std::span<const std::string_view> global_script_sources,
                   std::span<const PageSources> page_sources)
    : assets_(assets), global_(global_script_sources), pages_(page_sources) {}

std::optional<std::vector<std::uint8_t>> AssetSet::asset_bytes(std::string_view key) const {
    // A linear search, in which the first asset with an equal key wins.
    const auto found =
        std::find_if(assets_.begin(), assets_.end(), [&](const Asset& asset) { return asset.key == key; });
    if (found == assets_.end()) {
        return std::nullopt;
    }
    return decode(found->stored);
}

std::vector<std::string_view> AssetSet::csp_sources(std::string_view page_key) const {
    std::vector<std::string_view> sources(global_.begin(), global_.end());
    // An unknown page yields only the global list.
    const auto page = std::find_if(pages_.begin(), pages_.end(),
                                   [&](const PageSources& entry) { return entry.page == page_key; });
    if (page != pages_.end()) {
        sources.insert(sources.end(), page->sources.begin(), page->sources.end());
    }
    return sources;
}

std::string_view content_type_for(std::string_view key) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> types = {{
        {"html", "text/html"},
        {"js", "text/javascript"},
        {"css", "text/css"},
        {"png", "image/png"},
        {"svg", "image/svg+xml"},
        {"ico", "image/x-icon"},
        {"json", "application/json"},
    }};
    // Only the last path segment has an extension: "/a.b/c" has none. (No "/" at all: npos + 1
    // wraps to 0, the whole key.)
    const std::string_view name = key.substr(key.rfind('/') + 1);
    // The last dot wins, so "app.min.js" gives "js"; a name ending in "." gives an empty extension
    // that matches nothing.
    const std::size_t dot = name.rfind('.');
    if (dot != std::string_view::npos) {
        const std::string_view extension = name.substr(dot + 1);
        for (const auto& [known, type] : types) {
            // Only the key's character is lowercased, so the table entries must stay lowercase.
            // Comparing both full ranges also requires equal length, so "jsx" does not match "js".
            if (std::equal(extension.begin(), extension.end(), known.begin(), known.end(),
                           [](char a, char b) {
                               return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
                           })) {
                return type;
            }
        }
    }
    // Used when there is no extension or the extension is unknown.
    return "application/octet-stream";
}

}  // namespace mirelo::config
