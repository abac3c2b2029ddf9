// The real program, started as a user would: its modes, its start line, its exit codes and
// the hand-over from a second tray launch.

#include <algorithm>
#include <cctype>
#include <csignal>
#include <fstream>
#include <iterator>
#include <regex>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/process.hpp"
#include "support/process_table.hpp"
#include "common/encoding.hpp"
#include "edge/edge.hpp"
#include "support/files.hpp"
#include "support/phone.hpp"
#include "support/loopback_port.hpp"
#include "support/small_disk.hpp"
#include "support/test_user.hpp"
#include "stand_in_tier.hpp"

namespace mirelo::app {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::PhoneRun;
using testing::run_phone;

// Whether a receiver started now could take `port`: the receiver's own bind.
bool receiver_could_take(std::uint16_t port) {
    boost::asio::io_context io;
    return edge::bind_listener(io.get_executor(), port, 1).has_value();
}

// The port a receiver started now would take after `held`: the first of its range it could bind.
std::optional<std::uint16_t> next_free_receiver_port(std::uint16_t held) {
    for (std::uint16_t port = held + 1; port < edge::first_port + edge::port_tries; ++port) {
        if (receiver_could_take(port)) {
            return port;
        }
    }
    return std::nullopt;
}

class Program : public ::testing::Test {
protected:
    std::unique_ptr<ChildProcess> start(std::vector<std::string> arguments, bool offscreen_display = false) {
        return user_.launch(std::move(arguments), offscreen_display ? "offscreen" : "");
    }
    std::vector<std::string> messages() const { return user_.messages(); }
    // The start lines alone: each launch that got as far as its set-up wrote one.
    std::vector<std::string> start_lines() const {
        std::vector<std::string> lines;
        std::ranges::copy_if(messages(), std::back_inserter(lines),
                             [](const std::string& line) { return line.starts_with("启动 "); });
        return lines;
    }
    std::filesystem::path log_file() const { return user_.log_file(); }

    testing::TestUser user_;
};

TEST_F(Program, ServeModeStartsTheReceiverAndKeepsRunning) {
    auto program = start({"--serve"});
    ASSERT_TRUE(testing::eventually([&] { return messages().size() >= 3; })) << user_.diagnostics();
    const auto lines = messages();
    EXPECT_EQ(lines[0], R"(启动 版本 0.3.0 参数 ["--serve"])");

    // The receiver's files in "edge", made on this first start.
    const auto edge = user_ / "data" / "dev.pelmor.mirelo" / "edge";
    const std::string phones = testing::read_text(edge / "phones.json");
    EXPECT_TRUE(std::regex_match(phones, std::regex("\\{\n  \"pc_id\": \"[0-9a-f]{12}\",\n  \"phones\": \\[\\]\n\\}")))
        << phones;
    EXPECT_FALSE(std::filesystem::exists(edge / "phones.json.tmp"));
    const std::string fingerprint = hex_lower(sha256(testing::file_bytes(edge / "cert.der")));
    // The tests give the program no system bus, so no mDNS responder answers; the receiver
    // logs that and goes on.
    EXPECT_TRUE(lines[1].starts_with("局域网广播起不来：")) << lines[1];
    EXPECT_TRUE(std::regex_match(lines[2], std::regex("接收口开在端口 382[12][0-9]，证书指纹 " +
                                                      fingerprint.substr(0, 16) + "…")))
        << lines[2];
    EXPECT_FALSE(program->wait_for(1500ms)) << "serve mode ended by itself";

    // The self-test's pairing link, 3 s after the start: one link for this PC, nothing else.
    std::smatch id_match;
    ASSERT_TRUE(std::regex_search(phones, id_match, std::regex("\"pc_id\": \"([0-9a-f]{12})\"")));
    const std::string pc_id = id_match[1];
    const std::regex one_link("mirelo://pair\\?v=1&id=" + pc_id + "&n=[^&]*&h=mirelo-" + pc_id +
                              "\\.local&ip=[0-9.%C]*&p=382[12][0-9]&pf=" + fingerprint + "&s=[A-Za-z0-9_-]{22}");
    ASSERT_TRUE(testing::eventually(
        [&] { return std::regex_match(testing::read_text(edge / "offer-for-test.txt"), one_link); }))
        << testing::read_text(edge / "offer-for-test.txt") << "\n" << user_.diagnostics();
    for (const auto& line : messages()) {
        EXPECT_FALSE(line.starts_with("写自测配对码失败")) << line;
    }
    program->stop(SIGTERM);
}

// Exit code of pinned_phone.py for a receiver whose certificate is not the link's.
constexpr int pin_refused = 3;

// The serve mode's self-test link: the whole file is one link of this PC, whose "pf" is the
// fingerprint of the certificate the receiver made.
std::optional<std::string> wait_for_offer(const std::filesystem::path& edge, const std::string& pc_name) {
    std::string text;
    const bool found = testing::eventually([&] {
        text = testing::read_text(edge / "offer-for-test.txt");
        if (!text.starts_with("mirelo://pair?")) {
            return false;
        }
        const std::string fingerprint = hex_lower(sha256(testing::file_bytes(edge / "cert.der")));
        const std::regex one_link("mirelo://pair\\?v=1&id=([0-9a-f]{12})&n=" + pc_name +
                                  "&h=mirelo-\\1\\.local&ip=[0-9.%C]*&p=382(?:1[2-9]|2[01])&pf=" + fingerprint +
                                  "&s=[A-Za-z0-9_-]{22}");
        return std::regex_match(text, one_link);
    });
    return found ? std::optional(text) : std::nullopt;
}

// The link with one digit of its certificate fingerprint changed.
std::string with_wrong_pin(std::string link) {
    const auto at = link.find("&pf=") + 4;
    link[at] = link[at] == '0' ? '1' : '0';
    return link;
}

void write_private_file(const std::filesystem::path& file, const std::string& text) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << file;
    EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
}

