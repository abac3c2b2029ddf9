#include "edge/mdns.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <avahi-client/client.h>
#include <avahi-common/simple-watch.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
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
constexpr const char* host_name = "mirelo-0123456789ab.local";
constexpr const char* fingerprint = "3fa1c09e77d2b4e58a6c1f0d92e3b7a4c5d6e7f8091a2b3c4d5e6f708192a3b4";
const std::string fp16 = std::string(fingerprint).substr(0, 16);
const std::string instance_name = fmt::format("{}.{}.local", pc_id, mdns_service_type);
// The PC's address on its first network, and a phone there.
constexpr const char* pc_address = "192.168.77.10";
constexpr const char* phone = "192.168.77.99";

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

// The lines the advertiser writes through its log sink, from whatever thread.
class LogLines {
public:
    LogSink sink() {
        return [this](std::string_view line) {
            const std::lock_guard lock(mutex_);
            lines_.emplace_back(line);
        };
    }
    std::vector<std::string> lines() const {
        const std::lock_guard lock(mutex_);
        return lines_;
    }
    std::string text() const { return fmt::format("{}", fmt::join(lines(), "\n")); }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// ---------------------------------------------------------------------------------------------
// The peer: avahi-browse, which asks the daemon over the bus.

// A line of `avahi-browse -p -r`: "=;iface;proto;name;type;domain;host;address;port;txt".
// (The interface is named as the browser's own network namespace knows it: not checked.)
struct Resolved {
    std::string name;
    std::string host;
    std::string address;
    std::string port;
};

struct Browse {
    bool finished = false;  // the browser ended by itself with exit code 0
    std::vector<std::string> lines;
    std::vector<Resolved> resolved;
};

Browse browse(const fs::path& avahi_browse, const fs::path& folder) {
    static std::atomic<int> count = 0;
    const fs::path output = folder / fmt::format("browse-{}.txt", ++count);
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
        if (fields.size() == 9 && fields[0] == "=" && fields[2] == "IPv4") {
            result.resolved.push_back({fields[3], fields[6], fields[7], fields[8]});
        }
    }
    std::ofstream(folder / "last-browse.txt") << fmt::format("{}\n", fmt::join(result.lines, "\n"));
    return result;
}

// The resolved records of `instance`, asked for again until `wanted` holds for them (the
// daemon probes a new name for about a second before answering with it).
std::vector<Resolved> resolve_until(const fs::path& avahi_browse, const fs::path& folder, const std::string& instance,
                                    const std::function<bool(const std::vector<Resolved>&)>& wanted,
                                    std::chrono::milliseconds limit = 30s) {
    std::vector<Resolved> found;
    eventually(
        [&] {
            found.clear();
            for (const Resolved& record : browse(avahi_browse, folder).resolved) {
                if (record.name == instance) {
                    found.push_back(record);
                }
            }
            return wanted(found);
        },
        limit);
    return found;
}

std::set<std::string> addresses_of(const std::vector<Resolved>& records) {
    std::set<std::string> addresses;
    for (const Resolved& record : records) {
        addresses.insert(record.address);
    }
    return addresses;
}

// ---------------------------------------------------------------------------------------------
// A second peer that sees the wire: a DNS query of our own to the daemon, sent to the mDNS
// group from a port other than 5353, which the daemon answers directly to the asking socket
// (a "legacy unicast" query) with the records as they go out on the network.

constexpr std::uint16_t type_a = 1;
constexpr std::uint16_t type_txt = 16;
constexpr std::uint16_t type_srv = 33;
constexpr std::uint16_t query_id = 0x6d72;

// `name` as labels on the wire, uncompressed.
void put_name(std::vector<std::uint8_t>& packet, const std::string& name) {
    std::stringstream labels(name);
    std::string label;
    while (std::getline(labels, label, '.')) {
        packet.push_back(static_cast<std::uint8_t>(label.size()));
        packet.insert(packet.end(), label.begin(), label.end());
    }
    packet.push_back(0);
}

void put_u16(std::vector<std::uint8_t>& packet, unsigned value) {
    packet.insert(packet.end(), {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value & 0xFF)});
}

std::vector<std::uint8_t> dns_query(const std::string& name, std::uint16_t type) {
    std::vector<std::uint8_t> packet = {query_id >> 8, query_id & 0xFF, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    put_name(packet, name);
    put_u16(packet, type);
    put_u16(packet, 1);
    return packet;
}

class DnsReader {
public:
    explicit DnsReader(const std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}

    bool ok() const { return ok_; }
    std::size_t at() const { return at_; }
    void seek(std::size_t at) { at_ = at; }

    unsigned u16() {
        if (at_ + 2 > bytes_.size()) {
            ok_ = false;
            return 0;
        }
        const unsigned value = (unsigned{bytes_[at_]} << 8) | bytes_[at_ + 1];
        at_ += 2;
        return value;
    }

    std::vector<std::uint8_t> take(std::size_t size) {
        if (at_ + size > bytes_.size()) {
            ok_ = false;
            return {};
        }
        std::vector<std::uint8_t> part(bytes_.begin() + static_cast<std::ptrdiff_t>(at_),
                                       bytes_.begin() + static_cast<std::ptrdiff_t>(at_ + size));
        at_ += size;
        return part;
    }

    // A name, compression pointers followed; labels joined by ".".
    std::string name() {
        std::string text;
        std::size_t pos = at_;
        bool jumped = false;
        for (int jumps = 0; jumps < 32; ) {
            if (pos >= bytes_.size()) {
                break;
            }
            const unsigned length = bytes_[pos];
            if ((length & 0xC0) == 0xC0) {
                if (pos + 1 >= bytes_.size()) {
                    break;
                }
                if (!jumped) {
                    at_ = pos + 2;
                }
                jumped = true;
                pos = ((length & 0x3F) << 8) | bytes_[pos + 1];
                ++jumps;
                continue;
            }
            if (length == 0) {
                if (!jumped) {
                    at_ = pos + 1;
                }
                return text;
            }
            if (pos + 1 + length > bytes_.size()) {
                break;
            }
            if (!text.empty()) {
                text += '.';
            }
            text.append(bytes_.begin() + static_cast<std::ptrdiff_t>(pos + 1),
                        bytes_.begin() + static_cast<std::ptrdiff_t>(pos + 1 + length));
            pos += 1 + length;
        }
        ok_ = false;
        return text;
    }

private:
    const std::vector<std::uint8_t>& bytes_;
    std::size_t at_ = 0;
    bool ok_ = true;
};

bool same_name(const std::string& a, const std::string& b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

// A UDP socket in the network namespace `ns` (-1: this thread's own), made from whichever
// namespace this thread is in.
int udp_socket_in(int ns) {
    if (ns < 0) {
        return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    }
    const int here = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (here < 0) {
        return -1;
    }
    int fd = -1;
    if (::setns(ns, CLONE_NEWNET) == 0) {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (::setns(here, CLONE_NEWNET) != 0) {
            std::abort();  // the thread would go on in the wrong network
        }
    }
    ::close(here);
    return fd;
}

// One datagram that arrives on `fd` within `wait_ms`; nothing when none came.
std::optional<std::vector<std::uint8_t>> receive(int fd, int wait_ms) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, std::max(wait_ms, 0)) <= 0) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> packet(9000);
    const ssize_t got = ::recv(fd, packet.data(), packet.size(), 0);
    if (got <= 0) {
        return std::nullopt;
    }
    packet.resize(static_cast<std::size_t>(got));
    return packet;
}

