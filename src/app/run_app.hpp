#pragma once

namespace mirelo::app {

// Reads the command line, builds the configuration and the shell and runs the event loop.
// Never returns: the process ends inside it or inside the event loop.
[[noreturn]] void run_app(int argc, char** argv);

}  // namespace mirelo::app
