#include "edge/mdns.hpp"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "edge/lan.hpp"
#include "platform/descriptors.hpp"

namespace mirelo::edge {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view start_failed = "局域网广播起不来";
constexpr std::string_view bad_record = "局域网广播参数不对";
constexpr std::string_view register_failed = "局域网广播注册失败";
constexpr std::string_view lost = "局域网广播断了";
constexpr std::string_view back = "局域网广播恢复了";
constexpr std::string_view no_bus = "系统总线连不上";
constexpr std::string_view names_taken = "名字都被局域网上别的设备占着";

// A collision renames what collided; a peer that claims every name we try must not keep us
// renaming for ever. Counted for the service name and the host name each.
constexpr int max_renames = 16;
// Once every name was taken, the first names are tried again this often, so that the record
// comes back when the peer leaves; one probe of the daemon's each time, nothing in between.
constexpr unsigned claimed_retry_ms = 10000;

// Links and addresses change in bursts (a link comes up and then gets its address; a DHCP
// renewal drops one address and adds another): the set is looked at once the burst is over.
// Only notices that changed the set count; a burst that goes on is cut short, so that an
// address that left is not announced for long.
constexpr std::chrono::milliseconds settle{500};
constexpr std::chrono::milliseconds settle_at_most{2000};
// While even the system bus cannot be reached, a new client is tried this often.
constexpr unsigned reconnect_ms = 5000;

// One LAN address with the interface it is answered on: the daemon answers a record only on
// the interface it belongs to, so a phone never gets an address of another network.
struct HostAddress {
    AvahiIfIndex interface = AVAHI_IF_UNSPEC;
    Ipv4 address = 0;

    bool operator==(const HostAddress&) const = default;
};

std::vector<HostAddress> host_addresses() {
    std::vector<HostAddress> found;
    for (const LanAddress& entry : lan_ipv4_addrs()) {
        // An interface that vanished since it was listed has nothing left to announce.
        if (const unsigned index = ::if_nametoindex(entry.adapter.c_str()); index != 0) {
            found.push_back({static_cast<AvahiIfIndex>(index), entry.address});
        }
    }
    return found;
}

// The addresses of each interface, in the order they were listed.
std::map<AvahiIfIndex, std::vector<Ipv4>> by_interface(const std::vector<HostAddress>& addresses) {
    std::map<AvahiIfIndex, std::vector<Ipv4>> grouped;
    for (const HostAddress& entry : addresses) {
        grouped[entry.interface].push_back(entry.address);
    }
    return grouped;
}

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Takes an Avahi-allocated name and gives it back as a std::string.
std::string take_avahi_text(char* text) {
    std::string copy = text != nullptr ? text : "";
    avahi_free(text);
    return copy;
}

std::string system_text(int error) { return std::system_category().message(error); }

// The host's address records on one interface, in a group of their own: a change on one
// adapter re-registers that adapter's records only, and phones on the other networks keep
// getting answers meanwhile.
struct AddressGroup {
    AvahiEntryGroup* group = nullptr;
    std::vector<Ipv4> addresses;
};

}  // namespace

struct Advertiser::State {
    LogSink log;
    AvahiThreadedPoll* poll = nullptr;
    const AvahiPoll* api = nullptr;
    // Replaced by a new one when the daemon goes away: a client never outlives its
    // connection.
    AvahiClient* client = nullptr;
    // The service (its PTR, SRV and TXT records) and the host's address records are
    // separate groups, so that an address change never withdraws the service and a
    // collision tells which of the two names another host holds.
    AvahiEntryGroup* service_group = nullptr;
    std::map<AvahiIfIndex, AddressGroup> address_groups;
    // Kernel notices of link and IPv4 address changes (rtnetlink): at rest nothing wakes up.
    int change_feed = -1;
    AvahiWatch* change_watch = nullptr;
    AvahiTimeout* settle = nullptr;
    AvahiTimeout* reconnect = nullptr;
    // Collisions are handled outside the group callbacks, once for all the groups that
    // report the same one.
    AvahiTimeout* rename = nullptr;
    AvahiTimeout* retry = nullptr;
    // Until the poll thread runs, advertise itself registers the record and reports the
    // outcome; afterwards the callbacks keep it registered.
    bool poll_running = false;
    // The log says the advertisement is down (lost, or never up) and has not said it is back:
    // one line per change, none while it stays down.
    bool down = false;

