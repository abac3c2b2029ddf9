#pragma once
// The receiver's start task and its state slot, reached by the page commands and the engine
// link reload.

#include <memory>
#include <string>

#include "common/app_handle.hpp"
#include "common/result.hpp"
#include "common/runtime.hpp"
#include "edge/edge.hpp"
#include "pcmode/edge_slot.hpp"

namespace mirelo::pcmode {

// Starts the receiver as a detached task and returns at once.
void spawn_receiver_start(AppHandle& app);

// Starts the receiver and stores the outcome in the slot: the handle, or the failure text
// (logged as "接收口起不来：{}"). `own_engine_only`: a tier is installed, so the engine link
// left on disk is not used (see edge::EngineLinkState).
Task<void> start_receiver(AppHandle& app, bool own_engine_only = false);

// The running receiver, or the start's failure text, or "接收口还在启动，稍等再试".
Result<std::shared_ptr<edge::EdgeHandle>> receiver_or_error(EdgeSlot& slot);

// The name phones show for this PC: "COMPUTERNAME" when it is set and is UTF-8, unchanged,
// an empty value included (the Windows name, still honoured so that a user can choose what
// the phones show); otherwise the host name when it is non-empty UTF-8; "这台电脑" only when
// neither gives a name.
std::string pc_display_name();

}  // namespace mirelo::pcmode
