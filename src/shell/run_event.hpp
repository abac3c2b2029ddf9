#pragma once
// The run events the shell hands to the program's handler.

#include <optional>

namespace mirelo::shell {

struct RunEvent {
    enum class Kind {
        // Someone asked the shell to exit: the tray's "quit" with a code, the last window
        // closing without one. The handler may refuse.
        ExitRequested,
        // The last event before the process ends with `code`.
        Exit,
    };

    Kind kind;
    std::optional<int> code;
    bool refused = false;

    void refuse() { refused = true; }
};

}  // namespace mirelo::shell