    std::string first_service_name;
    std::string first_host_label;
    std::string service_name;
    std::string host_label;
    std::uint16_t port = 0;
    AvahiStringList* txt = nullptr;
    int service_renames = 0;
    int host_renames = 0;
    // Reported by a group and not yet acted on.
    bool service_collided = false;
    bool host_collided = false;
    // Every name was taken: nothing is registered but the first names, tried now and then.
    bool claimed = false;

    std::vector<HostAddress> addresses;  // what the host name is answered with
    std::vector<HostAddress> seen;       // the set at the last kernel notice
    std::optional<Clock::time_point> burst_started;

    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    ~State() {
        if (poll_running) {
            avahi_threaded_poll_stop(poll);
        }
        // Freeing the client frees its entry groups, which withdraws the record.
        if (client != nullptr) {
            avahi_client_free(client);
        }
        // The poll takes its watch and timeouts with it.
        if (poll != nullptr) {
            avahi_threaded_poll_free(poll);
        }
        if (change_feed >= 0) {
            ::close(change_feed);
        }
        avahi_string_list_free(txt);
    }

    std::string host_name() const { return host_label + ".local"; }
};

namespace {

using State = Advertiser::State;

// Called from Avahi's callbacks, which C code runs: nothing may unwind through them. A line
// the sink cannot take is lost, as any log line that cannot be written.
void say(const State& state, std::string_view line) noexcept {
    try {
        if (state.log) {
            state.log(line);
        }
    } catch (...) {
    }
}

void went_down(State& state, const std::string& line) {
    if (!state.down) {
        state.down = true;
        say(state, line);
    }
}

void came_back(State& state) {
    if (state.down) {
        state.down = false;
        say(state, back);
    }
}

void arm(const State& state, AvahiTimeout* timeout, unsigned delay_ms) {
    timeval when{};
    avahi_elapse_time(&when, delay_ms, 0);
    state.api->timeout_update(timeout, &when);
}

bool running(AvahiClient* client) {
    return client != nullptr && avahi_client_get_state(client) == AVAHI_CLIENT_S_RUNNING;
}

void on_group(AvahiEntryGroup* group, AvahiEntryGroupState group_state, void* data);

Result<AvahiEntryGroup*> new_group(State& state, AvahiClient* client) {
    AvahiEntryGroup* group = avahi_entry_group_new(client, on_group, &state);
    if (group == nullptr) {
        return fail(avahi_strerror(avahi_client_errno(client)));
    }
    return group;
}

// Freeing a group withdraws its records; a report the daemon sent about it before is then
// dropped by the client, so a collision is never acted on twice.
void drop(AvahiEntryGroup*& group) {
    if (group != nullptr) {
        avahi_entry_group_free(group);
        group = nullptr;
    }
}

void drop_address_groups(State& state) {
    for (auto& [interface, entry] : state.address_groups) {
        drop(entry.group);
    }
    state.address_groups.clear();
}

void drop_all(State& state) {
    drop(state.service_group);
    drop_address_groups(state);
}

// Builds a new service group and commits it. An instance name that another client of this
// machine holds (a second instance of the program) is refused right here
// (AVAHI_ERR_COLLISION); the instance then takes the name Avahi suggests, "name #2", and
// keeps the host, which is this machine either way.
Result<> publish_service(State& state, AvahiClient* client) {
    drop(state.service_group);
    auto group = new_group(state, client);
    if (!group) {
        return fail(group.error());
    }
    state.service_group = *group;
    for (;;) {
        avahi_entry_group_reset(*group);
        const std::string type(mdns_service_type);
        const std::string host = state.host_name();
        int rc = avahi_entry_group_add_service_strlst(*group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags{},
                                                      state.service_name.c_str(), type.c_str(), nullptr, host.c_str(),
                                                      state.port, state.txt);
        if (rc == AVAHI_ERR_COLLISION && state.service_renames < max_renames) {
            state.service_name = take_avahi_text(avahi_alternative_service_name(state.service_name.c_str()));
            ++state.service_renames;
            continue;
        }
        if (rc < 0) {
            return fail(avahi_strerror(rc));
        }
        rc = avahi_entry_group_commit(*group);
        if (rc < 0) {
            return fail(avahi_strerror(rc));
        }
        return {};
    }
}

// The address records of one interface in a new group.
Result<AvahiEntryGroup*> publish_interface(State& state, AvahiClient* client, AvahiIfIndex interface,
                                           const std::vector<Ipv4>& addresses) {
    auto group = new_group(state, client);
    if (!group) {
        return fail(group.error());
    }
    const std::string host = state.host_name();
    for (const Ipv4 each : addresses) {
        AvahiAddress address{};
        address.proto = AVAHI_PROTO_INET;
        address.data.ipv4.address = htonl(each);
        // No reverse (PTR) record: the daemon already publishes one for each address under
        // its own host name, and a second one would collide with it. Address records
        // themselves never collide on this machine: Avahi lets several clients publish the
        // same name.
        const int rc = avahi_entry_group_add_address(*group, interface, AVAHI_PROTO_INET, AVAHI_PUBLISH_NO_REVERSE,
                                                     host.c_str(), &address);
        if (rc < 0) {
            avahi_entry_group_free(*group);
            return fail(avahi_strerror(rc));
        }
    }
    if (const int rc = avahi_entry_group_commit(*group); rc < 0) {
        avahi_entry_group_free(*group);
        return fail(avahi_strerror(rc));
    }
    return group;
}

// Brings the address groups in line with `state.addresses`: an interface whose addresses did
// not change keeps its group, and so stays answered throughout.
Result<> publish_addresses(State& state, AvahiClient* client) {
    const auto wanted = by_interface(state.addresses);
    for (auto it = state.address_groups.begin(); it != state.address_groups.end();) {
        const auto now = wanted.find(it->first);
        if (now == wanted.end() || now->second != it->second.addresses) {
            drop(it->second.group);
            it = state.address_groups.erase(it);
        } else {
            ++it;
        }
    }
    for (const auto& [interface, addresses] : wanted) {
        if (state.address_groups.contains(interface)) {
            continue;
        }
        auto group = publish_interface(state, client, interface, addresses);
        if (!group) {
            return fail(group.error());
        }
        state.address_groups[interface] = {*group, addresses};
    }
    return {};
}

// Registers everything anew under the current names.
Result<> publish(State& state, AvahiClient* client) {
    drop_all(state);
    if (auto service = publish_service(state, client); !service) {
        return service;
    }
    return publish_addresses(state, client);
}

// On the poll thread: a failure there has no caller to return to, only the log.
void publish_from_callback(State& state, AvahiClient* client, Result<> (*step)(State&, AvahiClient*)) {
    if (auto published = step(state, client); !published) {
        went_down(state, caused(register_failed, published.error()));
    }
}

// The first names again, with a fresh count of renames.
void start_over(State& state) {
    state.service_name = state.first_service_name;
    state.host_label = state.first_host_label;
    state.service_renames = 0;
    state.host_renames = 0;
    state.service_collided = false;
    state.host_collided = false;
}

bool all_established(const State& state) {
    const auto established = [](AvahiEntryGroup* group) {
        return group != nullptr && avahi_entry_group_get_state(group) == AVAHI_ENTRY_GROUP_ESTABLISHED;
    };
    return established(state.service_group) &&
           std::ranges::all_of(state.address_groups, [&](const auto& entry) { return established(entry.second.group); });
}

void on_group(AvahiEntryGroup* group, AvahiEntryGroupState group_state, void* data) {
    auto& state = *static_cast<State*>(data);
    if (!state.poll_running) {
        return;
    }
    const bool is_service = group == state.service_group;
    const bool is_address = std::ranges::any_of(state.address_groups,
                                                [&](const auto& entry) { return entry.second.group == group; });
    if (!is_service && !is_address) {
        return;
    }
    if (group_state == AVAHI_ENTRY_GROUP_ESTABLISHED) {
        if (all_established(state)) {
            if (state.claimed) {
                state.claimed = false;
                start_over(state);
                state.api->timeout_update(state.retry, nullptr);
            }
            came_back(state);
        }
        return;
    }
    if (group_state != AVAHI_ENTRY_GROUP_COLLISION) {
        return;
    }
    // Another host on the network holds the name: the service's name when the service group
    // reports it, the host name when an address group does. Only that name moves on. The
    // groups are replaced outside this callback, which their client is still running.
    (is_service ? state.service_collided : state.host_collided) = true;
    arm(state, state.rename, 0);
}

// Every name was taken: nothing stays registered, the log says so once, and the first names
// are tried again in a while.
void give_up(State& state) {
    drop_all(state);
    state.claimed = true;
    went_down(state, caused(lost, names_taken));
    arm(state, state.retry, claimed_retry_ms);
}

void on_rename(AvahiTimeout* /*timeout*/, void* data) {
    auto& state = *static_cast<State*>(data);
    const bool service = std::exchange(state.service_collided, false);
    const bool host = std::exchange(state.host_collided, false);
    // A client that went away since took its groups along; its successor registers anew.
    if (!running(state.client) || (!service && !host)) {
        return;
    }
    if (state.claimed) {
        // The first names, tried again, are still taken.
        drop_all(state);
        arm(state, state.retry, claimed_retry_ms);
        return;
    }
    if ((service && state.service_renames >= max_renames) || (host && state.host_renames >= max_renames)) {
        give_up(state);
        return;
    }
    if (host) {
        state.host_label = take_avahi_text(avahi_alternative_host_name(state.host_label.c_str()));
        ++state.host_renames;
    }
    if (service) {
        state.service_name = take_avahi_text(avahi_alternative_service_name(state.service_name.c_str()));
        ++state.service_renames;
    }
    // The service names the host in its SRV record, so it follows a new host name too.
    publish_from_callback(state, state.client, publish_service);
    if (host) {
        drop_address_groups(state);
        publish_from_callback(state, state.client, publish_addresses);
    }
}

void on_retry(AvahiTimeout* /*timeout*/, void* data) {
    auto& state = *static_cast<State*>(data);
    if (!state.claimed || !running(state.client)) {
        return;
    }
    start_over(state);
    publish_from_callback(state, state.client, publish);
}

// Runs on the poll thread, and inside avahi_client_new before the caller has the client
// pointer: only the `client` argument is used here.
void on_client(AvahiClient* client, AvahiClientState client_state, void* data) {
    auto& state = *static_cast<State*>(data);
    if (!state.poll_running) {
        return;
    }
    switch (client_state) {
        case AVAHI_CLIENT_S_RUNNING:
            // The daemon appeared, came back, or finished (re)claiming its host name.
            if (state.claimed) {
                start_over(state);
            }
            publish_from_callback(state, client, publish);
            break;
        case AVAHI_CLIENT_S_COLLISION:
        case AVAHI_CLIENT_S_REGISTERING:
            drop_all(state);
            break;
        case AVAHI_CLIENT_FAILURE:
            // The daemon went away (a restart, an update) and took the record with it. This
            // client is done for; a new one waits for the daemon to come back. It is made
            // outside this callback, which the old client is still running.
            went_down(state, caused(lost, avahi_strerror(avahi_client_errno(client))));
            arm(state, state.reconnect, 0);
            break;
        case AVAHI_CLIENT_CONNECTING:
            break;
    }
}

// A client that waits for a daemon that is not running; nothing when not even the system bus
// answers. Its bus connection is opened by libraries out of the program's reach, without
// close-on-exec.
AvahiClient* new_client(State& state, int& error) {
    return platform::close_on_exec_after(
        [&] { return avahi_client_new(state.api, AVAHI_CLIENT_NO_FAIL, on_client, &state, &error); });
}

std::string no_bus_text(int error) { return caused(no_bus, avahi_strerror(error)); }

void on_reconnect(AvahiTimeout* /*timeout*/, void* data) {
    auto& state = *static_cast<State*>(data);
    if (state.client != nullptr) {
        // The groups go with their client.
        avahi_client_free(state.client);
        state.client = nullptr;
        state.service_group = nullptr;
        state.address_groups.clear();
    }
    int error = 0;
    // A daemon that is already back reports RUNNING inside this call, and the record is
    // registered there.
    state.client = new_client(state, error);
    if (state.client == nullptr) {
        // Not even the system bus answers (it is restarting, or not up yet): try again in a
        // while.
        went_down(state, caused(lost, no_bus_text(error)));
        arm(state, state.reconnect, reconnect_ms);
    }
}

void on_settle(AvahiTimeout* /*timeout*/, void* data) {
    auto& state = *static_cast<State*>(data);
    state.burst_started.reset();
    std::vector<HostAddress> now = host_addresses();
    state.seen = now;
    if (now == state.addresses) {
        return;
    }
    state.addresses = std::move(now);
    // A client that is not running now publishes the new set when it is.
    if (running(state.client) && !state.claimed) {
        publish_from_callback(state, state.client, publish_addresses);
    }
}

void on_change(AvahiWatch* /*watch*/, int fd, AvahiWatchEvent /*events*/, void* data) {
    auto& state = *static_cast<State*>(data);
    // What the notices say matters less than what they did: the set is listed again, and a
    // notice that left it as it was (an adapter without a LAN address coming and going) is no
    // reason to wait. ENOBUFS says some notices were lost, which is one more reason to look.
    std::array<char, 8192> buffer{};
    for (;;) {
        const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != ENOBUFS && errno != EINTR)) {
            break;
        }
    }
    std::vector<HostAddress> now = host_addresses();
    if (now == state.seen) {
        return;
    }
    state.seen = std::move(now);
    const Clock::time_point at = Clock::now();
    if (!state.burst_started) {
        state.burst_started = at;
    }
    const auto left = std::max(std::chrono::milliseconds{0},
                               std::chrono::duration_cast<std::chrono::milliseconds>(*state.burst_started +
                                                                                     settle_at_most - at));
    arm(state, state.settle, static_cast<unsigned>(std::min(settle, left).count()));
}

