#pragma once
// The update that install_update will install: what the last check offered, never saved.

#include <optional>
#include <string>

#include "common/poisonable.hpp"

namespace mirelo::update {

// The self-update facility's record of an offered update.
struct OfferedUpdate {
    std::string current_version;
    std::string version;
    std::optional<std::string> notes;
    std::string download_url;
    std::string signature;

    bool operator==(const OfferedUpdate&) const = default;
};

using PendingUpdate = Poisonable<std::optional<OfferedUpdate>>;

}  // namespace mirelo::update
