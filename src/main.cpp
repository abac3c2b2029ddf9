#include "app/run_app.hpp"

// Read only by a sanitized build (the tests'). Qt's bundled Chromium frees some of its own
// objects with a sized delete of another size and keeps some allocations until exit; both
// happen inside that library and say nothing about ours, so only those are passed over.
extern "C" const char* __asan_default_options() { return "new_delete_type_mismatch=0"; }
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libQt6WebEngineCore.so\nleak:libfontconfig.so\n";
}

int main(int argc, char** argv) { mirelo::app::run_app(argc, argv); }
