#pragma once
// The built-in catalogue's data: the published assets of the engine tiers and of uv. It is a
// translation unit of its own so that a test build of the program can link a catalogue of its
// own in its place (see tests/page_e2e); catalogue.cpp reads it once, on first use.

#include <vector>

#include "engine/catalogue.hpp"

namespace mirelo::engine {

// The tiers in the page's order.
std::vector<EngineChoice> built_in_choices();
// The uv archive of this platform.
RemoteFile built_in_uv_archive();

}  // namespace mirelo::engine
