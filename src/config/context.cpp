/*
 * Builds the program's Context from values fixed at build time. These are the parsed release
 * version, the content security policy, the bundle icon paths, the updater key and install mode,
 * and the embedded icon if it passes a PNG signature check. The asset set is stored by pointer, so
 * it must outlive the returned Context.
 */
#include "config/context.hpp"

#include <algorithm>
#include <array>

#include "config/embedded_icon.hpp"

namespace mirelo::config {

namespace {

// Scripts may come only from the program's own origin; inline code is allowed for styles alone,
// and images may also be data: URLs.
constexpr std::string_view content_security_policy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:";

// The PNG file signature, compared with the icon's first bytes.
constexpr std::array<std::uint8_t, 8> png_signature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

// The built-in icon is the window and tray icon; bytes that are not a PNG would only make the
// shell fail later, so they count as "no icon" here.
std::optional<std::vector<std::uint8_t>> default_icon() {
    const std::span<const std::uint8_t> png = embedded_icon_png();
    // `<=` also rejects data that consists of the signature alone, since at least one byte must
    // follow it.
    if (png.size() <= png_signature.size() ||
        !std::equal(png_signature.begin(), png_signature.end(), png.begin())) {
        return std::nullopt;
    }
    return std::vector<std::uint8_t>(png.begin(), png.end());
}

}  // namespace

Result<Context> generated_context(const AssetSet& assets) {
    auto version = parse_semver(release_version());
    if (!version) {
        // An unparsable built-in version fails the whole context instead of defaulting, and the
        // parse error is kept as the cause.
        return fail(caused("内置版本号无法解析", version.error()));
    }
    return Context{
        .package =
            {
                .product_name = "岚栖",
                .executable_name = "mirelo",
                .source_package_name = "mirelo",
                .version = std::move(*version),
                .authors = "",
                .description = "岚栖 Windows 版",
                .identifier = identifier,
            },
        .content_security_policy = content_security_policy,
        .bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                         "icons/icon.ico"},
        .updater =
            {
                .pubkey = release_updater_key(),
                .windows_install_mode = "passive",
            },
        .assets = &assets,
        .default_icon = default_icon(),
    };
}

}  // namespace mirelo::config
