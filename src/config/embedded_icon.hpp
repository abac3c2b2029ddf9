#pragma once
// The application icon built into the executable, defined by the file that the build
// generates from ui/ (next to embedded_assets()).

#include <cstdint>
#include <span>

namespace mirelo::config {

// The PNG bytes of icons/128x128.png as they were when the program was built.
std::span<const std::uint8_t> embedded_icon_png();

}  // namespace mirelo::config
