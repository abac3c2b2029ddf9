/*
 * Routes each page call by its name to one of two fixed lists. Short commands run on the calling
 * thread inside try/catch and are answered before dispatch returns. Network or long commands are
 * spawned as coroutines on the runtime and answer when they finish. Both paths turn a body's
 * Result into a Reply, either JSON or the error text, and send it through answer, so a listed name
 * gets an answer even when its body throws. A name in neither list returns false unanswered.
 */
#include "app/dispatch.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "common/json_record.hpp"
#include "common/runtime.hpp"
#include "common/state_slots.hpp"
#include "engine/commands.hpp"
#include "pcmode/commands.hpp"
#include "update/app_info.hpp"
#include "update/check.hpp"
#include "update/install.hpp"

namespace mirelo::app {

namespace {

using Reply = Result<nlohmann::ordered_json>;

// Run at once on the event-loop thread: short local work only.
constexpr std::array<std::string_view, 6> kInPlace = {"app_info",           "edge_status", "edge_unpair",
                                                      "edge_new_offer",     "edge_reload_engine",
                                                      "engine_view"};
// Run as detached tasks: they wait for the network or run long.
constexpr std::array<std::string_view, 3> kTasks = {"check_update", "install_update", "engine_install"};

// Only the listed names reach the bodies, and each has one; should a name be listed without
// its body, the page still gets an answer rather than made-up data.
Reply without_body(std::string_view command) { return fail("「{}」这个命令没有实现", command); }

// A record, a boolean or the bare error text, as the page receives it.
template <class T>
Reply to_reply(Result<T> result) {
    // An error passes through with its text moved, not rewrapped; only a value goes through
    // json::to_json, so T must be a type to_json accepts.
    if (!result) {
        return std::unexpected(std::move(result.error()));
    }
    return json::to_json(*result);
}

// Names are compared byte for byte. app_info is answered before the edge slot is fetched, and
// every edge command then shares that one slot reference.
Reply run_in_place(AppHandle& app, std::string_view command, const nlohmann::json& args) {
    if (command == "app_info") {
        return json::to_json(update::app_info(app));
    }
    pcmode::EdgeSlot& edge = app.slots().edge;
    if (command == "edge_status") {
        return to_reply(pcmode::edge_status(edge));
    }
    if (command == "edge_unpair") {
        // A missing or non-text phoneId returns the shell's argument error before edge_unpair or
        // any edge state is reached.
        auto phone_id = page_text_argument(args, "phoneId", command);
        if (!phone_id) {
            return std::unexpected(phone_id.error());
        }
        return to_reply(pcmode::edge_unpair(app, edge, *phone_id));
    }
    if (command == "edge_new_offer") {
        return to_reply(pcmode::edge_new_offer(app, edge));
    }
    if (command == "edge_reload_engine") {
        return to_reply(pcmode::edge_reload_engine(edge));
    }
    if (command == "engine_view") {
        return json::to_json(engine::engine_view(app, app.slots().engine));
    }
    // Reached only when kInPlace lists a name that has no branch above.
    return without_body(command);
}

// The arguments arrive by move: copying a json value recurses once per level of nesting.
Task<Reply> run_task(AppHandle& app, std::string command, nlohmann::json args) {
    // Each branch builds the subsystem's task, awaits it by move, and maps success to JSON null
    // (or to the checked result for check_update). An error is moved out as the reply's error.
    if (command == "engine_install") {
        auto choice = page_text_argument(args, "choice", command);
        if (!choice) {
            co_return std::unexpected(choice.error());
        }
        // The choice is moved into the installation; a bad choice argument has already returned
        // above without touching the engine slot.
        auto installation = engine::engine_install(app, app.slots().engine, std::move(*choice));
        Result<> installed = co_await std::move(installation);
        if (!installed) {
            co_return std::unexpected(std::move(installed.error()));
        }
        co_return nlohmann::ordered_json(nullptr);
    }
    if (command == "check_update") {
        auto checking = update::check_update(app, app.slots().pending_update);
        auto checked = co_await std::move(checking);
        if (!checked) {
            co_return std::unexpected(std::move(checked.error()));
        }
        co_return json::to_json(*checked);
    }
    if (command == "install_update") {
        auto installing = update::install_update(app, app.slots().pending_update);
        auto installed = co_await std::move(installing);
        if (!installed) {
            co_return std::unexpected(std::move(installed.error()));
        }
        co_return nlohmann::ordered_json(nullptr);
    }
    co_return without_body(command);
}

// On success the value goes out with true. On error the error text itself becomes the JSON
// payload, sent with false.
void answer(const shell::PageCall& call, const Reply& reply) {
    if (reply) {
        call.reply(true, *reply);
    } else {
        call.reply(false, nlohmann::ordered_json(reply.error()));
    }
}

// A linear search; the lists hold six and three names.
template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
    return std::ranges::find(names, name) != names.end();
}

}  // namespace

// A non-object args and an absent key give the same missing-key cause. A key present but not a
// string gives from_json's own error as the cause, so {"phoneId": 5} fails with that text. Keys
// match exactly.
Result<std::string> page_text_argument(const nlohmann::json& args, std::string_view key, std::string_view command) {
    const auto argument_error = [&](std::string_view cause) {
        return fail(shell::page_argument_error(key, command, cause));
    };
    if (!args.is_object()) {
        return argument_error(fmt::format("command {} missing required key {}", command, key));
    }
    const auto found = args.find(key);
    if (found == args.end()) {
        return argument_error(fmt::format("command {} missing required key {}", command, key));
    }
    auto text = json::from_json<std::string>(*found);
    if (!text) {
        return argument_error(text.error());
    }
    return text;
}

bool dispatch_page_command(AppHandle& app, shell::PageCall call) {
    // A fatal fault inside a body ends that command, never the program, and the page still
    // gets an answer.
    if (listed(kInPlace, call.name)) {
        try {
            answer(call, run_in_place(app, call.name, call.args));
        } catch (const std::exception& e) {
            // The exception's message becomes the page's error text; anything not derived from
            // std::exception gets the fixed text below.
            answer(call, fail(e.what()));
        } catch (...) {
            answer(call, fail("内部状态坏了"));
        }
        return true;
    }
    if (listed(kTasks, call.name)) {
        // call is moved into the capture so it outlives this function's return. app is captured by
        // reference, so the AppHandle must outlive every spawned task.
        app.runtime().spawn([&app, call = std::move(call)]() mutable -> Task<void> {
            // Starts as the generic internal error, so every path below leaves a reply to send.
            Reply reply = fail("内部状态坏了");
            try {
                // The args are moved into run_task, leaving call.args unusable afterwards, while
                // run_task receives its own std::string copy of the name.
                auto running = run_task(app, call.name, std::move(call.args));
                reply = co_await std::move(running);
            } catch (const std::exception& e) {
                reply = fail(e.what());
            } catch (...) {
                reply = fail("内部状态坏了");
            }
            // Sent after the try and both catches, so a thrown body is still answered, with the
            // error reply.
            answer(call, reply);
        });
        return true;
    }
    // The call is left unanswered here for the shell to reject.
    return false;
}

}  // namespace mirelo::app
