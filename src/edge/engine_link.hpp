#pragma once
// The engine link: where the local speech engine listens and the key it expects. The engine
// manager writes it to "engine.json" once the engine answers; the receiver reads it at start
// and again on every reload, and the forwarder copies it for each request.

#include <sys/types.h>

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

// What the receiver forwards by.
struct EngineLinkState {
    std::optional<Engine> engine;
    // The process group of the engine this program launched and saw ready, when the link is
    // that engine's: every new connection to it must reach a listener of that group before
    // the key goes out, so that a program that takes the port after the engine died never
    // sees a phone's request.
    std::optional<pid_t> owner;
    // A tier of this program is installed, so the link is the program's own: one that no
    // ready engine of this run confirmed (an earlier run's file) is not used.
    bool owned_only = false;

    // The link the forwarder may use now.
    std::optional<Engine> usable() const {
        if (owned_only && !owner) {
            return std::nullopt;
        }
        return engine;
    }
};

// The receiver's engine slot; no usable link means no engine is configured. A plain mutex
// rather than a reader-writer lock: readers hold it only to copy two short strings, so they
// never queue behind one another for long enough to matter.
using EngineLink = Poisonable<EngineLinkState>;

// The file's name inside the receiver's data folder.
inline constexpr const char* engine_file_name = "engine.json";

// Nothing when the file does not exist (no engine configured is not a fault); otherwise the
// link, "engine.json 读不了：{}" or "engine.json 读不懂：{}".
Result<std::optional<Engine>> read_engine_config(const std::filesystem::path& path);

// Reads "engine.json" in the receiver's data folder and replaces the slot with what it holds
// (a deleted file clears the link). Answers whether a usable link is set afterwards: a link
// other than the confirmed one loses the confirmation. A read error is returned unchanged and
// a poisoned slot answers "内部状态坏了"; both leave the slot as it was.
Result<bool> reload_engine(const std::filesystem::path& data_dir, EngineLink& slot);

// The engine this program launched answered, from a listener of `owner`: the link to it.
// From now on only such links are used. "内部状态坏了" when the slot is poisoned.
Result<> link_own_engine(EngineLink& slot, Engine engine, pid_t owner);

// No engine of this program is ready: no link, and none but the next confirmed one is used.
void unlink_own_engine(EngineLink& slot);

}  // namespace mirelo::edge
