/*
 * Loads the engine link from its file and swaps it into the shared slot under the slot's lock.
 * Reloading reads the disk before locking. Linking and unlinking set owned_only, so afterwards
 * only a link confirmed with an owner is forwarded.
 */
#include "edge/engine_link.hpp"

#include <system_error>
#include <utility>

#include "common/files.hpp"

namespace mirelo::edge {

Result<std::optional<Engine>> read_engine_config(const std::filesystem::path& path) {
    auto bytes = read_whole_file(path);
    if (!bytes) {
        // A missing file is the ordinary no-engine case, so it returns an empty optional rather
        // than a failure.
        if (bytes.error() == std::errc::no_such_file_or_directory) {
            return std::optional<Engine>();
        }
        return fail(caused("engine.json 读不了", error_text(bytes.error())));
    }
    auto engine = json::read_record<Engine>(*bytes);
    if (!engine) {
        return fail(caused("engine.json 读不懂", engine.error()));
    }
    return std::optional<Engine>(std::move(*engine));
}

Result<bool> reload_engine(const std::filesystem::path& data_dir, EngineLink& slot) {
    // The file is read before the lock is taken, so no forwarded request waits on the disk.
    auto read = read_engine_config(data_dir / engine_file_name);
    if (!read) {
        return fail(std::move(read.error()));
    }
    auto guard = slot.lock();
    if (guard.poisoned()) {
        return fail("内部状态坏了");
    }
    // A changed link drops the owner, so under owned_only it stays unusable until link_own_engine
    // confirms it again. An identical reread keeps the confirmation.
    if (guard->engine != *read) {
        guard->owner.reset();
    }
    guard->engine = std::move(*read);
    return guard->usable().has_value();
}

Result<> link_own_engine(EngineLink& slot, Engine engine, pid_t owner) {
    auto guard = slot.lock();
    if (guard.poisoned()) {
        return fail("内部状态坏了");
    }
    *guard = EngineLinkState{.engine = std::move(engine), .owner = owner, .owned_only = true};
    return {};
}

void unlink_own_engine(EngineLink& slot) {
    auto guard = slot.lock();
    if (!guard.poisoned()) {
        *guard = EngineLinkState{.engine = std::nullopt, .owner = std::nullopt, .owned_only = true};
    }
}

}  // namespace mirelo::edge
