// The self-update from end to end: a test build of the program at 0.3.0, installed in a
// folder of the test's own, runs against the built-in feed address. In mount and network
// namespaces the test makes, the update host's name leads to a scripted HTTPS server on the
// namespace's loopback whose certificate the namespace's system store holds; nothing reaches
// any other address. The feed offers 0.4.0: a gzip tar of the installed tree holding the 0.4.0
// test build, signed with the throwaway key both builds trust. The old program installs it and
// restarts as the new one, which finds itself current: headless with "--update-now", and in
// tray mode from the window's page.

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/encoding.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/process_table.hpp"
#include "support/scripted_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_user.hpp"
#include "support/x_session.hpp"

namespace mirelo::app {
namespace {

namespace fs = std::filesystem;
using testing::run_shell;
using namespace std::chrono_literals;
using testing::read_lines;
using testing::read_text;
using testing::write_text;

constexpr std::string_view update_host = "updates.pelmor.dev";

// The installed 0.3.0 program, the signed 0.4.0 package on the update host's scripted server,
// and the script that runs the program inside mount and network namespaces of the test's own.
class UpdateEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "mount and network namespaces of the test's own need root";
        }
        const fs::path e2e = MIRELO_UPDATE_E2E_DIR;

        // The installed program, and the release that replaces it.
        // Each with the window's program beside the program, as the installed tree carries it.
        fs::create_directories(install_);
        fs::copy_file(MIRELO_RELEASE_OLD, install_ / "mirelo");
        fs::copy_file(MIRELO_WINDOW_PROGRAM, install_ / "mirelo-window");
        write_text(install_ / "only-in-the-old-release.txt", "gone after the update");
        fs::create_directories(tree_);
        fs::copy_file(MIRELO_RELEASE_NEW, tree_ / "mirelo");
        fs::copy_file(MIRELO_WINDOW_PROGRAM, tree_ / "mirelo-window");
        fs::create_directories(server_);
        run_shell(fmt::format("tar czf '{}' -C '{}' mirelo mirelo-window", (server_ / "package.tar.gz").string(),
                              tree_.string()));
        run_shell(fmt::format("minisign -S -s '{}' -m '{}' -x '{}' -t 'file:package.tar.gz\tversion:0.4.0' </dev/null >/dev/null",
                              (e2e / "key.sec").string(), (server_ / "package.tar.gz").string(),
                              (server_ / "package.minisig").string()));
        const std::string signature = base64(as_bytes(read_text(server_ / "package.minisig")));

        const nlohmann::json feed = {
            {"version", "v0.4.0"},
            {"notes", "更稳了"},
            {"pub_date", "2026-12-14T08:00:00Z"},
            {"platforms",
             {{"linux-x86_64", {{"url", fmt::format("https://{}/releases/package.tar.gz", update_host)},
                                {"signature", signature}}}}},
        };
        const nlohmann::json routes = {
            {"/linux/latest.json", {{"status", 200}, {"body", feed.dump()}}},
            {"/releases/package.tar.gz", {{"status", 200}, {"body_file", "package.tar.gz"}}},
        };
        write_text(server_ / "routes.json", routes.dump());
        testing::make_test_certificate(server_ / "cert.pem", server_ / "key.pem", {std::string(update_host)});
        write_text(dir_ / "hosts", fmt::format("127.0.0.1 localhost\n127.0.0.1 {}\n", update_host));
    }

    // Inside the namespaces: loopback up, the host's name and the certificate store replaced
    // for this process tree only, the feed's server on port 443, then the program with the
    // arguments, in the user's environment and able to reach its update host (the
    // namespace's own).
    std::unique_ptr<testing::ChildProcess> start_program(const std::string& arguments, testing::EnvChanges env) {
        write_text(dir_ / "run.sh", fmt::format(R"(set -e
ip link set lo up
mount --bind '{hosts}' /etc/hosts
mount --bind '{cert}' /etc/ssl/certs/ca-certificates.crt
setpriv --pdeathsig KILL -- /usr/bin/python3 '{script}' '{server}/routes.json' '{server}/port' '{server}/requests.log' 443 '{cert}' '{server}/key.pem' &
while [ ! -s '{server}/port' ]; do sleep 0.05; done
exec '{program}' {arguments}
)",
                                                fmt::arg("hosts", (dir_ / "hosts").string()),
                                                fmt::arg("cert", (server_ / "cert.pem").string()),
                                                fmt::arg("script", (testing::source_dir() / "tests" / "support" / "scripted_server.py").string()),
                                                fmt::arg("server", server_.string()),
                                                fmt::arg("program", (install_ / "mirelo").string()),
                                                fmt::arg("arguments", arguments)));
        env["https_proxy"] = std::nullopt;
        return std::make_unique<testing::ChildProcess>(
            std::vector<std::string>{"/usr/bin/unshare", "--mount", "--net", "/bin/sh", (dir_ / "run.sh").string()},
            env, user_.output_file());
    }

    // The paths the update host was asked for, in order.
    std::vector<std::string> requested_paths() const {
        std::vector<std::string> paths;
        for (const auto& line : read_lines(server_ / "requests.log")) {
            paths.push_back(nlohmann::json::parse(line)["path"].get<std::string>());
        }
        return paths;
    }

    testing::TempDir dir_;
    testing::TestUser user_;
    const fs::path install_ = dir_ / "install";
    const fs::path tree_ = dir_ / "tree";
    const fs::path server_ = dir_ / "server";
};