// One record of an answer: its RDATA, and for SRV the host it names.
struct Answer {
    std::vector<std::uint8_t> data;
    std::string target;
};

// Every record of `name` and `type` in the daemon's answer, asked from the address `local`
// (in the namespace `ns`, -1: this thread's); nothing when no answer came within `wait` (the
// daemon stays silent when it has no such record).
std::optional<std::vector<Answer>> ask_daemon(const std::string& local, const std::string& name, std::uint16_t type,
                                              std::chrono::milliseconds wait = 1500ms, int ns = -1) {
    const int fd = udp_socket_in(ns);
    if (fd < 0) {
        return std::nullopt;
    }
    const std::unique_ptr<const int, void (*)(const int*)> closer(&fd, [](const int* owned) { ::close(*owned); });
    in_addr from{};
    if (::inet_pton(AF_INET, local.c_str(), &from) != 1 ||
        ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &from, sizeof from) != 0) {
        return std::nullopt;
    }
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(5353);
    ::inet_pton(AF_INET, "224.0.0.251", &group.sin_addr);
    const std::vector<std::uint8_t> query = dns_query(name, type);
    if (::sendto(fd, query.data(), query.size(), 0, reinterpret_cast<const sockaddr*>(&group), sizeof group) !=
        static_cast<ssize_t>(query.size())) {
        return std::nullopt;
    }
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const auto received = receive(fd, static_cast<int>(left.count()));
        if (!received) {
            continue;
        }
        const std::vector<std::uint8_t>& packet = *received;
        DnsReader reader(packet);
        const unsigned id = reader.u16();
        const unsigned flags = reader.u16();
        const unsigned questions = reader.u16();
        const unsigned records = reader.u16() + reader.u16() + reader.u16();
        if (!reader.ok() || id != query_id || (flags & 0x8000) == 0) {
            continue;
        }
        for (unsigned i = 0; i < questions; ++i) {
            reader.name();
            reader.take(4);
        }
        std::vector<Answer> found;
        for (unsigned i = 0; i < records && reader.ok(); ++i) {
            const std::string owner = reader.name();
            const unsigned record_type = reader.u16();
            reader.take(6);  // class, TTL
            const std::size_t start = reader.at() + 2;
            Answer answer{reader.take(reader.u16()), {}};
            if (reader.ok() && record_type == type && same_name(owner, name)) {
                if (type == type_srv && answer.data.size() > 6) {
                    DnsReader target(packet);
                    target.seek(start + 6);  // priority, weight, port
                    answer.target = target.name();
                }
                found.push_back(std::move(answer));
            }
        }
        if (reader.ok()) {
            return found;
        }
    }
    return std::nullopt;
}

// The character-strings of one TXT record, in their order on the wire.
std::vector<std::string> txt_entries(const std::vector<std::uint8_t>& data) {
    std::vector<std::string> entries;
    for (std::size_t at = 0; at < data.size();) {
        const std::size_t length = data[at];
        if (at + 1 + length > data.size()) {
            entries.emplace_back("<cut short>");
            break;
        }
        entries.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(at + 1),
                             data.begin() + static_cast<std::ptrdiff_t>(at + 1 + length));
        at += 1 + length;
    }
    return entries;
}

// The TXT entries of `instance` (a full name) as they go out; empty when nothing answered.
std::vector<std::string> txt_on_the_wire(const std::string& local, const std::string& instance) {
    std::vector<std::string> entries;
    eventually(
        [&] {
            const auto records = ask_daemon(local, instance, type_txt);
            if (!records || records->size() != 1) {
                return false;
            }
            entries = txt_entries(records->front().data);
            return true;
        },
        10s);
    return entries;
}

// The addresses the daemon answers for `name` to `local` (in the namespace `ns`); nothing when
// it did not answer within `wait`.
std::optional<std::set<std::string>> answered_addresses(const std::string& local, const std::string& name,
                                                        std::chrono::milliseconds wait = 1500ms, int ns = -1) {
    const auto records = ask_daemon(local, name, type_a, wait, ns);
    if (!records) {
        return std::nullopt;
    }
    std::set<std::string> addresses;
    for (const Answer& record : *records) {
        if (record.data.size() == 4) {
            addresses.insert(fmt::format("{}.{}.{}.{}", record.data[0], record.data[1], record.data[2], record.data[3]));
        }
    }
    return addresses;
}

// The addresses the daemon answers for `name` on the interface that holds `local`.
std::set<std::string> a_records(const std::string& local, const std::string& name) {
    return answered_addresses(local, name).value_or(std::set<std::string>{});
}

