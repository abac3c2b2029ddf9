#include "edge/mdns.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/descriptors.hpp"

namespace mirelo::edge {

namespace {

constexpr std::string_view start_failed = "局域网广播起不来";
constexpr std::string_view bad_record = "局域网广播参数不对";
constexpr std::string_view register_failed = "局域网广播注册失败";

// A collision renames the record; a peer that claims every name we try must not keep us
// renaming for ever.
constexpr int max_renames = 16;

struct HostAddress {
    AvahiIfIndex interface = AVAHI_IF_UNSPEC;
    AvahiAddress address{};
};

// Every address of every interface that is up, each tied to its own interface: the daemon
// answers a record only on the interface it belongs to, and only on interfaces it serves, so
// a phone never gets an address of another network.
std::vector<HostAddress> interface_addresses() {
    std::vector<HostAddress> found;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return found;
    }
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || (entry->ifa_flags & IFF_UP) == 0) {
            continue;
        }
        const unsigned index = ::if_nametoindex(entry->ifa_name);
        if (index == 0) {
            continue;
        }
        HostAddress host;
        host.interface = static_cast<AvahiIfIndex>(index);
        if (entry->ifa_addr->sa_family == AF_INET) {
            sockaddr_in in4{};
            std::memcpy(&in4, entry->ifa_addr, sizeof in4);
            host.address.proto = AVAHI_PROTO_INET;
            host.address.data.ipv4.address = in4.sin_addr.s_addr;
        } else if (entry->ifa_addr->sa_family == AF_INET6) {
            sockaddr_in6 in6{};
            std::memcpy(&in6, entry->ifa_addr, sizeof in6);
            host.address.proto = AVAHI_PROTO_INET6;
            std::memcpy(host.address.data.ipv6.address, &in6.sin6_addr, sizeof in6.sin6_addr);
        } else {
            continue;
        }
        found.push_back(host);
    }
    ::freeifaddrs(list);
    return found;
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

}  // namespace

struct Advertiser::State {
    AvahiThreadedPoll* poll = nullptr;
    AvahiClient* client = nullptr;
    AvahiEntryGroup* group = nullptr;
    // Until the poll thread runs, advertise itself registers the record and reports the
    // outcome; afterwards the client callback re-registers it whenever the daemon asks.
    bool poll_running = false;
    bool record_ready = false;

    std::string service_name;
    std::string host_label;
    std::uint16_t port = 0;
    AvahiStringList* txt = nullptr;
    std::vector<HostAddress> addresses;
    int renames = 0;

    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    ~State() {
        if (poll != nullptr && poll_running) {
            avahi_threaded_poll_stop(poll);
        }
        // Freeing the client frees its entry group, which withdraws the record.
        if (client != nullptr) {
            avahi_client_free(client);
        }
        if (poll != nullptr) {
            avahi_threaded_poll_free(poll);
        }
        avahi_string_list_free(txt);
    }

    std::string host_name() const { return host_label + ".local"; }
};

