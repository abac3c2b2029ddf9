/*
 * Runs the pinned-phone Python script as a child process, waits up to 40 seconds, and returns its
 * exit code with everything it printed.
 */
#include "support/phone.hpp"

#include <chrono>

#include <fmt/format.h>

#include "support/files.hpp"
#include "support/process.hpp"

namespace mirelo::testing {

PhoneRun run_phone(const TestUser& user, std::vector<std::string> arguments) {
    // The count gives each run in this test program its own file: phone-1.txt, phone-2.txt, and so
    // on.
    static int runs = 0;
    const auto output = user / fmt::format("phone-{}.txt", ++runs);
    const auto script = source_dir() / "tests" / "app" / "pinned_phone.py";
    arguments.insert(arguments.begin(), {"/usr/bin/python3", script.string()});
    ChildProcess phone(arguments, EnvChanges{}, output);
    auto code = phone.wait_for(std::chrono::seconds(40));
    return {code, read_text(output)};
}

}  // namespace mirelo::testing
