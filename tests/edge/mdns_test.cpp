#include "edge/mdns.hpp"

#include <avahi-client/client.h>
#include <avahi-common/simple-watch.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mirelo::edge {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::eventually;
using testing::ScopedEnv;
using testing::TempDir;

namespace fs = std::filesystem;

constexpr const char* pc_id = "0123456789ab";
constexpr const char* fingerprint = "3fa1c09e77d2b4e58a6c1f0d92e3b7a4c5d6e7f8091a2b3c4d5e6f708192a3b4";

std::optional<fs::path> find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "";
    dirs += ":/usr/sbin:/sbin:/usr/bin:/bin";
    std::stringstream parts(dirs);
    std::string dir;
    while (std::getline(parts, dir, ':')) {
        if (!dir.empty() && ::access((fs::path(dir) / name).c_str(), X_OK) == 0) {
            return fs::path(dir) / name;
        }
    }
    return std::nullopt;
}

// Runs a short-lived tool to its end; its exit code, or nothing when it did not end in time
// (it is then killed).
std::optional<int> run(const std::vector<std::string>& argv, const fs::path& output,
                       std::chrono::milliseconds limit = 20s) {
    ChildProcess child(argv, {}, output);
    return child.wait_for(limit);
}

// A line of `avahi-browse -p -r`: "=;iface;proto;name;type;domain;host;address;port;txt".
struct Resolved {
    std::string name;
    std::string host;
    std::string address;
    std::string port;
    std::string txt;
};

struct Browse {
    bool finished = false;  // the browser ended by itself with exit code 0
    std::vector<std::string> lines;
    std::vector<Resolved> resolved;
};

Browse browse(const fs::path& avahi_browse, const fs::path& folder) {
    static int count = 0;
    const fs::path output = folder / ("browse-" + std::to_string(++count) + ".txt");
    Browse result;
    result.finished = run({avahi_browse.string(), "-rpt", std::string(mdns_service_type)}, output) == 0;
    result.lines = testing::read_lines(output);
    for (const std::string& line : result.lines) {
        std::vector<std::string> fields;
        std::stringstream parts(line);
        std::string field;
        while (fields.size() < 9 && std::getline(parts, field, ';')) {
            fields.push_back(field);
        }
        std::string rest;
        std::getline(parts, rest);
        if (fields.size() == 9 && fields[0] == "=" && fields[2] == "IPv4") {
            result.resolved.push_back({fields[3], fields[6], fields[7], fields[8], rest});
        }
    }
    return result;
}

// The resolved record of `instance`, asked for again until it shows (the daemon probes a
// new name for about a second before answering with it).
std::optional<Resolved> resolve(const fs::path& avahi_browse, const fs::path& folder, const std::string& instance) {
    std::optional<Resolved> found;
    eventually(
        [&] {
            const Browse seen = browse(avahi_browse, folder);
            std::ofstream last(folder / "last-browse.txt");
            for (const std::string& line : seen.lines) {
                last << line << '\n';
            }
            for (const Resolved& record : seen.resolved) {
                if (record.name == instance) {
                    found = record;
                }
            }
            return found.has_value();
        },
        30s);
    return found;
}

bool lo_has_multicast() {
    std::ifstream flags("/sys/class/net/lo/flags");
    unsigned value = 0;
    flags >> std::hex >> value;
    return (value & 0x1000U) != 0;  // IFF_MULTICAST
}

// The bus and responder this test started, ended by their PIDs whatever happens; multicast
// on lo is switched off again if it was off before.
struct Daemons {
    std::optional<fs::path> ip;
    fs::path folder;
    bool restore_lo = false;
    std::unique_ptr<ChildProcess> bus;
    std::unique_ptr<ChildProcess> avahi;

    Daemons() = default;
    Daemons(const Daemons&) = delete;
    Daemons& operator=(const Daemons&) = delete;

    ~Daemons() {
        for (auto* daemon : {&avahi, &bus}) {
            if (*daemon && (*daemon)->running()) {
                ::kill((*daemon)->pid(), SIGTERM);
                if (!(*daemon)->wait_for(5s)) {
                    (*daemon)->stop(SIGKILL);
                }
            }
            daemon->reset();
        }
        if (restore_lo && ip) {
            run({ip->string(), "link", "set", "lo", "multicast", "off"}, folder / "ip-off.txt");
        }
    }
};

// Whether a client reaches a responder that has finished claiming its own host name.
bool responder_running() {
    AvahiSimplePoll* poll = avahi_simple_poll_new();
    int error = 0;
    AvahiClient* client = avahi_client_new(avahi_simple_poll_get(poll), AvahiClientFlags{},
                                           [](AvahiClient*, AvahiClientState, void*) {}, nullptr, &error);
    const bool running = client != nullptr && avahi_client_get_state(client) == AVAHI_CLIENT_S_RUNNING;
    if (client != nullptr) {
        avahi_client_free(client);
    }
    avahi_simple_poll_free(poll);
    return running;
}

