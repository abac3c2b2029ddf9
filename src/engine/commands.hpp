#pragma once
// The page's two engine commands: what the engine card shows, and installing a tier and
// starting it, one installation at a time.

#include <string>

#include "common/app_handle.hpp"
#include "common/result.hpp"
#include "common/runtime.hpp"
#include "engine/catalogue.hpp"
#include "engine/download.hpp"
#include "engine/engine_slot.hpp"

namespace mirelo::engine {

// Never fails: whatever cannot be read is reported absent (or not running). Run in place on
// the event-loop thread.
EngineView engine_view(AppHandle& app, EngineSlot& slot);

// Installs the tier and starts its engine. Refused at once with "正在装 {}，等它装完" while
// another installation runs, "内部状态坏了，请重开岚栖" once the slot is poisoned. A failure
// of the installation or the start is logged as "转写引擎没装成：{}" and returned bare. An
// exception that leaves it (a fatal fault) still frees the slot for the next installation.
Task<Result<>> engine_install(AppHandle& app, EngineSlot& slot, std::string choice, DownloadLimits limits = {});

}  // namespace mirelo::engine