// ---------------------------------------------------------------------------------------------
// The network the tests advertise on: a namespace of their own for the PC, with veth pairs
// standing in for the machine's adapters, so that nothing is ever announced on the machine's
// own network; and a second one for the peers (phones, other hosts), at the far ends of the
// adapters that are plugged into it.

class TestNet {
public:
    TestNet() {
        static std::atomic<int> count = 0;
        const int number = ++count;
        name_ = fmt::format("mirelo-mdns-{}-{}", ::getpid(), number);
        lan_name_ = fmt::format("mirelo-mdns-lan-{}-{}", ::getpid(), number);
        for (const std::string* name : {&name_, &lan_name_}) {
            const auto added = ip({"netns", "add", *name});
            if (added.exit_code != 0) {
                error_ = "ip netns add failed: " + added.output;
                return;
            }
            created_.push_back(*name);
            if (!in_ns(*name, {"link", "set", "lo", "up"})) {
                return;
            }
        }
        for (auto [name, fd] : {std::pair{&name_, &inside_}, std::pair{&lan_name_, &lan_}}) {
            const std::string path = "/run/netns/" + *name;
            *fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (*fd < 0) {
                error_ = "cannot open " + path;
            }
        }
    }
    ~TestNet() {
        for (const int fd : {inside_, lan_}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
        for (const std::string& name : created_) {
            ip({"netns", "del", name});
        }
    }
    TestNet(const TestNet&) = delete;
    TestNet& operator=(const TestNet&) = delete;

    const std::string& name() const { return name_; }
    const std::string& lan_name() const { return lan_name_; }
    int fd() const { return inside_; }
    int lan_fd() const { return lan_; }
    const std::string& error() const { return error_; }

    // An adapter `name` of the PC with the addresses `cidrs`, up and with a carrier (its veth
    // peer is up). With `peer_cidr` the far end is in the peers' namespace with that address,
    // named `name` + "p" there too; otherwise it stays in the PC's namespace.
    bool add_adapter(const std::string& name, const std::vector<std::string>& cidrs, const std::string& peer_cidr = "") {
        const std::string peer = name + "p";
        if (!in({"link", "add", name, "type", "veth", "peer", "name", peer})) {
            return false;
        }
        if (peer_cidr.empty()) {
            if (!in({"link", "set", peer, "up"})) {
                return false;
            }
        } else if (!in({"link", "set", peer, "netns", lan_name_}) ||
                   !in_ns(lan_name_, {"addr", "add", peer_cidr, "dev", peer}) ||
                   !in_ns(lan_name_, {"link", "set", peer, "up"})) {
            return false;
        }
        for (const std::string& cidr : cidrs) {
            if (!in({"addr", "add", cidr, "dev", name})) {
                return false;
            }
        }
        return in({"link", "set", name, "up"});
    }

    // `ip -n <the PC's namespace> args...`; false (with error() saying why) when it fails.
    bool in(std::vector<std::string> args) { return in_ns(name_, std::move(args)); }

    bool in_ns(const std::string& ns, std::vector<std::string> args) {
        args.insert(args.begin(), {"-n", ns});
        const auto done = ip(args);
        if (done.exit_code != 0) {
            error_ = fmt::format("ip {} failed: {}", fmt::join(args, " "), done.output);
        }
        return done.exit_code == 0;
    }

private:
    struct Ran {
        int exit_code = -1;
        std::string output;
    };

    static Ran ip(std::vector<std::string> args) {
        args.insert(args.begin(), "/usr/sbin/ip");
        const TempDir dir;
        Ran ran;
        ran.exit_code = run(args, dir / "ip.txt", 30s).value_or(-1);
        ran.output = testing::read_text(dir / "ip.txt");
        return ran;
    }

    std::string name_;
    std::string lan_name_;
    std::vector<std::string> created_;
    int inside_ = -1;
    int lan_ = -1;
    std::string error_;
};

// Moves the calling thread into the test's namespace until destroyed. Threads it starts
// meanwhile (the advertiser's) and sockets it opens (the advertiser's, the queries') stay
// there.
class InNet {
public:
    explicit InNet(const TestNet& net) : outside_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
        entered_ = outside_ >= 0 && ::setns(net.fd(), CLONE_NEWNET) == 0;
    }
    ~InNet() {
        if (entered_) {
            ::setns(outside_, CLONE_NEWNET);
        }
        if (outside_ >= 0) {
            ::close(outside_);
        }
    }
    InNet(const InNet&) = delete;
    InNet& operator=(const InNet&) = delete;

    bool entered() const { return entered_; }

private:
    int outside_;
    bool entered_ = false;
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

// A system bus and an Avahi daemon of the test's own, ended by their PIDs whatever happens.
// The bus listens at a path fixed for this process, because libdbus reads the bus address
// once per process. The daemon runs in the test's namespace, serving only the adapters named
// there, with /run/avahi-daemon (its PID file and socket) replaced by a folder of its own, so
// that it never meets the machine's daemon nor another test's.
class Responder {
public:
    explicit Responder(const TestNet& net) : net_(net) {}
    ~Responder() {
        stop_daemon();
        if (bus_ && bus_->running()) {
            bus_->stop(SIGTERM);
        }
        bus_.reset();
        std::error_code ignored;
        fs::remove_all(bus_folder(), ignored);
    }
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;

    const fs::path& folder() const { return dir_.path(); }
    fs::path avahi_browse() const { return *find_program("avahi-browse"); }

    static fs::path bus_folder() { return fs::temp_directory_path() / fmt::format("mirelo-mdns-bus-{}", ::getpid()); }
    static std::string bus_address() { return "unix:path=" + (bus_folder() / "socket").string(); }

    bool start_bus() {
        fs::create_directories(bus_folder());
        bus_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{find_program("dbus-daemon")->string(), "--system", "--nofork", "--nopidfile",
                                     "--address=" + bus_address()},
            testing::EnvChanges{}, dir_ / "dbus.txt");
        return eventually([&] { return fs::exists(bus_folder() / "socket"); }, 10s);
    }