TEST_F(UpdateEndToEnd, TheOldProgramInstallsTheSignedPackageAndRestartsAsTheNewVersion) {
    auto program = start_program("--update-now", user_.env());
    ASSERT_EQ(program->wait_for(180s), 0) << user_.diagnostics();

    EXPECT_EQ(user_.messages(), (std::vector<std::string>{
                                    R"(启动 版本 0.3.0 参数 ["--update-now"])",
                                    "开始更新：0.3.0 → 0.4.0",
                                    "更新装好了，重开岚栖",
                                    R"(启动 版本 0.4.0 参数 ["--update-now"])",
                                    "无界面检查：已是最新版本",
                                    "无界面模式结束，退出码 0",
                                }))
        << user_.diagnostics();
    // The installed tree is the package's, whole, and nothing is left beside it.
    EXPECT_EQ(fs::file_size(install_ / "mirelo"), fs::file_size(tree_ / "mirelo"));
    EXPECT_FALSE(fs::exists(install_ / "only-in-the-old-release.txt"));
    std::vector<std::string> beside;
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
        beside.push_back(entry.path().filename().string());
    }
    std::ranges::sort(beside);
    EXPECT_EQ(beside, (std::vector<std::string>{"hosts", "install", "run.sh", "server", "tree"}));
    // Two checks (the old program's and the new one's) and one download.
    EXPECT_EQ(requested_paths(),
              (std::vector<std::string>{"/linux/latest.json", "/releases/package.tar.gz", "/linux/latest.json"}));
}

// The receiver's port in "接收口开在端口 N，…" lines, in the order they were logged.
std::vector<std::string> receiver_ports(const std::vector<std::string>& messages) {
    static const std::regex line("接收口开在端口 ([0-9]+)，.*");
    std::vector<std::string> ports;
    for (const auto& message : messages) {
        std::smatch match;
        if (std::regex_match(message, match, line)) {
            ports.push_back(match[1]);
        }
    }
    return ports;
}

// Orphans of the processes below the test come to the test rather than to init while it lives.
class Subreaper {
public:
    Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
    ~Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
    Subreaper(const Subreaper&) = delete;
    Subreaper& operator=(const Subreaper&) = delete;
};

// The window's process and the web engine's helpers it starts.
bool is_window_or_helper(const testing::ProcessEntry& process) {
    return process.name == "mirelo-window" || process.name.starts_with("QtWebEngine");
}

// Whatever the program started and left running (or left unreaped) below the test. Orphans
// come to the test too (a subreaper), so a helper whose parent went first still counts; a
// dead orphan the test has not collected yet does not.
std::vector<std::string> helpers_left() {
    std::vector<std::string> left;
    for (const auto& process : testing::descendants(::getpid())) {
        if (!is_window_or_helper(process)) {
            continue;
        }
        if (process.state == 'Z' && process.parent == ::getpid()) {
            ::waitpid(process.pid, nullptr, WNOHANG);
            continue;
        }
        left.push_back(process.describe());
    }
    return left;
}

