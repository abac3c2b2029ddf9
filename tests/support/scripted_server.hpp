#pragma once
// The tests' scripted HTTP(S) server (scripted_server.py beside this file) as a child of the
// test on 127.0.0.1: the test sets each path's answer, and reads back what was asked.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/process.hpp"

namespace mirelo::testing {

class ScriptedServer {
public:
    // With https, a certificate for 127.0.0.1 made for this server alone (certificate()).
    // port 0: any free one.
    ScriptedServer(const std::filesystem::path& dir, bool https, int port = 0);

    // "http(s)://127.0.0.1:{port}{path}".
    std::string url(std::string_view path) const;
    // The answer to GET path: {"status", "headers": [[name, value]], "body" | "body_file",
    // "chunked"}; body files live in folder().
    void route(const std::string& path, nlohmann::json answer);
    std::filesystem::path folder() const { return dir_; }
    std::filesystem::path certificate() const { return dir_ / "cert.pem"; }
    // Every request so far: {"method", "path", "headers": [[name, value]]}.
    std::vector<nlohmann::json> requests() const;

private:
    std::filesystem::path dir_;
    bool https_;
    nlohmann::json routes_ = nlohmann::json::object();
    std::optional<ChildProcess> process_;
    std::string port_;
};

// Makes a self-signed certificate and its key (PEM) for 127.0.0.1 and "localhost" plus the
// given names, with openssl.
void make_test_certificate(const std::filesystem::path& cert, const std::filesystem::path& key,
                           const std::vector<std::string>& dns_names = {});

}  // namespace mirelo::testing
