#pragma once
// The engine's state slot: one mutex over the installation in progress and the last status
// line. The handle of the running engine joins it with the engine launch.

#include <optional>
#include <string>

#include "common/poisonable.hpp"

namespace mirelo::engine {

struct EngineState {
    std::optional<std::string> installing;
    std::optional<std::string> message;
};

using EngineSlot = Poisonable<EngineState>;

}  // namespace mirelo::engine
