// The program whose end the engine test watches: it starts the engine installed under the
// folder it is given, with the real clock, and then runs on until it is killed.
//   engine_starter ROOT
// A failed start is written to ROOT/start-failed.
#include <unistd.h>

#include <filesystem>

#include "engine/supervisor.hpp"
#include "support/files.hpp"
#include "support/headless_app.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        return 64;
    }
    const std::filesystem::path root = argv[1];
    mirelo::testing::HeadlessApp app{root};
    if (auto started = mirelo::engine::start_engine(app, "sensevoice"); !started) {
        mirelo::testing::write_text(root / "start-failed", started.error());
        return 2;
    }
    while (true) {
        ::pause();
    }
}
