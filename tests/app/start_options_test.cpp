/*
 * Table-driven tests of parsing the command line into StartOptions, and of list_notation, which
 * renders arguments as a bracketed list. Each case holds the arguments after the program path. The
 * loop prepends a fixed program path, parses the result, and checks the install choice, both flags
 * and is_tray_mode. Each failure is labelled with the case's arguments in list notation.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/start_options.hpp"

namespace mirelo::app {
namespace {

// One expected parse: the arguments, the install choice (nullopt when none is named), the two
// flags and whether tray mode follows.
struct OptionsCase {
    std::vector<std::string> arguments;  // without the program path
    std::optional<std::string> install_choice;
    bool update_now;
    bool serve;
    bool tray;
};

TEST(StartOptions, ReadsTheCommandLine) {
    // The rows pin these rules. "--install-engine" takes the next argument verbatim and consumes
    // it. In {"--install-engine", "--install-engine", "b"}, the second option becomes the choice
    // and "b" is left over. The first choice wins. Tray mode holds only when no serve, update or
    // install mode was chosen, so "--autostart" alone stays in tray mode.
    const std::vector<OptionsCase> cases = {
        {{}, std::nullopt, false, false, true},
        {{"--autostart"}, std::nullopt, false, false, true},
        {{"--serve"}, std::nullopt, false, true, false},
        {{"--update-now"}, std::nullopt, true, false, false},
        {{"--install-engine", "sensevoice"}, "sensevoice", false, false, false},
        // The option as the last argument is ignored.
        {{"--install-engine"}, std::nullopt, false, false, true},
        {{"--serve", "--install-engine"}, std::nullopt, false, true, false},
        // The next argument is the tier, whatever it is; "--serve" still counts as a flag.
        {{"--install-engine", "--serve"}, "--serve", false, true, false},
        {{"--install-engine", "a", "--install-engine", "b"}, "a", false, false, false},
        {{"--install-engine", "--install-engine", "b"}, "--install-engine", false, false, false},
        {{"--update-now", "--install-engine", "x", "--serve"}, "x", true, true, false},
        {{"--install-engine", ""}, "", false, false, false},
        // Byte-exact: other case, one dash, an attached value or a blank do not count.
        {{"--SERVE", "-serve", "--serve=1", "--serve ", "--Update-Now", "--install-engine=x"},
         std::nullopt, false, false, true},
    };
    for (const auto& c : cases) {
        // parse_start_options gets the full argument vector, program path first, as a process
        // receives it.
        std::vector<std::string> arguments = {"/usr/bin/mirelo"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const StartOptions options = parse_start_options(arguments);
        const std::string label = list_notation(c.arguments);
        EXPECT_EQ(options.install_choice, c.install_choice) << label;
        EXPECT_EQ(options.update_now, c.update_now) << label;
        EXPECT_EQ(options.serve, c.serve) << label;
        EXPECT_EQ(is_tray_mode(options), c.tray) << label;
    }
}

TEST(StartOptions, ListNotationEscapesLikeTheStartLine) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{}, "[]"},
        {{"--serve"}, R"(["--serve"])"},
        {{"--install-engine", "sensevoice"}, R"(["--install-engine", "sensevoice"])"},
        {{R"(say "hi")", R"(C:\path)"}, R"(["say \"hi\"", "C:\\path"])"},
        {{"a\nb\tc\rd", std::string("nul\0x", 5)}, R"(["a\nb\tc\rd", "nul\0x"])"},
        {{"\x01\x1b\x7f"}, R"(["\u{1}\u{1b}\u{7f}"])"},
        {{"岚栖 – ok"}, R"(["岚栖 – ok"])"},
        {{"\xc2\x85"}, R"(["\u{85}"])"},
        {{"bad\xff"}, "[\"bad\xEF\xBF\xBD\"]"},
    };
    for (const auto& [arguments, expected] : cases) {
        EXPECT_EQ(list_notation(arguments), expected);
    }
}

}  // namespace
}  // namespace mirelo::app