// A phone's whole way through the serve mode: the QR code's link, the pinned pairing, a
// forwarded request without an engine, and the same token after a restart that found one.
TEST_F(Program, ServeModePairsAPinnedPhoneAndForwardsItsRequestsAcrossARestart) {
    const auto edge = user_ / "data" / "dev.pelmor.mirelo" / "edge";
    auto env = user_.env();
    env["COMPUTERNAME"] = "DESKTOP-7";
    const auto serve = [&] {
        return std::make_unique<ChildProcess>(std::vector<std::string>{testing::program_path().string(), "--serve"},
                                              env, user_.output_file());
    };

    // 1. The program writes its self-test link, named after the PC.
    auto program = serve();
    const auto link = wait_for_offer(edge, "DESKTOP-7");
    ASSERT_TRUE(link) << "no single link for DESKTOP-7 in offer-for-test.txt: "
                      << testing::read_text(edge / "offer-for-test.txt") << user_.diagnostics();
    const auto stored = nlohmann::json::parse(testing::read_text(edge / "phones.json"));
    const std::string pc_id = stored.at("pc_id");
    EXPECT_TRUE(stored.at("phones").empty()) << stored;

    // 2. A link whose fingerprint is not the receiver's certificate: the phone hangs up before
    // it sends the secret, and nothing is paired.
    const PhoneRun impostor = run_phone(user_, {"pair", with_wrong_pin(*link)});
    EXPECT_EQ(impostor.code, pin_refused) << impostor.output;
    EXPECT_NE(impostor.output.find("is not the link's"), std::string::npos) << impostor.output;
    EXPECT_TRUE(nlohmann::json::parse(testing::read_text(edge / "phones.json")).at("phones").empty());
    for (const auto& line : messages()) {
        EXPECT_FALSE(line.starts_with("手机配对")) << line;
    }

    // 3. The real link pairs.
    const PhoneRun paired = run_phone(user_, {"pair", *link});
    ASSERT_EQ(paired.code, 0) << paired.output << user_.diagnostics();
    const auto reply = nlohmann::json::parse(paired.output, nullptr, false);
    ASSERT_TRUE(reply.is_object()) << paired.output;
    EXPECT_EQ(reply.value("model", ""), "mirelo-local") << reply;
    EXPECT_EQ(reply.value("name", ""), "DESKTOP-7") << reply;
    EXPECT_EQ(reply.value("pc_id", ""), pc_id) << reply;
    const std::string token = reply.value("token", "");
    EXPECT_TRUE(std::regex_match(token, std::regex("[A-Za-z0-9_-]{43}"))) << reply;
    EXPECT_TRUE(user_.logged("手机配对成功：测试手机（e2e-phone-1）")) << user_.diagnostics();

    const auto get_models = [&](const std::string& offer) {
        const PhoneRun run = run_phone(user_, {"get", offer, token, "/v1/models"});
        EXPECT_EQ(run.code, 0) << run.output << user_.diagnostics();
        const auto answer = nlohmann::json::parse(run.output, nullptr, false);
        EXPECT_TRUE(answer.is_object()) << run.output;
        return answer.is_object() ? answer : nlohmann::json::object();
    };

    // 4. The token passes, but there is no engine to forward to yet.
    const auto missing = get_models(*link);
    EXPECT_EQ(missing.value("status", 0), 503) << missing;
    EXPECT_EQ(missing.value("content_type", ""), "application/json") << missing;
    EXPECT_EQ(missing.value("body", ""),
              R"({"error":{"code":"engine_missing","message":"这台电脑还没装好转写引擎","type":"invalid_request_error"}})")
        << missing;

    // 5. An engine appears. The serve mode has no command to reload the engine link, so only a
    // restart makes the receiver read the new "engine.json".
    program->stop(SIGTERM);
    testing::TempDir engine_dir;
    ChildProcess engine({"/usr/bin/python3", (testing::source_dir() / "tests" / "edge" / "stand_in_engine.py").string(),
                         (engine_dir / "port").string(), (engine_dir / "requests.jsonl").string()},
                        testing::EnvChanges{}, engine_dir / "engine-output.txt");
    ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(engine_dir / "port"); }, 20s))
        << testing::read_text(engine_dir / "engine-output.txt");
    const std::string engine_key = "engine-key-9Qx2";
    const nlohmann::json engine_link = {
        {"base", fmt::format("http://127.0.0.1:{}/", testing::read_text(engine_dir / "port"))}, {"key", engine_key}};
    ASSERT_NO_FATAL_FAILURE(write_private_file(edge / "engine.json", engine_link.dump()));
    std::filesystem::remove(edge / "offer-for-test.txt");
    program = serve();
    const auto relink = wait_for_offer(edge, "DESKTOP-7");
    ASSERT_TRUE(relink) << "no new link after the restart: " << testing::read_text(edge / "offer-for-test.txt")
                        << user_.diagnostics();

    // 6. The pairing was kept in "phones.json": the same token now reaches the engine, which
    // sees the engine's key and never the phone's token.
    const auto forwarded = get_models(*relink);
    EXPECT_EQ(forwarded.value("status", 0), 200) << forwarded << user_.diagnostics();
    EXPECT_EQ(forwarded.value("content_type", ""), "application/json") << forwarded;
    EXPECT_EQ(nlohmann::json::parse(forwarded.value("body", ""), nullptr, false),
              (nlohmann::json{{"path", "/v1/models"}, {"bytes", 0}}))
        << forwarded;
    const auto requests = testing::read_lines(engine_dir / "requests.jsonl");
    ASSERT_EQ(requests.size(), 1u) << testing::read_text(engine_dir / "requests.jsonl");
    const auto request = nlohmann::json::parse(requests[0]);
    EXPECT_EQ(request.at("method"), "GET") << request;
    EXPECT_EQ(request.at("target"), "/v1/models") << request;
    std::vector<std::string> authorizations;
    for (const auto& field : request.at("headers")) {
        const std::string name = field.at(0);
        const std::string value = field.at(1);
        if (std::ranges::equal(name, std::string_view("authorization"),
                               [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; })) {
            authorizations.push_back(value);
        }
        EXPECT_EQ(value.find(token), std::string::npos) << "the phone's token reached the engine: " << request;
    }
    EXPECT_EQ(authorizations, std::vector<std::string>{"Bearer " + engine_key}) << request;
    program->stop(SIGTERM);
}

