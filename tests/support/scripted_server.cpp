/*
 * Drives scripted_server.py. Answers live in routes.json, which the test rewrites and the script
 * reads. The script writes its port and one JSON line per request into the folder. With https, an
 * openssl certificate is made first and handed to it.
 */
#include "support/scripted_server.hpp"

#include <cstdlib>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/files.hpp"

namespace mirelo::testing {

void make_test_certificate(const std::filesystem::path& cert, const std::filesystem::path& key,
                           const std::vector<std::string>& dns_names) {
    std::string names = "IP:127.0.0.1,DNS:localhost";
    for (const auto& name : dns_names) {
        names += ",DNS:" + name;
    }
    // An EC P-256 key without a passphrase (-nodes), with a certificate valid for two days.
    const std::string command = fmt::format(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout '{}' -out '{}' "
        "-subj /CN=127.0.0.1 -addext 'subjectAltName={}' -days 2 2>/dev/null",
        key.string(), cert.string(), names);
    run_shell(command);
}

ScriptedServer::ScriptedServer(const std::filesystem::path& dir, bool https, int port) : dir_(dir), https_(https) {
    std::filesystem::create_directories(dir_);
    // The routes file exists before the script starts, holding an empty object until route() is
    // called.
    write_text(dir_ / "routes.json", routes_.dump());
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     (source_dir() / "tests" / "support" / "scripted_server.py").string(),
                                     (dir_ / "routes.json").string(),
                                     (dir_ / "port").string(),
                                     (dir_ / "requests.log").string(),
                                     std::to_string(port)};
    if (https_) {
        make_test_certificate(certificate(), dir_ / "key.pem");
        argv.push_back(certificate().string());
        argv.push_back((dir_ / "key.pem").string());
    }
    // The script's own output goes to server.out, which is quoted in the failure message below.
    process_.emplace(std::move(argv), EnvChanges{}, dir_ / "server.out");
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(dir_ / "port"); }))
        << "the scripted server never started: " << (std::filesystem::exists(dir_ / "server.out") ? read_text(dir_ / "server.out") : "");
    if (std::filesystem::exists(dir_ / "port")) {
        port_ = read_text(dir_ / "port");
    }
}

std::string ScriptedServer::url(std::string_view path) const {
    return fmt::format("{}://127.0.0.1:{}{}", https_ ? "https" : "http", port_, path);
}

void ScriptedServer::route(const std::string& path, nlohmann::json answer) {
    routes_[path] = std::move(answer);
    const auto temp = dir_ / "routes.json.tmp";
    // Writing to a temporary file and renaming it over routes.json swaps the whole file at once,
    // so the script never reads one that is half written.
    write_text(temp, routes_.dump());
    std::filesystem::rename(temp, dir_ / "routes.json");
}

std::vector<nlohmann::json> ScriptedServer::requests() const {
    std::vector<nlohmann::json> out;
    if (!std::filesystem::exists(dir_ / "requests.log")) {
        return out;
    }
    for (const auto& line : read_lines(dir_ / "requests.log")) {
        // Each log line is parsed as one JSON object; a malformed line throws.
        out.push_back(nlohmann::json::parse(line));
    }
    return out;
}

}  // namespace mirelo::testing
