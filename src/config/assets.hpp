#pragma once
// The page's files, Brotli-compressed into the executable at build time, with the content
// security policy sources computed from them in the same step.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mirelo::config {

struct Asset {
    std::string_view key;                  // "/" + path inside ui/, e.g. "/index.html"
    std::span<const std::uint8_t> stored;  // Brotli stream
};

struct PageSources {
    std::string_view page;                        // key of an HTML asset
    std::span<const std::string_view> sources;    // digests of its inline scripts
};

class AssetSet {
public:
    AssetSet(std::span<const Asset> assets, std::span<const std::string_view> global_script_sources,
             std::span<const PageSources> page_sources);

    // The decoded bytes of the asset under exactly this key, decoded anew on every call.
    // Nothing for an unknown key or a stream that fails to decode: never a partial file.
    std::optional<std::vector<std::uint8_t>> asset_bytes(std::string_view key) const;

    // The global script digests followed by the page's own list.
    std::vector<std::string_view> csp_sources(std::string_view page_key) const;

    std::span<const Asset> entries() const { return assets_; }

private:
    std::span<const Asset> assets_;
    std::span<const std::string_view> global_;
    std::span<const PageSources> pages_;
};

// The set generated from ui/ when the program was built.
const AssetSet& embedded_assets();

// The content type the shell serves an asset with, chosen by its file extension.
std::string_view content_type_for(std::string_view key);

}  // namespace mirelo::config