    // Starts the daemon and waits until it answers, and until the child's PID is the daemon's.
    bool start_daemon() {
        const fs::path config = dir_ / "avahi-daemon.conf";
        std::ofstream(config) << "[server]\n"
                                 "allow-interfaces=lan0,lan1\n"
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
        const fs::path run_dir = dir_ / "run";
        fs::create_directories(run_dir);
        fs::create_directories("/run/avahi-daemon");
        // `ip netns exec` gives the command a mount namespace of its own, so the bind mount
        // stays there; both exec, so the child's PID is the daemon's.
        daemon_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{"/usr/sbin/ip", "netns", "exec", net_.name(), "/bin/sh", "-c",
                                     "mount --bind \"$0\" /run/avahi-daemon && exec \"$1\" -f \"$2\" --no-drop-root "
                                     "--no-chroot --no-rlimits",
                                     run_dir.string(), find_program("avahi-daemon")->string(), config.string()},
            testing::EnvChanges{{"DBUS_SYSTEM_BUS_ADDRESS", bus_address()}}, dir_ / fmt::format("avahi-{}.txt", ++starts_));
        const fs::path comm = fmt::format("/proc/{}/comm", daemon_->pid());
        return eventually([&] { return testing::read_text(comm) == "avahi-daemon\n" && responder_running(); }, 20s);
    }

    // Ends the daemon by the PID it was started with, as a restart or an update would.
    void stop_daemon() {
        if (daemon_ && daemon_->running()) {
            ::kill(daemon_->pid(), SIGTERM);
            if (!daemon_->wait_for(10s)) {
                daemon_->stop(SIGKILL);
            }
        }
        daemon_.reset();
    }

    std::string daemon_output() const { return testing::read_text(dir_ / fmt::format("avahi-{}.txt", starts_)); }

private:
    const TestNet& net_;
    TempDir dir_;
    std::unique_ptr<ChildProcess> bus_;
    std::unique_ptr<ChildProcess> daemon_;
    int starts_ = 0;
};

// What every test on the network needs: the namespace, and the bus (no daemon yet). Skips,
// with the reason, where it cannot run.
class MdnsOnATestNetwork : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "a network namespace, a system bus and an Avahi daemon need root";
        }
        for (const char* tool : {"avahi-daemon", "dbus-daemon", "avahi-browse", "ip"}) {
            if (!find_program(tool)) {
                GTEST_SKIP() << tool << " is not installed";
            }
        }
        net_ = std::make_unique<TestNet>();
        if (net_->error().starts_with("ip netns add failed")) {
            GTEST_SKIP() << net_->error();
        }
        ASSERT_EQ(net_->error(), "");
        responder_ = std::make_unique<Responder>(*net_);
        our_bus_.emplace("DBUS_SYSTEM_BUS_ADDRESS", Responder::bus_address());
        if (bus_at_start()) {
            ASSERT_TRUE(responder_->start_bus()) << testing::read_text(responder_->folder() / "dbus.txt");
        }
    }

    // A test of a bus that comes late starts it itself.
    virtual bool bus_at_start() const { return true; }

    TestNet& net() { return *net_; }
    Responder& responder() { return *responder_; }
    const fs::path& folder() const { return responder_->folder(); }

    // The PC's first adapter with a phone at its far end, the daemon running unless the test
    // starts it later, and this thread in the PC's namespace until the test ends.
    void join_the_phone(bool start_daemon = true) {
        ASSERT_TRUE(net().add_adapter("lan0", {"192.168.77.10/24"}, "192.168.77.99/24")) << net().error();
        if (start_daemon) {
            ASSERT_TRUE(responder().start_daemon()) << responder().daemon_output();
        }
        inside_.emplace(net());
        ASSERT_TRUE(inside_->entered());
    }

    // The addresses the phone at `from` gets for `name`; nothing when no answer came in `wait`.
    std::optional<std::set<std::string>> phone_gets(const std::string& name, std::chrono::milliseconds wait,
                                                    const std::string& from = phone) {
        return answered_addresses(from, name, wait, net().lan_fd());
    }

    // Whether the phone gets the PC's first address for `name` within `limit`.
    bool phone_gets_the_pc(const std::string& name, std::chrono::milliseconds limit = 10s) {
        const std::set<std::string> here = {pc_address};
        return eventually([&] { return phone_gets(name, 500ms) == here; }, limit);
    }

private:
    std::unique_ptr<TestNet> net_;
    std::unique_ptr<Responder> responder_;
    std::optional<ScopedEnv> our_bus_;
    std::optional<InNet> inside_;
};

// A host on the peers' side that holds names: it answers each probe for a name it claims with
// records of its own under that name (an address, a service location and a TXT record), as a
// host that already has the name defends it. It leaves without a word, as one unplugged.
class Claimer {
public:
    using Claims = std::function<bool(const std::string& name)>;