// Subscribes to the kernel's link and IPv4 address notices, and sets up the timers.
Result<> watch_changes(State& state) {
    state.change_feed = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (state.change_feed < 0) {
        return fail(system_text(errno));
    }
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR;
    if (::bind(state.change_feed, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        return fail(system_text(errno));
    }
    state.change_watch = state.api->watch_new(state.api, state.change_feed, AVAHI_WATCH_IN, on_change, &state);
    state.settle = state.api->timeout_new(state.api, nullptr, on_settle, &state);
    state.reconnect = state.api->timeout_new(state.api, nullptr, on_reconnect, &state);
    state.rename = state.api->timeout_new(state.api, nullptr, on_rename, &state);
    state.retry = state.api->timeout_new(state.api, nullptr, on_retry, &state);
    if (state.change_watch == nullptr || state.settle == nullptr || state.reconnect == nullptr ||
        state.rename == nullptr || state.retry == nullptr) {
        return fail(avahi_strerror(AVAHI_ERR_NO_MEMORY));
    }
    return {};
}

Result<> build_record(State& state, std::string_view pc_id, std::uint16_t port, std::string_view fingerprint) {
    const std::string name(pc_id);
    if (avahi_is_valid_service_name(name.c_str()) == 0) {
        return fail("服务实例名“{}”不合用", name);
    }
    const std::string label = fmt::format("mirelo-{}", pc_id);
    if (avahi_is_valid_host_name(label.c_str()) == 0) {
        return fail("主机名“{}.local”不合用", label);
    }
    if (fingerprint.size() != 64 || !std::ranges::all_of(fingerprint, is_hex_digit)) {
        return fail("证书指纹“{}”不是 64 位十六进制数", fingerprint);
    }
    std::string fp(fingerprint.substr(0, 16));
    std::ranges::transform(fp, fp.begin(), [](char c) {
        return c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c;
    });

    state.first_service_name = name;
    state.first_host_label = label;
    start_over(state);
    state.port = port;
    // Each add puts its entry in front of the list, and Avahi writes the list to the wire
    // from its end: the entries go out in the order they are added here.
    AvahiStringList* txt = avahi_string_list_add_pair(nullptr, "v", "1");
    txt = avahi_string_list_add_pair(txt, "id", name.c_str());
    state.txt = avahi_string_list_add_pair(txt, "fp", fp.c_str());
    return {};
}

}  // namespace

