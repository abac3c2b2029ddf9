#pragma once
// Include in exactly one source file of each executable that shows a web view (the window's
// program, the tests' harness) and in the tray program, whose Qt keeps fontconfig's: the sanitizer
// reads these from the executable.
//
// Read only by a sanitized build (the tests'). Qt WebEngine's bundled Chromium frees some of
// its own objects with a sized delete of another size than they were made with (allocation
// and release both inside libQt6WebEngineCore), which ASan aborts on when a page goes away or
// its render process crashes; and it, like fontconfig, keeps a few allocations until exit.
// That one check is off and those leaks are not reported; everything else stays on.

extern "C" const char* __asan_default_options() { return "new_delete_type_mismatch=0"; }
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libQt6WebEngineCore.so\n"
           "leak:libfontconfig.so\n";
}