// In tray mode, with the window open on the update's page: the page's install_update
// downloads, installs and restarts. The new program takes the receiver's port the old one had
// (phones paired with it keep reaching it), and nothing of the old one lives on: not its
// window's process or that one's web engine helpers, not one of its sockets.
TEST_F(UpdateEndToEnd, ATrayProgramRestartedFromThePageKeepsItsPortAndLeavesNothingBehind) {
    const Subreaper subreaper;
    testing::XSession x;
    constexpr std::uint16_t devtools = 9222;
    auto env = user_.env(x.display());
    env["QTWEBENGINE_REMOTE_DEBUGGING"] = fmt::format("127.0.0.1:{}", devtools);
    auto program = start_program("", env);
    const pid_t pid = program->pid();
    ASSERT_TRUE(testing::eventually(
        [&] { return user_.logged("定时检查：有新版本 0.4.0") && receiver_ports(user_.messages()).size() == 1; }, 120s))
        << user_.diagnostics();

    // A second launch brings up the window, whose page offers the update.
    auto second = user_.launch({}, x.display());
    ASSERT_EQ(second->wait_for(60s), 0) << user_.diagnostics();
    ASSERT_TRUE(testing::eventually([&] { return !x.windows_titled("岚栖").empty(); }, 60s)) << user_.diagnostics();
    ASSERT_TRUE(testing::eventually(
        [&] { return std::ranges::any_of(testing::descendants(pid), is_window_or_helper); }, 60s));
    const std::string old_port = receiver_ports(user_.messages()).front();
    const auto receiver = static_cast<std::uint16_t>(std::stoi(old_port));
    // The receiver's port is the program's; DevTools is the window's process's.
    std::vector<pid_t> windows;
    for (const auto& process : testing::descendants(pid)) {
        if (process.name == "mirelo-window") {
            windows.push_back(process.pid);
        }
    }
    ASSERT_EQ(windows.size(), 1u);
    ASSERT_TRUE(testing::eventually([&] {
        return testing::listening_ports(windows.front()) == std::vector<std::uint16_t>{devtools};
    }, 60s)) << fmt::format("{}", fmt::join(testing::listening_ports(windows.front()), ", "));
    EXPECT_EQ(testing::listening_ports(pid), std::vector<std::uint16_t>{receiver});
    std::vector<std::string> old_channels;
    std::ranges::copy_if(testing::descriptor_targets(pid), std::back_inserter(old_channels),
                         [](const std::string& target) {
                             return target.starts_with("socket:") || target.starts_with("pipe:");
                         });

    testing::ChildProcess page({"/usr/bin/nsenter", "--target", std::to_string(pid), "--net", "/usr/bin/python3",
                                (testing::source_dir() / "tests" / "app" / "devtools_invoke.py").string(),
                                std::to_string(devtools), "install_update"},
                               {}, user_ / "page.txt");
    ASSERT_EQ(page.wait_for(150s), 0) << testing::read_text(user_ / "page.txt") << user_.diagnostics();
    ASSERT_TRUE(testing::eventually(
        [&] { return user_.logged("定时检查：已是最新版本") && receiver_ports(user_.messages()).size() == 2; }, 120s))
        << testing::read_text(user_ / "page.txt") << user_.diagnostics();

    const auto messages = user_.messages();
    const auto at = [&](const std::string& message) { return std::ranges::find(messages, message) - messages.begin(); };
    EXPECT_LT(at("开始更新：0.3.0 → 0.4.0"), at("更新装好了，重开岚栖"));
    EXPECT_LT(at("更新装好了，重开岚栖"), at("启动 版本 0.4.0 参数 []")) << user_.diagnostics();
    EXPECT_LT(at("启动 版本 0.4.0 参数 []"), std::ssize(messages));
    EXPECT_TRUE(program->running()) << "the restarted program ended";

    EXPECT_EQ(receiver_ports(messages), (std::vector<std::string>{old_port, old_port})) << user_.diagnostics();
    EXPECT_EQ(testing::listening_ports(pid), std::vector<std::uint16_t>{receiver});
    EXPECT_EQ(helpers_left(), std::vector<std::string>{});
    std::vector<std::string> kept;
    for (const auto& target : testing::descriptor_targets(pid)) {
        if (std::ranges::find(old_channels, target) != old_channels.end()) {
            kept.push_back(target);
        }
    }
    EXPECT_EQ(kept, std::vector<std::string>{}) << "descriptors of the old program live on in the new one";
    EXPECT_EQ(testing::descriptors_without_close_on_exec(pid), std::vector<std::string>{});

    program->stop(SIGKILL);
}

}  // namespace
}  // namespace mirelo::app
