#include "engine/readiness.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/state_slots.hpp"
#include "edge/edge.hpp"
#include "engine/catalogue.hpp"
#include "engine/supervisor.hpp"
#include "platform/child.hpp"
#include "support/files.hpp"
#include "support/headless_app.hpp"
#include "support/process.hpp"
#include "support/running_receiver.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mirelo::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::HeadlessApp;
using testing::read_lines;
using testing::read_text;
using testing::TempDir;

// A health route on 127.0.0.1 that answers the given statuses in turn (the last one for
// ever); "hang" accepts the request and never answers it. Every request is counted.
constexpr const char* health_server = R"(
import http.server, os, sys, threading, time
port_file, count_file, plan = sys.argv[1], sys.argv[2], sys.argv[3].split(',')
lock = threading.Lock()
seen = [0]
class Health(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with lock:
            step = plan[min(seen[0], len(plan) - 1)]
            seen[0] += 1
            with open(count_file, 'w') as f:
                f.write(str(seen[0]))
        if self.path != '/healthz':
            step = '500'
        if step == 'hang':
            time.sleep(60)
            return
        self.send_response(int(step))
        self.send_header('Content-Length', '0')
        self.end_headers()
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Health)
server.daemon_threads = True
with open(port_file + '.part', 'w') as f:
    f.write(str(server.server_address[1]))
os.rename(port_file + '.part', port_file)
server.serve_forever()
)";

class HealthServer {
public:
    HealthServer(const fs::path& folder, const std::string& plan)
        : port_file_(folder / "port"),
          count_file_(folder / "count"),
          process_({"/usr/bin/python3", "-c", health_server, port_file_.string(), count_file_.string(), plan}, {}) {}

    std::uint16_t port() {
        if (!eventually([&] { return fs::exists(port_file_); })) {
            return 0;
        }
        return static_cast<std::uint16_t>(std::stoul(read_text(port_file_)));
    }
    int requests() const { return fs::exists(count_file_) ? std::stoi(read_text(count_file_)) : 0; }
    // The process group the server runs in, as the engine's own group would be given.
    pid_t group() const { return ::getpgid(process_.pid()); }

private:
    fs::path port_file_;
    fs::path count_file_;
    testing::ChildProcess process_;
};

struct Case {
    const char* name;
    const char* plan;
    bool receiver_running;
    std::chrono::milliseconds deadline;
    const char* line;  // "{}" for the tier's title
    bool link_written;
    int min_requests;
    // The answers come from a program outside the launch's group, as from one that took the
    // port before the engine could listen there.
    bool another_program = false;
};

// A launch of an engine that leads `group`, current and not stopped.
EngineLaunch current_launch(pid_t group) {
    auto gate = std::make_shared<EngineLinkGate>(std::make_shared<std::atomic<bool>>(false));
    const auto ticket = gate->open();
    return EngineLaunch{.gate = gate, .ticket = ticket, .group = group};
}

class Readiness : public ::testing::TestWithParam<Case> {};