Advertiser::Advertiser(std::unique_ptr<State> state) : state_(std::move(state)) {}
Advertiser::Advertiser(Advertiser&&) noexcept = default;
Advertiser& Advertiser::operator=(Advertiser&&) noexcept = default;
Advertiser::~Advertiser() = default;

Result<Advertiser> advertise(std::string_view pc_id, std::uint16_t port, std::string_view fingerprint,
                             LogSink log) {
    auto state = std::make_unique<State>();
    state->log = std::move(log);
    if (auto built = build_record(*state, pc_id, port, fingerprint); !built) {
        return fail(caused(bad_record, built.error()));
    }
    // Avahi makes its poll's wake-up pipe without close-on-exec.
    state->poll = platform::close_on_exec_after([] { return avahi_threaded_poll_new(); });
    if (state->poll == nullptr) {
        return fail(caused(start_failed, avahi_strerror(AVAHI_ERR_NO_MEMORY)));
    }
    state->api = avahi_threaded_poll_get(state->poll);
    // Subscribed before the first look, so that no change falls in between.
    if (auto watching = watch_changes(*state); !watching) {
        return fail(caused(start_failed, watching.error()));
    }
    state->addresses = host_addresses();
    state->seen = state->addresses;

    // The poll thread is not running yet, so nothing else touches the client: register here
    // and report the outcome. A daemon still claiming its own host name, or not there yet,
    // gets the record from the client callback once it reports RUNNING. A daemon or a bus
    // that is missing is said here, before the poll thread could log its coming; a missing
    // bus is asked for again as one that went away later.
    int error = 0;
    state->client = new_client(*state, error);
    if (state->client == nullptr) {
        went_down(*state, caused(start_failed, no_bus_text(error)));
        arm(*state, state->reconnect, reconnect_ms);
    } else {
        switch (avahi_client_get_state(state->client)) {
            case AVAHI_CLIENT_S_RUNNING:
                if (auto registered = publish(*state, state->client); !registered) {
                    return fail(caused(register_failed, registered.error()));
                }
                break;
            case AVAHI_CLIENT_CONNECTING:
                went_down(*state, caused(start_failed, avahi_strerror(AVAHI_ERR_NO_DAEMON)));
                break;
            default:
                break;
        }
    }

    state->poll_running = true;
    if (avahi_threaded_poll_start(state->poll) < 0) {
        state->poll_running = false;
        return fail(caused(start_failed, "线程起不来"));
    }
    return Advertiser(std::move(state));
}

}  // namespace mirelo::edge
