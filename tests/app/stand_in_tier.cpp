#include "stand_in_tier.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/process.hpp"

namespace mirelo::app {

using namespace std::chrono_literals;
using testing::ChildProcess;

void install_stand_in_tier(const testing::TestUser& user, const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    fs::create_directories(root);
    testing::write_text(root / "installed.json", R"({"choice":"sensevoice"})");
    const auto venv_python = root / "venv" / "bin" / "python";
    {
        ChildProcess venv({"/usr/bin/python3", "-m", "venv", "--system-site-packages", "--without-pip",
                           (root / "venv").string()},
                          testing::EnvChanges{}, user / "venv.txt");
        ASSERT_EQ(venv.wait_for(60s), 0) << testing::read_text(user / "venv.txt");
        ChildProcess where({venv_python.string(), "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"},
                           testing::EnvChanges{}, user / "purelib.txt");
        ASSERT_EQ(where.wait_for(30s), 0) << testing::read_text(user / "purelib.txt");
    }
    std::string purelib = testing::read_text(user / "purelib.txt");
    // print() ends the path with a newline, so trailing newlines are cut:
    // "/r/venv/lib/python3/site-packages\n" becomes the bare path.
    purelib.erase(purelib.find_last_not_of("\n") + 1);
    fs::create_directories(purelib);
    testing::write_text(fs::path(purelib) / "mirelo-stand-in.pth",
                        (testing::source_dir() / "tests" / "engine_app" / "stand_in").string() + "\n");
    // This path names python3.12 directly; it does not use the purelib folder read above.
    const auto binaries = root / "venv" / "lib" / "python3.12" / "site-packages" / "imageio_ffmpeg" / "binaries";
    fs::create_directories(binaries);
    fs::create_symlink("/usr/bin/ffmpeg", binaries / "ffmpeg-linux-x86_64-v7.0.2");
    const std::string model = "sherpa-onnx-sense-voice-zh-en-ja-ko-yue-int8-2024-07-17";
    for (const fs::path& relative : {fs::path("silero_vad.onnx"), fs::path(model) / "model.int8.onnx",
                                    fs::path(model) / "tokens.txt"}) {
        fs::create_directories((root / "models" / relative).parent_path());
        testing::write_text(root / "models" / relative, "not a real model");
    }
}

std::vector<pid_t> processes_running(const std::filesystem::path& program, std::string_view argument) {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // Only all-digit names under /proc are process folders; entries such as "self" are
        // skipped.
        if (name.empty() || !std::ranges::all_of(name, [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; })) {
            continue;
        }
        const std::string cmdline = testing::read_text(entry.path() / "cmdline");
        // cmdline holds NUL-separated arguments, so requiring program followed by '\0' matches the
        // whole first argument: "/v/python" does not match "/v/python3". The argument may appear
        // anywhere as a substring.
        if (cmdline.starts_with(program.string() + '\0') && cmdline.find(argument) != std::string::npos) {
            found.push_back(static_cast<pid_t>(std::stol(name)));
        }
    }
    return found;
}

}  // namespace mirelo::app
