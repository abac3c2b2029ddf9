#pragma once
// A running receiver's handle without its network side: a registry loaded (or made) in a
// folder of the test's, a fixed port and fingerprint, so that the receiver's commands can be
// driven and their effects on the registry and the engine slot observed.

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/encoding.hpp"
#include "edge/edge.hpp"
#include "edge/registry.hpp"

namespace mirelo::testing {

inline std::shared_ptr<edge::EdgeHandle> running_receiver(const std::filesystem::path& data_dir,
                                                          std::string pc_name = "DESKTOP-7",
                                                          std::uint16_t port = edge::first_port) {
    std::filesystem::create_directories(data_dir);
    auto registry = edge::load_registry(data_dir / "phones.json");
    if (!registry) {
        throw std::runtime_error(registry.error());
    }
    std::string pc_id = registry->pc_id;
    auto state = std::make_shared<edge::EdgeState>(std::move(pc_name), "0.3.0", nullptr,
                                                   [](std::string_view) {}, std::move(*registry), std::nullopt);
    return std::make_shared<edge::EdgeHandle>(edge::EdgeHandle{
        .data_dir = data_dir,
        .fingerprint = sha256_hex("a test certificate"),
        .pc_id = std::move(pc_id),
        .state = std::move(state),
        .mdns = nullptr,
        .port = port,
    });
}

// Marks the lock poisoned the way a fatal fault inside it would.
template <class Lockable>
void poison(Lockable& lockable) {
    try {
        auto guard = lockable.lock();
        throw std::runtime_error("a fault while holding the lock");
    } catch (const std::runtime_error&) {
    }
}

}  // namespace mirelo::testing