// The pairing link's value of `key`, its form escapes ("+" for a blank, %XX) undone.
std::string link_value(const std::string& link, const std::string& key) {
    std::smatch match;
    if (!std::regex_search(link, match, std::regex("[?&]" + key + "=([^&]*)"))) {
        return "<no " + key + ">";
    }
    const std::string raw = match[1];
    std::string value;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '%' && i + 2 < raw.size()) {
            value.push_back(static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            value.push_back(raw[i] == '+' ? ' ' : raw[i]);
        }
    }
    return value;
}

// What a phone is told the PC is called comes from one place: the link, the hello and the
// pairing answer agree, whatever the variable holds.
TEST_F(Program, ThePcNameIsTheSameTextInTheLinkTheHelloAndThePairing) {
    utsname uts{};
    ASSERT_EQ(::uname(&uts), 0);
    struct Case {
        const char* label;
        std::string variable;
        std::string expected;
    };
    const Case cases[] = {
        {"set but empty", "", ""},
        {"not UTF-8", "PC-\xff\xfe", uts.nodename},
        {"Chinese with blanks and signs", "财务 室&1=2", "财务 室&1=2"},
    };
    const auto edge = user_ / "data" / "dev.pelmor.mirelo" / "edge";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::filesystem::remove(edge / "offer-for-test.txt");
        auto env = user_.env();
        env["COMPUTERNAME"] = c.variable;
        ChildProcess program({testing::program_path().string(), "--serve"}, env, user_.output_file());
        std::string link;
        ASSERT_TRUE(testing::eventually([&] {
            link = testing::read_text(edge / "offer-for-test.txt");
            return link.starts_with("mirelo://pair?") && link.find("&s=") != std::string::npos;
        })) << user_.diagnostics();
        EXPECT_EQ(link_value(link, "n"), c.expected) << link;

        const PhoneRun hello = run_phone(user_, {"get", link, "none", "/mirelo/hello"});
        ASSERT_EQ(hello.code, 0) << hello.output << user_.diagnostics();
        const auto answer = nlohmann::json::parse(hello.output);
        EXPECT_EQ(answer.value("status", 0), 200) << answer;
        EXPECT_EQ(nlohmann::json::parse(answer.value("body", "{}")).value("name", "<none>"), c.expected) << answer;

        const PhoneRun paired = run_phone(user_, {"pair", link});
        ASSERT_EQ(paired.code, 0) << paired.output << user_.diagnostics();
        EXPECT_EQ(nlohmann::json::parse(paired.output).value("name", "<none>"), c.expected) << paired.output;
        program.stop(SIGTERM);
    }
}

