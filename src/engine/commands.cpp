#include "engine/commands.hpp"

#include <exception>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/files.hpp"
#include "common/json_record.hpp"
#include "engine/install.hpp"
#include "engine/supervisor.hpp"

namespace mirelo::engine {

namespace {

// The "base" of an engine link that some other installation left in the receiver's folder.
// Anything that is not one JSON object with a text "base" counts as no link at all.
std::optional<std::string> external_engine_base(const AppHandle& app) {
    const auto data = app.app_data_dir();
    if (!data) {
        return std::nullopt;
    }
    const auto text = read_whole_file(*data / "edge" / "engine.json");
    if (!text) {
        return std::nullopt;
    }
    // One value with nothing but white space after it, read as strictly as every other JSON
    // of the program (no byte-order mark, nothing hidden behind a NUL byte).
    const auto read = json::read_value(*text);
    if (!read) {
        return std::nullopt;
    }
    const nlohmann::json& value = *read;
    if (!value.is_object()) {
        return std::nullopt;
    }
    const auto base = value.find("base");
    if (base == value.end() || !base->is_string()) {
        return std::nullopt;
    }
    return base->get<std::string>();
}

// Takes the installation mark out of the slot. Called once the installation and the start
// are over; also when an exception leaves the command, so that a fatal fault in the middle
// does not refuse every later installation with "正在装 …" for the rest of the run. A task
// destroyed while suspended (only when the runtime itself is torn down) leaves the slot alone:
// the slot may be gone by then.
class InstallingMark {
public:
    explicit InstallingMark(EngineSlot& slot) : slot_(slot), exceptions_on_entry_(std::uncaught_exceptions()) {}
    InstallingMark(const InstallingMark&) = delete;
    InstallingMark& operator=(const InstallingMark&) = delete;
    ~InstallingMark() {
        if (!cleared_ && std::uncaught_exceptions() > exceptions_on_entry_) {
            clear();
        }
    }

    void clear() {
        cleared_ = true;
        auto guard = slot_.lock();
        if (!guard.poisoned()) {
            guard->installing.reset();
        }
    }

private:
    EngineSlot& slot_;
    int exceptions_on_entry_;
    bool cleared_ = false;
};

}  // namespace

EngineView engine_view(AppHandle& app, EngineSlot& slot) {
    EngineView view;
    // The installation record is read before the slot is locked: the lock guards the slot,
    // not the engine root.
    if (const auto dirs = engine_dirs(app)) {
        if (auto installed = read_installed(dirs->root)) {
            view.installed = std::move(installed->choice);
        }
    }
    {
        auto guard = slot.lock();
        if (!guard.poisoned()) {
            view.installing = guard->installing;
            view.message = guard->message;
            view.running = guard->running.has_value();
        }
        // Read under the lock so that the view is one moment's picture; the file is small.
        if (!view.installed) {
            view.external = external_engine_base(app);
        }
    }
    const auto choices = engine_choices();
    view.choices.assign(choices.begin(), choices.end());
    return view;
}

Task<Result<>> engine_install(AppHandle& app, EngineSlot& slot, std::string choice, DownloadLimits limits) {
    {
        auto guard = slot.lock();
        if (guard.poisoned()) {
            co_return fail("内部状态坏了，请重开岚栖");
        }
        if (guard->installing) {
            co_return fail("正在装 {}，等它装完", *guard->installing);
        }
        // Not checked against the catalogue here: the installation refuses an unknown tier
        // with its own text.
        guard->installing = choice;
    }
    InstallingMark mark(slot);

    auto installation = install_engine(app, choice, limits);
    Result<> outcome = co_await std::move(installation);
    if (outcome) {
        outcome = start_engine(app, choice);
    }
    mark.clear();

    if (!outcome) {
        log_engine_line(app, caused("转写引擎没装成", outcome.error()));
        co_return std::unexpected(std::move(outcome.error()));
    }
    co_return Result<>{};
}

}  // namespace mirelo::engine
