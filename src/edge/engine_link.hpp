#pragma once
// The engine link: where the local speech engine listens and the key it expects. The engine
// manager writes it to "engine.json" once the engine answers; the receiver reads it at start
// and again on every reload, and the forwarder copies it for each request.

#include <filesystem>
#include <optional>
#include <string>

#include "common/json_record.hpp"
#include "common/poisonable.hpp"
#include "common/result.hpp"

namespace mirelo::edge {

struct Engine {
    std::string base;  // "http://127.0.0.1:{port}/" as the engine manager writes it; checked only when used
    std::string key;   // presented to the engine as the bearer credential

    bool operator==(const Engine&) const = default;

    // Field order is the file's key order: "base", then "key".
    static constexpr auto json_record =
        json::record("Engine", json::field("base", &Engine::base), json::field("key", &Engine::key));
};

// The receiver's engine slot; empty means no engine is configured. A plain mutex rather than
// a reader-writer lock: readers hold it only to copy two short strings, so they never queue
// behind one another for long enough to matter.
using EngineLink = Poisonable<std::optional<Engine>>;

// The file's name inside the receiver's data folder.
inline constexpr const char* engine_file_name = "engine.json";

// Nothing when the file does not exist (no engine configured is not a fault); otherwise the
// link, "engine.json 读不了：{}" or "engine.json 读不懂：{}".
Result<std::optional<Engine>> read_engine_config(const std::filesystem::path& path);

// Reads "engine.json" in the receiver's data folder and replaces the slot with what it holds
// (a deleted file clears the link). Answers whether a link is set afterwards. A read error is
// returned unchanged and a poisoned slot answers "内部状态坏了"; both leave the slot as it was.
Result<bool> reload_engine(const std::filesystem::path& data_dir, EngineLink& slot);

}  // namespace mirelo::edge