TEST_F(Program, HeadlessModesEndWithTheirFailureCodes) {
    // The tier after "--install-engine" is taken whatever it is, and "--update-now" wins over
    // both other options.
    struct Case {
        std::vector<std::string> arguments;
        int code;
        std::vector<std::string> tail;
    };
    const std::vector<Case> cases = {
        {{"--install-engine", "--serve"},
         1,
         {"开始装转写引擎：--serve", "无界面装引擎没成：没有这一档：--serve", "无界面装引擎结束，退出码 1"}},
        // The update host is out of reach (the test user's proxy listens nowhere): the
        // client's own text follows; "…" ends a line of which only the start is fixed.
        {{"--install-engine", "firered", "--update-now"},
         2,
         {"无界面检查失败：Couldn't connect to server (Failed to connect to 127.0.0.1 port 9…", "无界面模式结束，退出码 2"}},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(log_file());
        auto program = start(c.arguments);
        EXPECT_EQ(program->wait_for(20s), c.code);
        auto lines = messages();
        ASSERT_EQ(lines.size(), 1 + c.tail.size()) << user_.diagnostics();
        EXPECT_TRUE(lines[0].starts_with("启动 版本 0.3.0 参数 ["));
        for (std::size_t i = 0; i < c.tail.size(); ++i) {
            const std::string_view expected = c.tail[i];
            if (expected.ends_with("…")) {
                EXPECT_TRUE(lines[i + 1].starts_with(expected.substr(0, expected.size() - std::string_view("…").size())))
                    << lines[i + 1];
            } else {
                EXPECT_EQ(lines[i + 1], expected);
            }
        }
    }
}

// A tier already in place on disk installs without uv or the network: the headless mode
// records it and ends with 0, starting no engine and never reaching the exit event.
TEST_F(Program, HeadlessInstallOfATierInPlaceEndsWithZero) {
    namespace fs = std::filesystem;
    const auto root = user_ / "data" / "dev.pelmor.mirelo" / "engine";
    const auto requirements = testing::program_path().parent_path() / "engine" / "requirements-linux-cpu.txt";
    ASSERT_TRUE(fs::exists(requirements)) << requirements;
    fs::create_directories(root / "venv" / "bin");
    testing::write_text(root / "venv" / "bin" / "python", "#!/bin/sh\nexec sleep 1000\n");
    fs::permissions(root / "venv" / "bin" / "python", fs::perms::owner_all);
    testing::write_text(root / "venv" / "mirelo-deps.txt", testing::read_text(requirements));
    fs::create_directories(root / "models");
    for (const char* asset : {"silero_vad.onnx", "sherpa-onnx-sense-voice-zh-en-ja-ko-yue-int8-2024-07-17.tar.bz2"}) {
        testing::write_text(root / "models" / (std::string(asset) + ".ok"), "in place");
    }

    auto program = start({"--install-engine", "sensevoice"});
    EXPECT_EQ(program->wait_for(30s), 0) << user_.diagnostics();
    const auto lines = messages();
    ASSERT_EQ(lines.size(), 3U) << user_.diagnostics();
    EXPECT_EQ(lines[0], R"(启动 版本 0.3.0 参数 ["--install-engine", "sensevoice"])");
    EXPECT_EQ(lines[1], "开始装转写引擎：sensevoice");
    EXPECT_EQ(lines[2], "无界面装引擎结束，退出码 0");
    EXPECT_EQ(testing::read_text(root / "installed.json"), R"({"choice":"sensevoice"})");
    EXPECT_FALSE(fs::exists(root / "key.txt")) << "the engine was started";
}

TEST_F(Program, TrayModeWithoutADisplayFailsToBuildTheShell) {
    auto program = start({});
    EXPECT_EQ(program->wait_for(20s), 1);
    const auto lines = messages();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("启动失败：")) << lines[0];
}

TEST_F(Program, SecondTrayLaunchHandsOverAndEndsWithoutALogLine) {
    auto first = start({}, true);
    ASSERT_TRUE(testing::eventually([&] { return start_lines().size() == 1; }));

    auto second = start({"--autostart"}, true);
    EXPECT_EQ(second->wait_for(20s), 0);
    EXPECT_TRUE(first->running());

    // A launch with an option takes no part in the single-instance facility.
    auto serve = start({"--serve"}, true);
    ASSERT_TRUE(testing::eventually([&] { return start_lines().size() == 2; }));
    EXPECT_FALSE(serve->wait_for(500ms));

    EXPECT_EQ(start_lines(),
              (std::vector<std::string>{R"(启动 版本 0.3.0 参数 [])", R"(启动 版本 0.3.0 参数 ["--serve"])"}));
    serve->stop(SIGTERM);
    first->stop(SIGTERM);
}

