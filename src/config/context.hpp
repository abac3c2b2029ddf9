#pragma once
// The built-in configuration: everything the shell needs to know about the application,
// built once per process and read-only afterwards.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "common/semver.hpp"
#include "config/assets.hpp"

namespace mirelo::config {

// Names the per-user folders and the single-instance facility. Also written into the few
// places that must work before the configuration exists (the early log line).
inline constexpr std::string_view identifier = "dev.pelmor.mirelo";

struct PackageInfo {
    std::string_view product_name;
    std::string_view executable_name;
    std::string_view source_package_name;
    SemVer version;
    std::string_view authors;
    std::string_view description;
    std::string_view identifier;
};

struct UpdaterSettings {
    // Standard base64 of the two-line minisign public-key file.
    std::string_view pubkey;
    // How the Windows installer runs ("passive"); kept as data, unused on Linux.
    std::string_view windows_install_mode;
};

struct Context {
    PackageInfo package;
    std::string_view content_security_policy;
    std::vector<std::string_view> bundle_icons;
    UpdaterSettings updater;
    const AssetSet* assets = nullptr;
    // PNG bytes of the application icon that windows and the tray show; absent when it
    // could not be loaded.
    std::optional<std::vector<std::uint8_t>> default_icon;
};

// What one release is: its version text and the public key its updates are signed with. They
// live in a translation unit of their own (release.cpp), so that a test build of the program
// can link its own release in their place without touching anything else.
std::string_view release_version();
std::string_view release_updater_key();

// Builds the context around the given asset set. Fails only when a built-in value does not
// parse (the version text).
Result<Context> generated_context(const AssetSet& assets);

}  // namespace mirelo::config
