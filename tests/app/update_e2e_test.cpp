// The self-update from end to end: a test build of the program at 0.3.0, installed in a
// folder of the test's own, runs "--update-now" against the built-in feed address. In mount
// and network namespaces the test makes, the update host's name leads to a scripted HTTPS
// server on the namespace's loopback whose certificate the namespace's system store holds;
// nothing reaches any other address. The feed offers 0.4.0: a gzip tar of the installed tree
// holding the 0.4.0 test build, signed with the throwaway key both builds trust. The old
// program installs it and restarts as the new one, which finds itself current.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/encoding.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/scripted_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_user.hpp"

namespace mirelo::app {
namespace {

namespace fs = std::filesystem;
using testing::run_shell;
using namespace std::chrono_literals;
using testing::read_lines;
using testing::read_text;
using testing::write_text;

constexpr std::string_view update_host = "updates.pelmor.dev";

TEST(UpdateEndToEnd, TheOldProgramInstallsTheSignedPackageAndRestartsAsTheNewVersion) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "mount and network namespaces of the test's own need root";
    }
    testing::TempDir dir;
    testing::TestUser user;
    const fs::path e2e = MIRELO_UPDATE_E2E_DIR;

    // The installed program, and the release that replaces it.
    const fs::path install = dir / "install";
    fs::create_directories(install);
    fs::copy_file(MIRELO_RELEASE_OLD, install / "mirelo");
    write_text(install / "only-in-the-old-release.txt", "gone after the update");
    const fs::path tree = dir / "tree";
    fs::create_directories(tree);
    fs::copy_file(MIRELO_RELEASE_NEW, tree / "mirelo");
    const fs::path server = dir / "server";
    fs::create_directories(server);
    run_shell(fmt::format("tar czf '{}' -C '{}' mirelo", (server / "package.tar.gz").string(), tree.string()));
    run_shell(fmt::format("minisign -S -s '{}' -m '{}' -x '{}' -t 'file:package.tar.gz\tversion:0.4.0' </dev/null >/dev/null",
                          (e2e / "key.sec").string(), (server / "package.tar.gz").string(),
                          (server / "package.minisig").string()));
    const std::string signature = base64(as_bytes(read_text(server / "package.minisig")));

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
    write_text(server / "routes.json", routes.dump());
    testing::make_test_certificate(server / "cert.pem", server / "key.pem", {std::string(update_host)});
    write_text(dir / "hosts", fmt::format("127.0.0.1 localhost\n127.0.0.1 {}\n", update_host));

    // Inside the namespaces: loopback up, the host's name and the certificate store replaced
    // for this process tree only, the feed's server on port 443, then the program.
    write_text(dir / "run.sh", fmt::format(R"(set -e
ip link set lo up
mount --bind '{hosts}' /etc/hosts
mount --bind '{cert}' /etc/ssl/certs/ca-certificates.crt
setpriv --pdeathsig KILL -- /usr/bin/python3 '{script}' '{server}/routes.json' '{server}/port' '{server}/requests.log' 443 '{cert}' '{server}/key.pem' &
while [ ! -s '{server}/port' ]; do sleep 0.05; done
exec '{program}' --update-now
)",
                                           fmt::arg("hosts", (dir / "hosts").string()),
                                           fmt::arg("cert", (server / "cert.pem").string()),
                                           fmt::arg("script", (testing::source_dir() / "tests" / "support" / "scripted_server.py").string()),
                                           fmt::arg("server", server.string()),
                                           fmt::arg("program", (install / "mirelo").string())));
    auto env = user.env();
    // This run must reach its update host (the namespace's own).
    env["https_proxy"] = std::nullopt;
    testing::ChildProcess program({"/usr/bin/unshare", "--mount", "--net", "/bin/sh", (dir / "run.sh").string()}, env,
                                  user.output_file());
    ASSERT_EQ(program.wait_for(180s), 0) << user.diagnostics();

    EXPECT_EQ(user.messages(), (std::vector<std::string>{
                                   R"(启动 版本 0.3.0 参数 ["--update-now"])",
                                   "开始更新：0.3.0 → 0.4.0",
                                   "更新装好了，重开岚栖",
                                   R"(启动 版本 0.4.0 参数 ["--update-now"])",
                                   "无界面检查：已是最新版本",
                                   "无界面模式结束，退出码 0",
                               }))
        << user.diagnostics();
    // The installed tree is the package's, whole, and nothing is left beside it.
    EXPECT_EQ(fs::file_size(install / "mirelo"), fs::file_size(tree / "mirelo"));
    EXPECT_FALSE(fs::exists(install / "only-in-the-old-release.txt"));
    std::vector<std::string> beside;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        beside.push_back(entry.path().filename().string());
    }
    std::ranges::sort(beside);
    EXPECT_EQ(beside, (std::vector<std::string>{"hosts", "install", "run.sh", "server", "tree"}));
    // Two checks (the old program's and the new one's) and one download.
    std::vector<std::string> paths;
    for (const auto& line : read_lines(server / "requests.log")) {
        paths.push_back(nlohmann::json::parse(line)["path"].get<std::string>());
    }
    EXPECT_EQ(paths, (std::vector<std::string>{"/linux/latest.json", "/releases/package.tar.gz", "/linux/latest.json"}));
}

}  // namespace
}  // namespace mirelo::app