namespace {

using State = Advertiser::State;

void on_group(AvahiEntryGroup* group, AvahiEntryGroupState group_state, void* data);

// (Re)builds the entry group from the record in `state` and commits it. An instance name that
// another client of this machine holds (a second instance of the program) is refused right
// here (AVAHI_ERR_COLLISION); the instance then takes the name Avahi suggests, "name #2", and
// keeps the host, which is this machine either way.
Result<> register_record(State& state, AvahiClient* client) {
    if (state.group == nullptr) {
        state.group = avahi_entry_group_new(client, on_group, &state);
        if (state.group == nullptr) {
            return fail(avahi_strerror(avahi_client_errno(client)));
        }
    }
    while (state.renames <= max_renames) {
        avahi_entry_group_reset(state.group);
        const std::string type(mdns_service_type);
        const std::string host = state.host_name();
        int rc = avahi_entry_group_add_service_strlst(state.group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                      AvahiPublishFlags{}, state.service_name.c_str(),
                                                      type.c_str(), nullptr, host.c_str(), state.port,
                                                      state.txt);
        if (rc == AVAHI_ERR_COLLISION) {
            state.service_name = take_avahi_text(avahi_alternative_service_name(state.service_name.c_str()));
            ++state.renames;
            continue;
        }
        if (rc < 0) {
            return fail(avahi_strerror(rc));
        }
        for (const HostAddress& address : state.addresses) {
            // No reverse (PTR) record: the daemon already publishes one for each address
            // under its own host name, and a second one would collide with it. Address
            // records themselves never collide on this machine: Avahi lets several clients
            // publish the same name.
            rc = avahi_entry_group_add_address(state.group, address.interface, address.address.proto,
                                               AVAHI_PUBLISH_NO_REVERSE, host.c_str(), &address.address);
            if (rc < 0) {
                return fail(avahi_strerror(rc));
            }
        }
        rc = avahi_entry_group_commit(state.group);
        if (rc < 0) {
            return fail(avahi_strerror(rc));
        }
        return {};
    }
    return fail(avahi_strerror(AVAHI_ERR_COLLISION));
}

void on_group(AvahiEntryGroup* group, AvahiEntryGroupState group_state, void* data) {
    auto& state = *static_cast<State*>(data);
    if (group_state != AVAHI_ENTRY_GROUP_COLLISION || !state.poll_running) {
        return;
    }
    // Another machine on the network claims our names. It can only be a PC with the same id,
    // so it holds the host name as well: both move to the names Avahi suggests.
    if (state.renames >= max_renames) {
        avahi_entry_group_reset(group);
        return;
    }
    state.service_name = take_avahi_text(avahi_alternative_service_name(state.service_name.c_str()));
    state.host_label = take_avahi_text(avahi_alternative_host_name(state.host_label.c_str()));
    ++state.renames;
    // No log sink reaches this thread; a failure leaves the record withdrawn, and phones still
    // find the PC through the addresses of the pairing link.
    (void)register_record(state, avahi_entry_group_get_client(group));
}

// Runs on the poll thread, and once inside avahi_client_new before advertise has the client
// pointer: only the `client` argument is used here.
void on_client(AvahiClient* client, AvahiClientState client_state, void* data) {
    auto& state = *static_cast<State*>(data);
    if (!state.poll_running || !state.record_ready) {
        return;
    }
    switch (client_state) {
        case AVAHI_CLIENT_S_RUNNING:
            // The daemon finished (re)claiming its host name: publish again if we had to
            // withdraw, or publish for the first time if it was not ready at advertise.
            if (state.group == nullptr || avahi_entry_group_is_empty(state.group) != 0) {
                (void)register_record(state, client);
            }
            break;
        case AVAHI_CLIENT_S_COLLISION:
        case AVAHI_CLIENT_S_REGISTERING:
            if (state.group != nullptr) {
                avahi_entry_group_reset(state.group);
            }
            break;
        case AVAHI_CLIENT_FAILURE:
        case AVAHI_CLIENT_CONNECTING:
            // The daemon went away and took the record with it; nothing to do until the
            // program starts again.
            break;
    }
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

    state.service_name = name;
    state.host_label = label;
    state.port = port;
    // Each add puts its entry in front; reversed at the end, the entries read v, id, fp.
    AvahiStringList* txt = avahi_string_list_add_pair(nullptr, "v", "1");
    txt = avahi_string_list_add_pair(txt, "id", name.c_str());
    txt = avahi_string_list_add_pair(txt, "fp", fp.c_str());
    state.txt = avahi_string_list_reverse(txt);
    state.addresses = interface_addresses();
    state.record_ready = true;
    return {};
}

}  // namespace

Advertiser::Advertiser(std::unique_ptr<State> state) : state_(std::move(state)) {}
Advertiser::Advertiser(Advertiser&&) noexcept = default;
Advertiser& Advertiser::operator=(Advertiser&&) noexcept = default;
Advertiser::~Advertiser() = default;

Result<Advertiser> advertise(std::string_view pc_id, std::uint16_t port, std::string_view fingerprint) {
    auto state = std::make_unique<State>();
    // Avahi makes its poll's wake-up pipe without close-on-exec.
    state->poll = platform::close_on_exec_after([] { return avahi_threaded_poll_new(); });
    if (state->poll == nullptr) {
        return fail(caused(start_failed, avahi_strerror(AVAHI_ERR_NO_MEMORY)));
    }
    int error = 0;
    // The client's bus connection is opened here, by libraries out of the program's reach.
    state->client = platform::close_on_exec_after([&] {
        return avahi_client_new(avahi_threaded_poll_get(state->poll), AvahiClientFlags{}, on_client, state.get(),
                                &error);
    });
    if (state->client == nullptr) {
        return fail(caused(start_failed, avahi_strerror(error)));
    }

    if (auto built = build_record(*state, pc_id, port, fingerprint); !built) {
        return fail(caused(bad_record, built.error()));
    }

    // The poll thread is not running yet, so nothing else touches the client: register here
    // and report the outcome. A daemon still claiming its own host name publishes nothing
    // yet; the client callback registers once it reports RUNNING.
    if (avahi_client_get_state(state->client) == AVAHI_CLIENT_S_RUNNING) {
        if (auto registered = register_record(*state, state->client); !registered) {
            return fail(caused(register_failed, registered.error()));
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