// As root, the web view cannot run with its sandbox, and Chromium would end the whole tray
// process; opening the window fails instead, is logged, and the tray goes on.
TEST_F(Program, AWindowThatCannotRunAsRootFailsWithoutEndingTheTray) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root meets the web view's refusal";
    }
    auto env = user_.env("offscreen");
    env["QTWEBENGINE_DISABLE_SANDBOX"] = std::nullopt;
    auto first = std::make_unique<ChildProcess>(std::vector<std::string>{testing::program_path().string()}, env,
                                                user_.output_file());
    ASSERT_TRUE(testing::eventually([&] { return start_lines().size() == 1; }));
    ChildProcess second({testing::program_path().string()}, env, user_.output_file());
    EXPECT_EQ(second.wait_for(20s), 0);
    ASSERT_TRUE(testing::eventually([&] {
        return std::ranges::any_of(messages(), [](const std::string& line) {
            return line.starts_with("打开窗口失败：网页视图不能以 root 身份带着沙盒运行");
        });
    })) << user_.diagnostics();
    EXPECT_FALSE(first->wait_for(1s)) << user_.diagnostics();
    first->stop(SIGTERM);
}

TEST_F(Program, ACrashedTrayInstanceDoesNotBlockTheNextOne) {
    auto crashed = start({}, true);
    ASSERT_TRUE(testing::eventually([&] { return start_lines().size() == 1; }));
    crashed->stop(SIGKILL);

    auto next = start({}, true);
    ASSERT_TRUE(testing::eventually([&] { return start_lines().size() == 2; }));
    EXPECT_FALSE(next->wait_for(500ms));
    next->stop(SIGTERM);
}

