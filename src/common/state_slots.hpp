#pragma once
// The program's state slots as one plain struct owned by the shell, in the order they are
// registered. Each slot's contents belong to its subsystem.

#include "engine/engine_slot.hpp"
#include "pcmode/edge_slot.hpp"
#include "update/pending_update.hpp"

namespace mirelo {

struct StateSlots {
    update::PendingUpdate pending_update;
    pcmode::EdgeSlot edge;
    engine::EngineSlot engine;
};

}  // namespace mirelo