TEST_P(Readiness, ReportsOneLineAndWritesTheLinkOnlyWhenReady) {
    const Case& c = GetParam();
    // A proxy that would swallow every request: the health requests must never use it.
    testing::ScopedEnv proxy("http_proxy", "http://127.0.0.1:9");
    testing::ScopedEnv all_proxy("ALL_PROXY", "http://127.0.0.1:9");
    TempDir tmp;
    HeadlessApp app(tmp.path());
    const auto edge_dir = *app.app_data_dir() / "edge";
    std::shared_ptr<edge::EdgeHandle> receiver;
    if (c.receiver_running) {
        receiver = testing::running_receiver(edge_dir);
        *app.slots().edge.running.lock() = receiver;
    }
    HealthServer server(tmp.path(), c.plan);
    const auto port = server.port();
    ASSERT_NE(port, 0);

    const std::string key = "k-0123456789abcdef0123456789abcdef0123456789";
    const EngineChoice choice = *find_choice("sensevoice");
    const ReadinessSettings settings{.deadline = c.deadline, .interval = 100ms, .request_timeout = 500ms};
    // The engine the launch stands for, when another program answers in its place.
    std::unique_ptr<platform::SpawnedProcess> silent_engine;
    pid_t group = server.group();
    if (c.another_program) {
        auto spawned = platform::SpawnedProcess::spawn({.program = "/bin/sleep",
                                                        .arguments = {"1000"},
                                                        .environment = {},
                                                        .working_dir = tmp.path(),
                                                        .output_fd = STDERR_FILENO});
        ASSERT_TRUE(spawned) << spawned.error();
        silent_engine = std::move(*spawned);
        group = silent_engine->pid();
    }
    const auto started = std::chrono::steady_clock::now();
    app.runtime().spawn(wait_engine_ready(app, port, key, choice, current_launch(group), settings));
    ASSERT_TRUE(eventually([&] { return app.slots().engine.lock()->message.has_value(); }, 20s));
    const auto took = std::chrono::steady_clock::now() - started;

    std::string expected = c.line;
    if (const auto at = expected.find("{}"); at != std::string::npos) {
        expected.replace(at, 2, choice.title);
    }
    EXPECT_EQ(app.slots().engine.lock()->message, expected);
    EXPECT_GE(server.requests(), c.min_requests);

    const auto link_file = edge_dir / "engine.json";
    if (c.link_written) {
        EXPECT_EQ(read_text(link_file), "{\"base\":\"http://127.0.0.1:" + std::to_string(port) +
                                            "/\",\"key\":\"" + key + "\"}");
        EXPECT_EQ(fs::status(link_file).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
    } else {
        EXPECT_FALSE(fs::exists(link_file));
        EXPECT_GE(took, c.deadline);
    }
    if (receiver && !c.link_written) {
        EXPECT_FALSE(receiver->state->engine.lock()->usable().has_value());
    } else if (receiver) {
        const auto link = receiver->state->engine.lock()->usable();
        ASSERT_TRUE(link.has_value()) << "the receiver reloaded the link";
        EXPECT_EQ(link->base, "http://127.0.0.1:" + std::to_string(port) + "/");
        EXPECT_EQ(link->key, key);
    }
    // The status line reaches the program's log too.
    const auto log = read_lines(*app.app_log_dir() / "mirelo.log");
    ASSERT_FALSE(log.empty());
    EXPECT_TRUE(log.back().ends_with(expected)) << log.back();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Readiness,
    ::testing::Values(
        Case{"ThirdRequest200", "503,503,200", true, 20s, "转写引擎就绪：{}", true, 3},
        Case{"NoContentIsReady", "204", true, 20s, "转写引擎就绪：{}", true, 1},
        Case{"AnAnswerThatNeverComesIsAFailedRequest", "hang,200", true, 20s, "转写引擎就绪：{}", true, 2},
        Case{"ReceiverStillStarting", "200", false, 20s, "转写引擎起来了，但没接上接收口：接收口还在启动，稍等再试", true, 1},
        Case{"NotFoundIsNotReady", "404", true, 1500ms, "转写引擎 1 秒内没起来，看 engine.log", false, 3},
        Case{"AnotherProgramsAnswerIsNotReady", "200", true, 1500ms, "转写引擎 1 秒内没起来，看 engine.log", false,
             3, true}),
    [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

// A wait whose launch is over (the engine exited, a newer launch came, or the engine was
// stopped) neither asks nor links nor reports: a later launch has a wait of its own, and the
// port may belong to another program by now.
TEST(ReadinessLink, AWaitForALaunchThatIsOverDoesNothing) {
    struct Ending {
        const char* name;
        std::function<void(EngineLinkGate&, std::atomic<bool>& stop)> end;
    };
    const std::vector<Ending> cases = {
        {"withdrawn", [](EngineLinkGate& gate, std::atomic<bool>&) { gate.withdraw([] { return 0; }); }},
        {"a newer launch", [](EngineLinkGate& gate, std::atomic<bool>&) { gate.open(); }},
        {"stopped", [](EngineLinkGate&, std::atomic<bool>& stop) { stop = true; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        HeadlessApp app(tmp.path());
        auto receiver = testing::running_receiver(*app.app_data_dir() / "edge");
        *app.slots().edge.running.lock() = receiver;
        fs::create_directories(tmp / "stale");
        fs::create_directories(tmp / "fresh");
        HealthServer stale(tmp / "stale", "200");
        HealthServer fresh(tmp / "fresh", "200");
        ASSERT_NE(stale.port(), 0);
        ASSERT_NE(fresh.port(), 0);
        auto stop = std::make_shared<std::atomic<bool>>(false);
        auto gate = std::make_shared<EngineLinkGate>(stop);
        const EngineLaunch over{.gate = gate, .ticket = gate->open(), .group = stale.group()};
        c.end(*gate, *stop);
        const ReadinessSettings settings{.deadline = 20s, .interval = 50ms, .request_timeout = 500ms};
        const EngineChoice choice = *find_choice("sensevoice");
        app.runtime().spawn(wait_engine_ready(app, stale.port(), "stale-key", choice, over, settings));
        // A current launch beside it shows how long the stale one had to do anything.
        app.runtime().spawn(
            wait_engine_ready(app, fresh.port(), "fresh-key", choice, current_launch(fresh.group()), settings));
        ASSERT_TRUE(eventually([&] { return app.slots().engine.lock()->message.has_value(); }, 20s));
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(app.slots().engine.lock()->message, "转写引擎就绪：" + choice.title);
        EXPECT_EQ(stale.requests(), 0);
        EXPECT_EQ(receiver->state->engine.lock()->usable().value().key, "fresh-key");
        EXPECT_EQ(read_lines(*app.app_log_dir() / "mirelo.log").size(), 1U);
    }
}

// Taking the link down: the file goes and the running receiver forwards nothing, also when
// there was no link to take down.
TEST(ReadinessLink, WithdrawingRemovesTheFileAndTheReceiversLink) {
    TempDir tmp;
    HeadlessApp app(tmp.path());
    const auto edge_dir = *app.app_data_dir() / "edge";
    auto receiver = testing::running_receiver(edge_dir);
    *app.slots().edge.running.lock() = receiver;
    ASSERT_TRUE(write_engine_json(app, 38214, "key", ::getpid()));
    ASSERT_TRUE(receiver->state->engine.lock()->usable().has_value());
    EngineLinkGate gate(std::make_shared<std::atomic<bool>>(false));
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        EXPECT_TRUE(withdraw_engine_link(app, gate));
        EXPECT_FALSE(fs::exists(edge_dir / "engine.json"));
        EXPECT_FALSE(receiver->state->engine.lock()->usable().has_value());
    }

    // A file that cannot be removed is reported, and the receiver's link goes all the same.
    fs::create_directories(edge_dir / "engine.json" / "in the way");
    ASSERT_TRUE(edge::link_own_engine(receiver->state->engine, {.base = "http://127.0.0.1:38214/", .key = "key"}, ::getpid()));
    const auto stuck = withdraw_engine_link(app, gate);
    ASSERT_FALSE(stuck);
    EXPECT_TRUE(stuck.error().starts_with("engine.json 删不掉：")) << stuck.error();
    EXPECT_FALSE(receiver->state->engine.lock()->usable().has_value());
}

TEST(ReadinessLink, ResolverFailureIsReturned) {
    TempDir tmp;
    HeadlessApp app(tmp.path());
    app.break_folders("找不到数据文件夹");
    const auto written = write_engine_json(app, 38213, "key", ::getpid());
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "找不到数据文件夹");
}

TEST(ReadinessLink, ReplacesAnOlderLinkAndMakesItPrivate) {
    TempDir tmp;
    HeadlessApp app(tmp.path());
    const auto edge_dir = *app.app_data_dir() / "edge";
    fs::create_directories(edge_dir);
    const auto link_file = edge_dir / "engine.json";
    std::ofstream(link_file) << "{\"base\":\"http://127.0.0.1:38219/\",\"key\":\"an older and much longer key\"}\n";
    fs::permissions(link_file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                   fs::perms::others_read);
    // Held open across the write: a file rewritten in place would show the new text here too.
    std::ifstream older(link_file);
    const auto written = write_engine_json(app, 38214, "new", ::getpid());
    ASSERT_FALSE(written) << "no receiver yet";
    EXPECT_EQ(written.error(), "接收口还在启动，稍等再试");
    EXPECT_EQ(read_text(link_file), "{\"base\":\"http://127.0.0.1:38214/\",\"key\":\"new\"}");
    EXPECT_EQ(fs::status(link_file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // Replaced whole by a rename, so that a crash while writing leaves the older link, never
    // an empty one; no temporary file stays behind.
    const std::string kept{std::istreambuf_iterator<char>(older), std::istreambuf_iterator<char>()};
    EXPECT_EQ(kept, "{\"base\":\"http://127.0.0.1:38219/\",\"key\":\"an older and much longer key\"}\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(edge_dir), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace mirelo::engine
