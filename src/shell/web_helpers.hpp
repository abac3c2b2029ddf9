#pragma once
// The web engine shows its pages through helper processes that it starts from this process:
// its zygotes, and the renderers they fork. They end with the engine, and the engine ends with
// the process image, so a program that replaces its image (the restart after an update) has
// to end them itself, or they would live on beside the new one.

#include <chrono>
#include <filesystem>
#include <functional>

namespace mirelo::shell {

// The helper program as Qt WebEngine finds it: $QTWEBENGINEPROCESS_PATH, else the one in Qt's
// folder of library executables.
std::filesystem::path web_engine_helper_program();

struct HelperEnding {
    // How long the renderers get to end on their own once their pages are gone; the engine
    // ends them on the event loop, which `run_events` turns for a moment at a time meanwhile.
    std::chrono::milliseconds renderers_grace{3000};
    // How long what is left gets after being asked to end (SIGTERM) before it is killed.
    std::chrono::milliseconds ask_grace{1000};
    std::function<void()> run_events;
};

// Ends every process descended from this one that runs `program`: first waits for the
// renderers (helpers started by another helper) to end by themselves, then ends the rest (the
// zygotes live as long as the engine), asking first and killing after the grace; this
// process's own children among them are reaped. Signals go through process descriptors, so a
// process id handed out again meanwhile is never hit.
void end_helper_processes(const std::filesystem::path& program, const HelperEnding& ending);

}  // namespace mirelo::shell
