#pragma once
// An installed fast tier whose engine the tests can run: what an installation leaves behind,
// with stand-ins for what cannot be fetched here.

#include <sys/types.h>

#include <filesystem>
#include <string_view>
#include <vector>

#include "support/test_user.hpp"

namespace mirelo::app {

// What an installation of the fast tier leaves behind in `root`, with Debian's Python (and its
// Starlette and uvicorn) in the virtual environment, the engine application's sherpa-onnx
// stand-in on its path, ffmpeg where imageio-ffmpeg keeps it, and model files the stand-in
// accepts. Fails the test when the environment cannot be made.
void install_stand_in_tier(const testing::TestUser& user, const std::filesystem::path& root);

// The processes whose command line starts with `program` and names `argument`: the engine a
// test's program started, told apart from everything else by its engine root's interpreter.
std::vector<pid_t> processes_running(const std::filesystem::path& program, std::string_view argument);

}  // namespace mirelo::app
