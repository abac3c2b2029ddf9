# Writes a release translation unit for a test build of the program: VERSION, and the public
# key KEY (a minisign public-key file) as the standard base64 of the whole file.
#   cmake -DVERSION=0.4.0 -DKEY=key.pub -DOUT=release.cpp -P make_release.cmake
execute_process(COMMAND base64 -w0 "${KEY}" OUTPUT_VARIABLE key RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "base64 of ${KEY} failed")
endif()
file(WRITE "${OUT}.tmp" "// Made by make_release.cmake for a test build of the program; see release.cpp.
#include \"config/context.hpp\"

namespace mirelo::config {

std::string_view release_version() { return \"${VERSION}\"; }
std::string_view release_updater_key() { return \"${key}\"; }

}  // namespace mirelo::config
")
file(RENAME "${OUT}.tmp" "${OUT}")