    Claimer(int ns, const std::string& local, Claims claims) : claims_(std::move(claims)), fd_(udp_socket_in(ns)) {
        const int on = 1;
        const unsigned char ttl = 255;
        const unsigned char loop = 0;
        sockaddr_in port{};
        port.sin_family = AF_INET;
        port.sin_port = htons(5353);
        ip_mreq group{};
        ::inet_pton(AF_INET, "224.0.0.251", &group.imr_multiaddr);
        ok_ = fd_ >= 0 && ::inet_pton(AF_INET, local.c_str(), &address_) == 1 &&
              ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
              ::bind(fd_, reinterpret_cast<const sockaddr*>(&port), sizeof port) == 0;
        group.imr_interface = address_;
        ok_ = ok_ && ::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) == 0 &&
              ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &address_, sizeof address_) == 0 &&
              ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) == 0 &&
              ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) == 0;
        if (ok_) {
            thread_ = std::thread([this] { serve(); });
        }
    }
    ~Claimer() {
        leave();
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Claimer(const Claimer&) = delete;
    Claimer& operator=(const Claimer&) = delete;

    bool ok() const { return ok_; }

    void leave() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    // The names it defended, in the order they were first asked for.
    std::vector<std::string> defended() const {
        const std::lock_guard lock(mutex_);
        return defended_;
    }

    // How often it defended `name`.
    int defences(const std::string& name) const {
        const std::lock_guard lock(mutex_);
        return static_cast<int>(std::ranges::count_if(answered_, [&](const std::string& each) { return same_name(each, name); }));
    }

private:
    void serve() {
        while (!stop_) {
            const auto packet = receive(fd_, 50);
            if (!packet) {
                continue;
            }
            DnsReader reader(*packet);
            reader.u16();
            const unsigned flags = reader.u16();
            const unsigned questions = reader.u16();
            reader.take(6);
            if (!reader.ok() || (flags & 0x8000) != 0) {
                continue;  // an answer, not a question
            }
            std::vector<std::string> names;
            for (unsigned i = 0; i < questions && reader.ok(); ++i) {
                std::string name = reader.name();
                reader.take(4);
                if (reader.ok() && claims_(name)) {
                    names.push_back(std::move(name));
                }
            }
            if (!names.empty()) {
                defend(names);
            }
        }
    }

    void defend(const std::vector<std::string>& names) {
        std::vector<std::uint8_t> packet = {0, 0, 0x84, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        packet[7] = static_cast<std::uint8_t>(names.size() * 3);
        const auto record = [&](const std::string& name, std::uint16_t type, const std::vector<std::uint8_t>& data) {
            put_name(packet, name);
            put_u16(packet, type);
            put_u16(packet, 0x8001);  // IN, and the only one of its kind (cache flush)
            packet.insert(packet.end(), {0, 0, 0, 120});
            put_u16(packet, static_cast<unsigned>(data.size()));
            packet.insert(packet.end(), data.begin(), data.end());
        };
        const auto* address = reinterpret_cast<const std::uint8_t*>(&address_);
        std::vector<std::uint8_t> location = {0, 0, 0, 0, 0, 9};
        put_name(location, "claimer.local");
        const std::string txt = "claimed=1";
        std::vector<std::uint8_t> text = {static_cast<std::uint8_t>(txt.size())};
        text.insert(text.end(), txt.begin(), txt.end());
        for (const std::string& name : names) {
            record(name, type_a, {address, address + 4});
            record(name, type_srv, location);
            record(name, type_txt, text);
        }
        sockaddr_in group{};
        group.sin_family = AF_INET;
        group.sin_port = htons(5353);
        ::inet_pton(AF_INET, "224.0.0.251", &group.sin_addr);
        ::sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&group), sizeof group);
        const std::lock_guard lock(mutex_);
        for (const std::string& name : names) {
            answered_.push_back(name);
            if (std::ranges::none_of(defended_, [&](const std::string& each) { return same_name(each, name); })) {
                defended_.push_back(name);
            }
        }
    }

    Claims claims_;
    int fd_;
    in_addr address_{};
    bool ok_ = false;
    std::atomic<bool> stop_ = false;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<std::string> defended_;
    std::vector<std::string> answered_;
};

// An adapter of the PC without any address that is switched on and off every 250 ms while
// this lives (a virtual switch, a flaky dongle).
class Churn {
public:
    Churn(TestNet& net, const fs::path& folder) : namespace_(net.name()), folder_(folder) {
        ok_ = net.in({"link", "add", "churn0", "type", "veth", "peer", "name", "churn0p"}) &&
              net.in({"link", "set", "churn0p", "up"});
        if (ok_) {
            thread_ = std::thread([this] { toggle(); });
        }
    }
    ~Churn() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    Churn(const Churn&) = delete;
    Churn& operator=(const Churn&) = delete;

    bool ok() const { return ok_; }
    int toggles() const { return toggles_; }

private:
    void toggle() {
        for (bool up = true; !stop_; up = !up) {
            const auto next = std::chrono::steady_clock::now() + 250ms;
            if (run({"/usr/sbin/ip", "-n", namespace_, "link", "set", "churn0", up ? "up" : "down"},
                    folder_ / "churn.txt", 5s) == 0) {
                ++toggles_;
            }
            std::this_thread::sleep_until(next);
        }
    }

    std::string namespace_;
    fs::path folder_;
    bool ok_ = false;
    std::atomic<bool> stop_ = false;
    std::atomic<int> toggles_ = 0;
    std::thread thread_;
};

// The host a service instance (a full name) points to, as a peer at `local` in the peers'
// namespace gets it; empty when nothing answered.
std::string srv_target(const TestNet& net, const std::string& local, const std::string& instance) {
    const auto records = ask_daemon(local, instance, type_srv, 1000ms, net.lan_fd());
    return records && records->size() == 1 ? records->front().target : std::string();
}

std::string full_instance(const std::string& label) { return fmt::format("{}.{}.local", label, mdns_service_type); }

// Every socket of this process is close-on-exec; answers how many are netlink sockets.
int netlink_sockets_all_close_on_exec() {
    int netlink = 0;
    std::vector<int> fds;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        fds.push_back(std::stoi(entry.path().filename().string()));
    }
    for (const int fd : fds) {
        struct stat info {};
        if (::fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) {
            continue;
        }
        EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "socket " << fd << " is inherited by child processes";
        int domain = 0;
        socklen_t size = sizeof domain;
        if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) == 0 && domain == AF_NETLINK) {
            ++netlink;
        }
    }
    return netlink;
}

// ---------------------------------------------------------------------------------------------

TEST(Mdns, WithoutASystemBusTheAdvertiserSaysSoAndWaitsForOne) {
    // In a child: libdbus reads the bus address once per process and keeps it.
    const auto waiting = testing::in_child([] {
        TempDir dir;
        ScopedEnv no_bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string());
        LogLines log;
        const auto result = advertise(pc_id, 38212, fingerprint, log.sink());
        return (result.has_value() ? std::string("advertising") : result.error()) + "|" + log.text();
    });
    EXPECT_EQ(waiting, "advertising|局域网广播起不来：系统总线连不上：Daemon not running");
}