// An installed engine in serve mode: launched from its engine root, supervised, linked to the
// receiver and reached by a paired phone through it; relaunched when it dies, and gone when the
// program is.
TEST_F(Program, ServeModeRunsTheInstalledEngineAndForwardsAPhonesSpeechToIt) {
    namespace fs = std::filesystem;
    const auto app_data = user_ / "data" / "dev.pelmor.mirelo";
    const auto root = app_data / "engine";
    const auto edge = app_data / "edge";

    // 1. What an installation leaves behind.
    const auto venv_python = root / "venv" / "bin" / "python";
    ASSERT_NO_FATAL_FAILURE(install_stand_in_tier(user_, root));

    // 2. The program starts the engine and links the receiver to it once it answers. Another
    // program holds the receiver's first port, so the receiver moves on to the engine's first:
    // the engine must still find a port of its own.
    const int other_program = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in first_port{};
    first_port.sin_family = AF_INET;
    first_port.sin_port = htons(38212);
    first_port.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool held = ::bind(other_program, reinterpret_cast<const sockaddr*>(&first_port), sizeof first_port) == 0 &&
                      ::listen(other_program, 1) == 0;
    // The receiver takes the next port, unless another test's connection holds that one now.
    const auto receiver_port = next_free_receiver_port(edge::first_port);
    auto program = start({"--serve"});
    ASSERT_TRUE(testing::eventually([&] { return user_.logged("转写引擎就绪：快 · SenseVoice"); }, 90s))
        << user_.diagnostics();
    const auto link = wait_for_offer(edge, "[^&]*");
    ASSERT_TRUE(link) << user_.diagnostics();
    const auto engine_link = nlohmann::json::parse(testing::read_text(edge / "engine.json"));
    const std::string key = testing::read_text(root / "key.txt");
    EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{48}"))) << key;
    EXPECT_EQ(engine_link.value("key", ""), key);
    std::smatch port_match;
    const std::string base = engine_link.value("base", "");
    ASSERT_TRUE(std::regex_match(base, port_match, std::regex("http://127\\.0\\.0\\.1:(382(?:1[3-9]|2[0-2]))/")))
        << base;
    const std::string port = port_match[1];
    const std::string started_line = fmt::format("转写引擎起来了（端口 {}，sherpa-sensevoice）", port);
    EXPECT_TRUE(user_.logged(started_line)) << user_.diagnostics();
    if (held) {
        ASSERT_TRUE(receiver_port);
        EXPECT_TRUE(std::ranges::any_of(messages(), [&](const std::string& line) {
            return line.starts_with(fmt::format("接收口开在端口 {}，", *receiver_port));
        })) << user_.diagnostics();
        EXPECT_NE(port, std::to_string(*receiver_port));
    }
    ::close(other_program);
    EXPECT_FALSE(testing::read_text(app_data / "logs" / "engine.log").empty()) << "the engine's output went nowhere";

    // 3. A paired phone's speech goes through the receiver to the engine and back.
    const PhoneRun paired = run_phone(user_, {"pair", *link});
    ASSERT_EQ(paired.code, 0) << paired.output << user_.diagnostics();
    const std::string token = nlohmann::json::parse(paired.output).value("token", "");
    const auto wav = user_ / "speech.wav";
    {
        ChildProcess speak({"/usr/bin/espeak-ng", "-w", wav.string(), "hello from the phone"}, testing::EnvChanges{},
                           user_ / "espeak.txt");
        ASSERT_EQ(speak.wait_for(30s), 0) << testing::read_text(user_ / "espeak.txt");
    }
    const PhoneRun heard = run_phone(user_, {"transcribe", *link, token, wav.string()});
    ASSERT_EQ(heard.code, 0) << heard.output;
    const auto answer = nlohmann::json::parse(heard.output);
    EXPECT_EQ(answer.value("status", 0), 200) << answer << testing::read_text(app_data / "logs" / "engine.log");
    const auto text = nlohmann::json::parse(answer.value("body", "{}"), nullptr, false);
    ASSERT_TRUE(text.is_object()) << answer;
    EXPECT_TRUE(text.value("text", "").starts_with("stand-in heard ")) << text;

    // 4. The same asynchronously: 202, then the job is polled through the receiver until done.
    const PhoneRun queued = run_phone(user_, {"transcribe", *link, token, wav.string(), "async"});
    ASSERT_EQ(queued.code, 0) << queued.output;
    const auto accepted = nlohmann::json::parse(queued.output);
    EXPECT_EQ(accepted.value("status", 0), 202) << accepted;
    // The receiver passes no engine header but the content type, so the phone builds the
    // job's path from its id.
    EXPECT_TRUE(accepted["location"].is_null()) << accepted;
    const auto queued_job = nlohmann::json::parse(accepted.value("body", "{}"), nullptr, false);
    ASSERT_TRUE(queued_job.is_object() && queued_job["id"].is_string()) << accepted;
    const std::string location = "/v1/audio/transcriptions/" + queued_job["id"].get<std::string>();
    nlohmann::json job;
    ASSERT_TRUE(testing::eventually(
        [&] {
            const PhoneRun poll = run_phone(user_, {"get", *link, token, location});
            const auto polled = nlohmann::json::parse(poll.output, nullptr, false);
            if (!polled.is_object() || polled.value("status", 0) != 200) {
                return false;
            }
            job = nlohmann::json::parse(polled.value("body", "{}"), nullptr, false);
            return job.is_object() && job.value("status", "") == "done";
        },
        60s))
        << job;
    EXPECT_TRUE(job["result"].value("text", "").starts_with("stand-in heard ")) << job;

    // 5. An engine that dies is relaunched on the same port after the first back-off.
    const auto engines = processes_running(venv_python, "selfhost_asr.app:create_app");
    ASSERT_EQ(engines.size(), 1u) << user_.diagnostics();
    ASSERT_EQ(::kill(engines[0], SIGKILL), 0);
    ASSERT_TRUE(testing::eventually(
        [&] { return user_.logged("转写引擎退出了（signal: 9 (SIGKILL)），5 秒后重开"); }, 10s))
        << user_.diagnostics();
    ASSERT_TRUE(testing::eventually(
        [&] { return std::ranges::count(messages(), started_line) == 2; }, 20s))
        << user_.diagnostics();

    // 6. The program killed outright takes its engine with it, and all of the engine's group.
    std::vector<pid_t> relaunched;
    ASSERT_TRUE(testing::eventually(
        [&] { return (relaunched = processes_running(venv_python, "selfhost_asr")).size() == 1; }, 10s));
    program->stop(SIGKILL);
    EXPECT_TRUE(testing::eventually([&] { return processes_running(venv_python, "selfhost_asr").empty(); }, 10s))
        << "the engine outlived the program";
    EXPECT_TRUE(testing::eventually([&] { return testing::live_group_members(relaunched[0]).empty(); }, 10s))
        << "a process of the engine's group outlived the program";
}

// The engine's port as the link names it, or 0.
std::uint16_t linked_port(const std::filesystem::path& link_file) {
    std::smatch match;
    const std::string text = testing::read_text(link_file);
    if (!std::regex_search(text, match, std::regex("\"base\":\"http://127\\.0\\.0\\.1:([0-9]+)/\""))) {
        return 0;
    }
    return static_cast<std::uint16_t>(std::stoul(match[1]));
}

