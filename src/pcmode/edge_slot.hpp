#pragma once
// The receiver's state slot: starting (both empty), running or failed. Once one field is set
// it is never changed or cleared; the two mutexes are taken one at a time.

#include <memory>
#include <optional>
#include <string>

#include "common/poisonable.hpp"

namespace mirelo::edge {
struct EdgeHandle;
}

namespace mirelo::pcmode {

struct EdgeSlot {
    Poisonable<std::optional<std::string>> error;
    Poisonable<std::shared_ptr<edge::EdgeHandle>> running;
};

}  // namespace mirelo::pcmode