TEST_F(MdnsOnATestNetwork, TheRecordGoesOutAsDescribed) {
    ASSERT_TRUE(net().add_adapter("lan0", {"192.168.77.10/24"})) << net().error();
    ASSERT_TRUE(responder().start_daemon()) << responder().daemon_output();
    const InNet inside(net());
    ASSERT_TRUE(inside.entered());

    {
        LogLines log;
        auto advertiser = advertise(pc_id, 38212, fingerprint, log.sink());
        ASSERT_TRUE(advertiser.has_value()) << advertiser.error();

        const auto records = resolve_until(responder().avahi_browse(), folder(), pc_id,
                                           [](const auto& found) { return !found.empty(); });
        ASSERT_EQ(records.size(), 1U) << testing::read_text(folder() / "last-browse.txt");
        EXPECT_EQ(records[0].host, host_name);
        EXPECT_EQ(records[0].address, "192.168.77.10");
        EXPECT_EQ(records[0].port, "38212");

        // avahi-browse prints TXT entries last first, so the order is read off the wire.
        const std::vector<std::string> wire = {"v=1", std::string("id=") + pc_id, "fp=" + fp16};
        EXPECT_EQ(txt_on_the_wire("192.168.77.10", instance_name), wire);
        EXPECT_EQ(a_records("192.168.77.10", host_name), std::set<std::string>{"192.168.77.10"});
        EXPECT_GE(netlink_sockets_all_close_on_exec(), 1);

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
            const auto wrong = advertise(c.pc_id, 38213, c.fingerprint, log.sink());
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
        auto second = advertise(pc_id, 38213, upper_fingerprint, log.sink());
        ASSERT_TRUE(second.has_value()) << second.error();
        const auto renamed = resolve_until(responder().avahi_browse(), folder(), "0123456789ab\\032\\0352",
                                           [](const auto& found) { return !found.empty(); });
        ASSERT_EQ(renamed.size(), 1U) << testing::read_text(folder() / "last-browse.txt");
        EXPECT_EQ(renamed[0].host, host_name);
        EXPECT_EQ(renamed[0].port, "38213");
        EXPECT_EQ(txt_on_the_wire("192.168.77.10", fmt::format("{} #2.{}.local", pc_id, mdns_service_type)), wire);
        EXPECT_EQ(log.text(), "");
    }

    // Dropping the handles withdraws the records: a fresh browse that ran to its end no
    // longer lists any.
    Browse after;
    const bool gone = eventually(
        [&] {
            after = browse(responder().avahi_browse(), folder());
            return after.finished && after.lines.empty();
        },
        30s);
    EXPECT_TRUE(gone) << (after.lines.empty() ? "browse did not finish" : after.lines.front());
}

TEST_F(MdnsOnATestNetwork, TheAddressesFollowTheAdaptersUnderTheSameName) {
    ASSERT_TRUE(net().add_adapter("lan0", {"192.168.77.10/24"})) << net().error();
    ASSERT_TRUE(responder().start_daemon()) << responder().daemon_output();
    const InNet inside(net());
    ASSERT_TRUE(inside.entered());

    LogLines log;
    auto advertiser = advertise(pc_id, 38212, fingerprint, log.sink());
    ASSERT_TRUE(advertiser.has_value()) << advertiser.error();
    ASSERT_TRUE(eventually([] { return a_records("192.168.77.10", host_name) == std::set<std::string>{"192.168.77.10"}; },
                           10s));

    // An adapter that comes up later (Wi-Fi after login). Its second address is no LAN
    // address and is not announced; each adapter answers with its own address only.
    ASSERT_TRUE(net().add_adapter("lan1", {"10.77.0.5/24", "100.64.7.7/24"})) << net().error();
    EXPECT_TRUE(eventually([] { return a_records("10.77.0.5", host_name) == std::set<std::string>{"10.77.0.5"}; }, 10s))
        << fmt::format("{}", a_records("10.77.0.5", host_name));
    EXPECT_EQ(a_records("192.168.77.10", host_name), std::set<std::string>{"192.168.77.10"});
    const std::set<std::string> both = {"10.77.0.5", "192.168.77.10"};
    auto records = resolve_until(responder().avahi_browse(), folder(), pc_id,
                                 [&](const auto& found) { return addresses_of(found) == both; });
    EXPECT_EQ(addresses_of(records), both) << testing::read_text(folder() / "last-browse.txt");

    // The first adapter's address changes (a new DHCP lease): the old one is no longer
    // answered, the new one is, and the service keeps its name.
    ASSERT_TRUE(net().in({"addr", "del", "192.168.77.10/24", "dev", "lan0"})) << net().error();
    ASSERT_TRUE(net().in({"addr", "add", "192.168.77.20/24", "dev", "lan0"})) << net().error();
    EXPECT_TRUE(
        eventually([] { return a_records("192.168.77.20", host_name) == std::set<std::string>{"192.168.77.20"}; }, 10s))
        << fmt::format("{}", a_records("192.168.77.20", host_name));
    const std::set<std::string> changed = {"10.77.0.5", "192.168.77.20"};
    records = resolve_until(responder().avahi_browse(), folder(), pc_id,
                            [&](const auto& found) { return addresses_of(found) == changed; });
    EXPECT_EQ(addresses_of(records), changed) << testing::read_text(folder() / "last-browse.txt");
    const Browse seen = browse(responder().avahi_browse(), folder());
    for (const Resolved& record : seen.resolved) {
        EXPECT_EQ(record.name, pc_id);
    }

    // An adapter that goes away takes its address along.
    ASSERT_TRUE(net().in({"link", "del", "lan1"})) << net().error();
    const std::set<std::string> left = {"192.168.77.20"};
    records = resolve_until(responder().avahi_browse(), folder(), pc_id,
                            [&](const auto& found) { return addresses_of(found) == left; });
    EXPECT_EQ(addresses_of(records), left) << testing::read_text(folder() / "last-browse.txt");
    EXPECT_EQ(log.text(), "");
}

