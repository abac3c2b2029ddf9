#pragma once
// The PC's addresses a phone on the same network can reach: private IPv4 addresses on real
// network adapters, 192.x first because home networks use it and phones try the list in
// order. Recomputed on every call so that a fresh pairing code carries the addresses of the
// moment.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace mirelo::edge {

// An IPv4 address as a number, first octet in the high byte (10.0.0.5 is 0x0A000005), so
// that numeric order is address order.
using Ipv4 = std::uint32_t;

struct LanAddress {
    std::string adapter;  // only for the virtual-adapter test; never shown
    Ipv4 address = 0;

    bool operator==(const LanAddress&) const = default;
};

// One IPv4 address of one interface as the system lists it; `flags` are the interface's
// IFF_* flags.
struct InterfaceAddress {
    std::string name;
    unsigned flags = 0;
    Ipv4 address = 0;
};

// Whether the adapter's name marks it as a virtual adapter (hypervisor switches, container
// bridges, overlay VPNs, loopback), compared without regard to case.
bool is_virtual_adapter(std::string_view name);

// The reachable private addresses among `entries`: interfaces that are up and running and
// not loopback or virtual, addresses in 10/8, 172.16/12 or 192.168/16; 192.x first, each
// group in numeric order, each address once (the first adapter's entry kept).
std::vector<LanAddress> lan_addrs_from(std::vector<InterfaceAddress> entries);

// Every IPv4 address of the machine's interfaces; empty when they cannot be listed.
std::vector<InterfaceAddress> interface_ipv4_addrs();

// lan_addrs_from over the machine's interfaces.
std::vector<LanAddress> lan_ipv4_addrs();

// The same addresses in dotted-decimal form, in the same order.
std::vector<std::string> lan_ipv4_strings();

std::string ipv4_text(Ipv4 address);

// Whether a peer at this address may use the receiver: private, loopback and link-local
// ranges of IPv4 and IPv6, an IPv4-mapped address judged as the IPv4 address it carries.
bool is_lan_addr(const boost::asio::ip::address& address);

}  // namespace mirelo::edge
