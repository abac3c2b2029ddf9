#pragma once
// A test phone (tests/app/pinned_phone.py) that pins the pairing link's certificate and talks
// to the receiver on 127.0.0.1.

#include <optional>
#include <string>
#include <vector>

#include "support/test_user.hpp"

namespace mirelo::testing {

// One run of the phone to its end.
struct PhoneRun {
    std::optional<int> code;  // none when it did not end in time
    std::string output;       // what it printed, both streams
};

// Runs the phone with the arguments (see pinned_phone.py), its output kept under the user's
// folder.
PhoneRun run_phone(const TestUser& user, std::vector<std::string> arguments);

}  // namespace mirelo::testing