TEST_F(MdnsOnATestNetwork, TheRecordSurvivesTheDaemonGoingAwayAndComingBack) {
    ASSERT_TRUE(net().add_adapter("lan0", {"192.168.77.10/24"})) << net().error();
    const InNet inside(net());
    ASSERT_TRUE(inside.entered());
    const auto resolved_here = [](const std::vector<Resolved>& found) {
        return addresses_of(found) == std::set<std::string>{"192.168.77.10"};
    };

    // No daemon yet (the program started before it): said once, and no error.
    LogLines log;
    auto advertiser = advertise(pc_id, 38212, fingerprint, log.sink());
    ASSERT_TRUE(advertiser.has_value()) << advertiser.error();
    const std::string absent = "局域网广播起不来：Daemon not running";
    EXPECT_EQ(log.lines(), std::vector<std::string>{absent});

    // The daemon starts: the record appears, and the log says so.
    ASSERT_TRUE(responder().start_daemon()) << responder().daemon_output();
    auto records = resolve_until(responder().avahi_browse(), folder(), pc_id, resolved_here);
    EXPECT_TRUE(resolved_here(records)) << testing::read_text(folder() / "last-browse.txt");
    EXPECT_TRUE(eventually([&] { return log.lines().size() == 2; }, 10s)) << log.text();

    // The daemon is stopped (an update restarts it): one line, however long it stays away.
    responder().stop_daemon();
    EXPECT_TRUE(eventually([&] { return log.lines().size() == 3; }, 10s)) << log.text();
    std::this_thread::sleep_for(3s);

    // It comes back: the record is registered again under the same name.
    ASSERT_TRUE(responder().start_daemon()) << responder().daemon_output();
    records = resolve_until(responder().avahi_browse(), folder(), pc_id, resolved_here);
    EXPECT_TRUE(resolved_here(records)) << testing::read_text(folder() / "last-browse.txt");
    EXPECT_EQ(txt_on_the_wire("192.168.77.10", instance_name),
              (std::vector<std::string>{"v=1", std::string("id=") + pc_id, "fp=" + fp16}));
    EXPECT_TRUE(eventually([&] { return log.lines().size() == 4; }, 10s));
    const std::vector<std::string> expected = {absent, "局域网广播恢复了", "局域网广播断了：Daemon connection failed",
                                               "局域网广播恢复了"};
    EXPECT_EQ(log.lines(), expected) << log.text();
}

TEST_F(MdnsOnATestNetwork, AnAddressChangeIsAnnouncedSoonWhileAnotherAdapterFlaps) {
    ASSERT_NO_FATAL_FAILURE(join_the_phone());

    LogLines log;
    auto advertiser = advertise(pc_id, 38212, fingerprint, log.sink());
    ASSERT_TRUE(advertiser.has_value()) << advertiser.error();
    ASSERT_TRUE(phone_gets_the_pc(host_name));

    // An adapter without a LAN address that keeps coming and going says nothing about the set,
    // and must not hold back the change that follows.
    const Churn churn(net(), folder());
    ASSERT_TRUE(churn.ok()) << net().error();
    std::this_thread::sleep_for(1500ms);
    const int toggles_before = churn.toggles();

    const auto changed_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(net().in({"addr", "del", "192.168.77.10/24", "dev", "lan0"})) << net().error();
    ASSERT_TRUE(net().in({"addr", "add", "192.168.77.20/24", "dev", "lan0"})) << net().error();
    const std::set<std::string> second = {"192.168.77.20"};
    std::optional<std::set<std::string>> last;
    std::optional<std::chrono::milliseconds> announced_after;
    while (std::chrono::steady_clock::now() < changed_at + 3s) {
        last = phone_gets(host_name, 250ms);
        if (last == second) {
            announced_after =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - changed_at);
            break;
        }
    }
    ASSERT_TRUE(announced_after.has_value())
        << "after 3 s the phone still gets " << (last ? fmt::format("{}", *last) : std::string("no answer"));
    EXPECT_LE(*announced_after, 3000ms);
    // The flapping went on all the while.
    EXPECT_GE(churn.toggles() - toggles_before, static_cast<int>(announced_after->count() / 250) - 2);
    EXPECT_EQ(log.text(), "");
}

TEST_F(MdnsOnATestNetwork, ASecondAdapterLeavesTheFirstAnswered) {
    ASSERT_NO_FATAL_FAILURE(join_the_phone());

    LogLines log;
    auto advertiser = advertise(pc_id, 38212, fingerprint, log.sink());
    ASSERT_TRUE(advertiser.has_value()) << advertiser.error();
    ASSERT_TRUE(phone_gets_the_pc(host_name));

    // A phone on the first network asks for the host every 100 ms while a second adapter
    // comes up and gets its address announced.
    std::atomic<bool> stop = false;
    std::atomic<int> asked = 0;
    std::mutex mutex;
    std::vector<std::string> misses;
    std::thread asking([&] {
        while (!stop) {
            const auto next = std::chrono::steady_clock::now() + 100ms;
            const auto got = phone_gets(host_name, 1000ms);
            ++asked;
            if (got != std::set<std::string>{pc_address}) {
                const std::lock_guard lock(mutex);
                misses.push_back(got ? fmt::format("query {}: {}", asked.load(), *got)
                                     : fmt::format("query {}: no answer", asked.load()));
            }
            std::this_thread::sleep_until(next);
        }
    });
    std::this_thread::sleep_for(500ms);
    const bool added = net().add_adapter("lan1", {"10.77.0.5/24"}, "10.77.0.99/24");
    const std::set<std::string> other = {"10.77.0.5"};
    const bool announced =
        added && eventually([&] { return phone_gets(host_name, 500ms, "10.77.0.99") == other; }, 10s);
    std::this_thread::sleep_for(1500ms);
    stop = true;
    asking.join();

    ASSERT_TRUE(added) << net().error();
    EXPECT_TRUE(announced) << "the second adapter's address was not announced";
    EXPECT_GE(asked.load(), 20);
    EXPECT_EQ(misses, std::vector<std::string>{}) << asked.load() << " queries";
    EXPECT_EQ(log.text(), "");
}