// While a tier is installed, a phone's request and the engine's key go to the engine this
// program launched and saw ready, and nowhere else: not to an earlier run's link while every
// engine port is held by another program, nor to a program that takes the port the moment
// the engine dies.
TEST_F(Program, PhoneRequestsReachOnlyTheEngineThisProgramLaunched) {
    namespace fs = std::filesystem;
    const auto app_data = user_ / "data" / "dev.pelmor.mirelo";
    const auto root = app_data / "engine";
    const auto edge = app_data / "edge";
    const auto venv_python = root / "venv" / "bin" / "python";
    ASSERT_NO_FATAL_FAILURE(install_stand_in_tier(user_, root));
    const std::string missing_body =
        R"({"error":{"code":"engine_missing","message":"这台电脑还没装好转写引擎","type":"invalid_request_error"}})";
    const auto get_models = [&](const std::string& offer, const std::string& token) {
        const PhoneRun run = run_phone(user_, {"get", offer, token, "/v1/models"});
        EXPECT_EQ(run.code, 0) << run.output << user_.diagnostics();
        const auto answer = nlohmann::json::parse(run.output, nullptr, false);
        return answer.is_object() ? answer : nlohmann::json::object();
    };

    // 1. An earlier run's link, and every engine port held by another program: the engine
    // cannot start, the old link is not used and is gone, and the phone gets the receiver's 503.
    std::vector<int> held;
    for (std::uint16_t port = 38213; port <= 38222; ++port) {
        // An engine of an earlier test may still be on its way out, and the port lies in the
        // range the system hands out as client ports: a connection of another test running
        // meanwhile may hold it for as long as it lasts (the receiver's slow-peer tests keep
        // theirs open for more than a minute).
        int fd = -1;
        ASSERT_TRUE(testing::eventually([&] { return (fd = testing::listen_on_loopback(port)) >= 0; }, 90s))
            << "port " << port << " is taken";
        held.push_back(fd);
    }
    // That leaves the receiver its first port alone, which another test's connection may hold
    // for a while (a client port in TIME_WAIT): the program starts once the receiver could
    // have it.
    ASSERT_TRUE(testing::eventually([] { return receiver_could_take(edge::first_port); }, 90s))
        << "port " << edge::first_port << " stays taken";
    fs::create_directories(edge);
    ASSERT_NO_FATAL_FAILURE(write_private_file(
        edge / "engine.json", R"({"base":"http://127.0.0.1:38213/","key":"an earlier run's key"})"));
    auto program = start({"--serve"});
    ASSERT_TRUE(testing::eventually([&] { return user_.logged("转写引擎没起来：端口 38213 起往后 10 个都被占了"); }, 30s))
        << user_.diagnostics();
    auto offer = wait_for_offer(edge, "[^&]*");
    ASSERT_TRUE(offer) << user_.diagnostics();
    const PhoneRun paired = run_phone(user_, {"pair", *offer});
    ASSERT_EQ(paired.code, 0) << paired.output << user_.diagnostics();
    const std::string token = nlohmann::json::parse(paired.output).value("token", "");
    const auto refused = get_models(*offer, token);
    EXPECT_EQ(refused.value("status", 0), 503) << refused;
    EXPECT_EQ(refused.value("body", ""), missing_body) << refused;
    EXPECT_FALSE(fs::exists(edge / "engine.json")) << testing::read_text(edge / "engine.json");
    int reached = 0;
    for (const int fd : held) {
        reached += testing::connections_taken(fd);
        ::close(fd);
    }
    EXPECT_EQ(reached, 0) << "the earlier run's link was used";
    program->stop(SIGTERM);

    // 2. With the ports free the engine starts and is reached.
    fs::remove(edge / "offer-for-test.txt");
    program = start({"--serve"});
    const std::string ready = "转写引擎就绪：快 · SenseVoice";
    const auto readies = [&] { return std::ranges::count(messages(), ready); };
    ASSERT_TRUE(testing::eventually([&] { return readies() == 1; }, 90s)) << user_.diagnostics();
    offer = wait_for_offer(edge, "[^&]*");
    ASSERT_TRUE(offer) << user_.diagnostics();
    EXPECT_EQ(get_models(*offer, token).value("status", 0), 200) << user_.diagnostics();

    // 3. Rounds of the engine killed and its port taken at once by another program, while a
    // phone sends request after request: the other program never gets a connection, a phone
    // asking meanwhile gets the receiver's 503, and once the engine is back phones reach it.
    const auto stop_file = user_ / "hammer-stop";
    const auto hammer_output = user_ / "hammer.txt";
    ChildProcess hammer({"/usr/bin/python3", (testing::source_dir() / "tests" / "app" / "pinned_phone.py").string(),
                         "hammer", *offer, token, "/v1/models", stop_file.string()},
                        testing::EnvChanges{}, hammer_output);
    reached = 0;
    constexpr int rounds = 3;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        const std::uint16_t port = linked_port(edge / "engine.json");
        ASSERT_NE(port, 0) << testing::read_text(edge / "engine.json");
        const auto engines = processes_running(venv_python, "selfhost_asr.app:create_app");
        ASSERT_EQ(engines.size(), 1u) << user_.diagnostics();
        ASSERT_EQ(::kill(engines[0], SIGKILL), 0);
        int stranger = -1;
        const auto killed = std::chrono::steady_clock::now();
        while ((stranger = testing::listen_on_loopback(port)) < 0 && std::chrono::steady_clock::now() - killed < 5s) {
        }
        ASSERT_GE(stranger, 0) << "the engine's port never came free";
        const auto outage = get_models(*offer, token);
        EXPECT_EQ(outage.value("status", 0), 503) << outage;
        EXPECT_EQ(outage.value("body", ""), missing_body) << outage;
        std::this_thread::sleep_for(1s);
        reached += testing::connections_taken(stranger);
        ::close(stranger);
        ASSERT_TRUE(testing::eventually([&] { return readies() == round + 2; }, 60s)) << user_.diagnostics();
        EXPECT_EQ(get_models(*offer, token).value("status", 0), 200) << user_.diagnostics();
    }
    testing::write_text(stop_file, "");
    ASSERT_EQ(hammer.wait_for(60s), 0) << testing::read_text(hammer_output);
    EXPECT_EQ(reached, 0) << "a phone's request reached the program on the engine's port";
    const auto counts = nlohmann::json::parse(testing::read_text(hammer_output), nullptr, false);
    ASSERT_TRUE(counts.is_object()) << testing::read_text(hammer_output);
    for (const auto& [status, count] : counts.items()) {
        // 502 only for a request the engine took and died with.
        EXPECT_TRUE(status == "200" || status == "503" || status == "502") << counts;
    }
    EXPECT_GT(counts.value("200", 0), 0) << counts;
    EXPECT_GT(counts.value("503", 0), 0) << counts;

    // 4. The engine goes with the program.
    program->stop(SIGTERM);
    EXPECT_TRUE(testing::eventually([&] { return processes_running(venv_python, "selfhost_asr").empty(); }))
        << "the engine outlived the program";
}


// An engine link that cannot be written (a full disk) is written once there is room again,
// without a restart; the failure is said once, and phones get the receiver's 503 meanwhile.
TEST_F(Program, AnEngineLinkThatCouldNotBeWrittenIsWrittenOnceThereIsRoom) {
    namespace fs = std::filesystem;
    if (!testing::SmallDisk::possible()) {
        GTEST_SKIP() << "mounting a small tmpfs for the receiver's folder needs root";
    }
    const auto app_data = user_ / "data" / "dev.pelmor.mirelo";
    const auto root = app_data / "engine";
    const auto edge = app_data / "edge";
    ASSERT_NO_FATAL_FAILURE(install_stand_in_tier(user_, root));
    testing::SmallDisk disk(edge, "1m");
    const std::string ready = "转写引擎就绪：快 · SenseVoice";
    const auto readies = [&] { return std::ranges::count(messages(), ready); };

    // A first run makes the receiver's files and pairs a phone.
    auto program = start({"--serve"});
    const auto offer = wait_for_offer(edge, "[^&]*");
    ASSERT_TRUE(offer) << user_.diagnostics();
    const PhoneRun paired = run_phone(user_, {"pair", *offer});
    ASSERT_EQ(paired.code, 0) << paired.output << user_.diagnostics();
    const std::string token = nlohmann::json::parse(paired.output).value("token", "");
    ASSERT_TRUE(testing::eventually([&] { return readies() == 1; }, 90s)) << user_.diagnostics();
    program->stop(SIGKILL);

    // The disk is full when the next run's engine becomes ready.
    fs::remove(edge / "engine.json");
    {
        std::ofstream filler(edge / "filler", std::ios::binary);
        const std::string block(4096, 'f');
        while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) {
        }
    }
    program = start({"--serve"});
    const std::string unlinked = "转写引擎起来了，但没接上接收口：";
    const auto unlinked_lines = [&] {
        return std::ranges::count_if(messages(), [&](const std::string& line) { return line.starts_with(unlinked); });
    };
    ASSERT_TRUE(testing::eventually([&] { return unlinked_lines() == 1; }, 90s)) << user_.diagnostics();
    const auto get_models = [&] {
        const PhoneRun run = run_phone(user_, {"get", *offer, token, "/v1/models"});
        const auto answer = nlohmann::json::parse(run.output, nullptr, false);
        return answer.is_object() ? answer.value("status", 0) : 0;
    };
    EXPECT_EQ(get_models(), 503);
    std::this_thread::sleep_for(2s);
    EXPECT_FALSE(fs::exists(edge / "engine.json"));

    // Room again: the link is written, the engine reached.
    fs::remove(edge / "filler");
    ASSERT_TRUE(testing::eventually([&] { return readies() == 2; }, 30s)) << user_.diagnostics();
    EXPECT_TRUE(fs::exists(edge / "engine.json"));
    EXPECT_EQ(get_models(), 200) << user_.diagnostics();
    EXPECT_EQ(unlinked_lines(), 1) << user_.diagnostics();
    program->stop(SIGKILL);
}

}  // namespace
}  // namespace mirelo::app