// One test for the whole life of the record: it starts a system bus and an Avahi daemon of
// its own, which no other test may share.
TEST(Mdns, AdvertisesTheReceiverThroughItsOwnAvahiDaemonOnLoopback) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "starting a system bus and an Avahi daemon needs root";
    }
    const auto avahi_daemon = find_program("avahi-daemon");
    const auto dbus_daemon = find_program("dbus-daemon");
    const auto avahi_browse = find_program("avahi-browse");
    const auto ip = find_program("ip");
    if (!avahi_daemon || !dbus_daemon || !avahi_browse || !ip) {
        GTEST_SKIP() << "avahi-daemon, dbus-daemon, avahi-browse or ip is not installed";
    }
    TempDir dir;
    // "avahi-daemon -c" answers 0 when a daemon already runs on this machine; ours could not
    // start beside it, and that one is not ours to stop.
    if (run({avahi_daemon->string(), "-c"}, dir / "check.txt", 10s) == 0) {
        GTEST_SKIP() << "another avahi-daemon already runs on this machine";
    }

    // (1) No daemon answers on the bus address, whatever runs elsewhere on the machine. In a
    // child: libdbus reads the bus address once per process and keeps it.
    const auto refused = testing::in_child([&] {
        ScopedEnv no_bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string());
        const auto result = advertise(pc_id, 38212, fingerprint);
        return result.has_value() ? std::string("advertised") : result.error();
    });
    EXPECT_EQ(refused, "局域网广播起不来：Daemon not running");

    // (2) A bus of the test's own at a private address and a daemon that serves lo only.
    Daemons daemons;
    daemons.ip = ip;
    daemons.folder = dir.path();
    if (!lo_has_multicast()) {
        ASSERT_EQ(run({ip->string(), "link", "set", "lo", "multicast", "on"}, dir / "ip-on.txt"), 0)
            << testing::read_text(dir / "ip-on.txt");
        daemons.restore_lo = true;
    }
    const fs::path bus_socket = dir / "system_bus_socket";
    const std::string bus_address = "unix:path=" + bus_socket.string();
    daemons.bus = std::make_unique<ChildProcess>(
        std::vector<std::string>{dbus_daemon->string(), "--system", "--nofork", "--nopidfile",
                                 "--address=" + bus_address},
        testing::EnvChanges{}, dir / "dbus.txt");
    ASSERT_TRUE(eventually([&] { return fs::exists(bus_socket); }, 10s)) << testing::read_text(dir / "dbus.txt");

    const fs::path config = dir / "avahi-daemon.conf";
    std::ofstream(config) << "[server]\n"
                             "allow-interfaces=lo\n"
                             "use-ipv4=yes\n"
                             "use-ipv6=no\n"
                             "enable-dbus=yes\n"
                             "[wide-area]\n"
                             "enable-wide-area=no\n"
                             "[publish]\n"
                             "publish-hinfo=no\n"
                             "publish-workstation=no\n"
                             "[reflector]\n"
                             "enable-reflector=no\n";
    ScopedEnv our_bus("DBUS_SYSTEM_BUS_ADDRESS", bus_address);
    daemons.avahi = std::make_unique<ChildProcess>(
        std::vector<std::string>{avahi_daemon->string(), "-f", config.string(), "--no-drop-root", "--no-chroot",
                                 "--no-rlimits"},
        testing::EnvChanges{{"DBUS_SYSTEM_BUS_ADDRESS", bus_address}}, dir / "avahi.txt");
    ASSERT_TRUE(eventually(responder_running, 20s)) << testing::read_text(dir / "avahi.txt");

    const std::string fp16 = std::string(fingerprint).substr(0, 16);
    {
        auto advertiser = advertise(pc_id, 38212, fingerprint);
        ASSERT_TRUE(advertiser.has_value()) << advertiser.error();

        const auto record = resolve(*avahi_browse, dir.path(), pc_id);
        ASSERT_TRUE(record.has_value()) << testing::read_text(dir / "avahi.txt");
        EXPECT_EQ(record->host, "mirelo-0123456789ab.local");
        EXPECT_EQ(record->address, "127.0.0.1");
        EXPECT_EQ(record->port, "38212");
        EXPECT_EQ(record->txt, "\"v=1\" \"id=0123456789ab\" \"fp=" + fp16 + "\"");

        // Parameters the record cannot carry are refused once the daemon answers, and
        // register nothing.
        struct Case {
            std::string pc_id;
            std::string fingerprint;
        };
        const Case bad[] = {
            {"", fingerprint},
            {std::string(64, 'a'), fingerprint},
            {pc_id, fp16},
            {pc_id, std::string(63, 'a') + "g"},
        };
        for (const Case& c : bad) {
            const auto wrong = advertise(c.pc_id, 38213, c.fingerprint);
            ASSERT_FALSE(wrong.has_value()) << c.pc_id << " " << c.fingerprint;
            EXPECT_TRUE(wrong.error().starts_with("局域网广播参数不对：")) << wrong.error();
        }

        // A second record under the same id (a second instance of the program) takes the
        // instance name Avahi suggests instead of failing; the host and its addresses are the
        // same machine's and are shared. avahi-browse writes " #" as "\032\035". Its
        // fingerprint comes in capitals and still goes out in lowercase.
        std::string upper_fingerprint = fingerprint;
        std::ranges::transform(upper_fingerprint, upper_fingerprint.begin(),
                               [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); });
        auto second = advertise(pc_id, 38213, upper_fingerprint);
        ASSERT_TRUE(second.has_value()) << second.error();
        const auto renamed = resolve(*avahi_browse, dir.path(), "0123456789ab\\032\\0352");
        ASSERT_TRUE(renamed.has_value()) << testing::read_text(dir / "last-browse.txt");
        EXPECT_EQ(renamed->host, "mirelo-0123456789ab.local");
        EXPECT_EQ(renamed->port, "38213");
        EXPECT_EQ(renamed->txt, "\"v=1\" \"id=0123456789ab\" \"fp=" + fp16 + "\"");
    }

    // Dropping the handles withdraws the records: a fresh browse that ran to its end no
    // longer lists any.
    Browse after;
    const bool gone = eventually(
        [&] {
            after = browse(*avahi_browse, dir.path());
            return after.finished && after.lines.empty();
        },
        30s);
    EXPECT_TRUE(gone) << (after.lines.empty() ? "browse did not finish" : after.lines.front());
}

}  // namespace
}  // namespace mirelo::edge