TEST_F(MdnsOnATestNetwork, ANameAnotherHostHoldsIsTheOnlyOneThatMoves) {
    ASSERT_NO_FATAL_FAILURE(join_the_phone());

    struct Case {
        std::string held;      // the name the other host holds
        std::string instance;  // the instance label we end up with
        std::string host;      // and the host it points to
    };
    const Case cases[] = {
        // Another PC that happens to use the same instance name: the host name, which the
        // pairing link and the certificate carry, stays.
        {full_instance(pc_id), fmt::format("{} #2", pc_id), host_name},
        // Another host with our host name: the service keeps its name and points to the new
        // host name.
        {host_name, pc_id, "mirelo-0123456789ab-2.local"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("held: " + c.held);
        Claimer other(net().lan_fd(), phone, [&](const std::string& name) { return same_name(name, c.held); });
        ASSERT_TRUE(other.ok());
        LogLines log;
        auto advertiser = advertise(pc_id, 38212, fingerprint, log.sink());
        ASSERT_TRUE(advertiser.has_value()) << advertiser.error();

        const std::string instance = full_instance(c.instance);
        std::string target;
        EXPECT_TRUE(eventually([&] { return (target = srv_target(net(), phone, instance)) == c.host; }, 20s))
            << instance << " points to \"" << target << "\"";
        // The host's address group probes on its own, and may be answered a little later.
        EXPECT_TRUE(phone_gets_the_pc(c.host));
        EXPECT_EQ(other.defended(), std::vector<std::string>{c.held});
        EXPECT_EQ(log.text(), "");
    }
}

TEST_F(MdnsOnATestNetwork, APeerThatTakesEveryNameSilencesTheRecordUntilItLeaves) {
    ASSERT_NO_FATAL_FAILURE(join_the_phone());

    const std::string host_label = fmt::format("mirelo-{}", pc_id);
    Claimer greedy(net().lan_fd(), phone, [&](const std::string& name) {
        return name.starts_with(pc_id) || name.starts_with(host_label);
    });
    ASSERT_TRUE(greedy.ok());
    LogLines log;
    auto advertiser = advertise(pc_id, 38212, fingerprint, log.sink());
    ASSERT_TRUE(advertiser.has_value()) << advertiser.error();

    const std::string lost = "局域网广播断了：名字都被局域网上别的设备占着";
    ASSERT_TRUE(eventually([&] { return !log.lines().empty(); }, 90s)) << "no word of the loss";
    EXPECT_EQ(log.lines(), std::vector<std::string>{lost});

    // One collision moves a name one step: every alternative was tried, none skipped.
    std::vector<std::string> instances;
    std::vector<std::string> hosts;
    for (const std::string& name : greedy.defended()) {
        (name.starts_with(host_label) ? hosts : instances).push_back(name);
    }
    ASSERT_GE(instances.size(), 3U) << fmt::format("{}", instances);
    ASSERT_GE(hosts.size(), 3U) << fmt::format("{}", hosts);
    for (std::size_t i = 0; i < instances.size(); ++i) {
        EXPECT_EQ(instances[i], full_instance(i == 0 ? std::string(pc_id) : fmt::format("{} #{}", pc_id, i + 1)));
    }
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        EXPECT_EQ(hosts[i], i == 0 ? std::string(host_name) : fmt::format("{}-{}.local", host_label, i + 1));
    }

    // Nothing is answered meanwhile; the first names are tried again now and then, quietly.
    const int tries_before = greedy.defences(full_instance(pc_id));
    EXPECT_EQ(phone_gets(host_name, 1000ms), std::nullopt);
    std::this_thread::sleep_for(12s);
    const int retries = greedy.defences(full_instance(pc_id)) - tries_before;
    EXPECT_GE(retries, 1);
    EXPECT_LE(retries, 3);
    EXPECT_EQ(greedy.defended().size(), instances.size() + hosts.size()) << "renamed again while waiting";
    EXPECT_EQ(log.lines(), std::vector<std::string>{lost});

    // The peer leaves: the record comes back under its first names, said once.
    greedy.leave();
    std::string target;
    EXPECT_TRUE(eventually([&] { return (target = srv_target(net(), phone, full_instance(pc_id))) == host_name; }, 25s))
        << "points to \"" << target << "\"";
    EXPECT_TRUE(phone_gets_the_pc(host_name));
    EXPECT_TRUE(eventually([&] { return log.lines().size() >= 2; }, 5s));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{lost, "局域网广播恢复了"}));
}

class MdnsWithALateBus : public MdnsOnATestNetwork {
protected:
    bool bus_at_start() const override { return false; }
};

TEST_F(MdnsWithALateBus, TheRecordAppearsOnceABusAndADaemonAreThere) {
    ASSERT_NO_FATAL_FAILURE(join_the_phone(false));

    // The program starts before the system bus (early in a session, or in a container).
    LogLines log;
    auto advertiser = advertise(pc_id, 38212, fingerprint, log.sink());
    ASSERT_TRUE(advertiser.has_value()) << advertiser.error();
    const std::string absent = "局域网广播起不来：系统总线连不上：Daemon not running";
    EXPECT_EQ(log.lines(), std::vector<std::string>{absent});

    std::this_thread::sleep_for(3s);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(responder().start_bus()) << testing::read_text(folder() / "dbus.txt");
    ASSERT_TRUE(responder().start_daemon()) << responder().daemon_output();
    const bool appeared = phone_gets_the_pc(
        host_name, std::chrono::duration_cast<std::chrono::milliseconds>(started + 15s - std::chrono::steady_clock::now()));
    EXPECT_TRUE(appeared) << "no record 15 s after the bus came";
    EXPECT_TRUE(eventually([&] { return srv_target(net(), phone, full_instance(pc_id)) == host_name; }, 10s));
    EXPECT_TRUE(eventually([&] { return log.lines().size() >= 2; }, 5s));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{absent, "局域网广播恢复了"}));
}

}  // namespace
}  // namespace mirelo::edge
