/*
 * Narrows the system's IPv4 interface list to private addresses on real, running adapters, orders
 * them and turns them into dotted text. Separately, it judges whether a peer address lies in a LAN
 * range. interface_ipv4_addrs feeds lan_addrs_from. The peer test stands apart and is wider, also
 * admitting loopback and link-local.
 */
#include "edge/lan.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <utility>

#include <fmt/format.h>

namespace mirelo::edge {

namespace {

constexpr std::array<std::string_view, 10> virtual_words{
    "vethernet", "virtual", "vmware", "vbox", "hyper-v", "wsl", "docker", "tailscale", "zerotier", "loopback",
};

// Lower-cases as far as the virtual-adapter words can tell: they are plain ASCII, and the one
// character outside ASCII whose lower case is an ASCII letter of theirs is the Kelvin sign
// (U+212A, lower case "k"). Other characters cannot complete a match and stay as they are.
std::string fold_case(std::string_view name) {
    constexpr std::string_view kelvin = "\xE2\x84\xAA";
    std::string folded;
    folded.reserve(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name.substr(i, kelvin.size()) == kelvin) {
            folded.push_back('k');
            // Skips the sign's two remaining bytes; the loop's ++i steps past the first.
            i += kelvin.size() - 1;
            continue;
        }
        const char c = name[i];
        // Only ASCII A–Z is lowered, so bytes of other UTF-8 characters pass through unchanged and
        // no sequence is split.
        folded.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    return folded;
}

constexpr bool in_block(Ipv4 address, Ipv4 network, int prefix) {
    const Ipv4 mask = ~Ipv4{0} << (32 - prefix);
    return (address & mask) == network;
}

constexpr bool is_loopback(Ipv4 address) { return in_block(address, 0x7F000000, 8); }

constexpr bool is_private(Ipv4 address) {
    return in_block(address, 0x0A000000, 8) || in_block(address, 0xAC100000, 12) ||
           in_block(address, 0xC0A80000, 16);
}

constexpr bool starts_with_192(Ipv4 address) { return (address >> 24) == 192; }

}  // namespace

bool is_virtual_adapter(std::string_view name) {
    const std::string folded = fold_case(name);
    return std::ranges::any_of(virtual_words,
                               [&](std::string_view word) { return folded.find(word) != std::string::npos; });
}

std::vector<LanAddress> lan_addrs_from(std::vector<InterfaceAddress> entries) {
    std::vector<LanAddress> kept;
    for (InterfaceAddress& entry : entries) {
        // An interface without a carrier keeps its address on Linux, but no phone reaches it.
        const bool usable = (entry.flags & IFF_UP) != 0 && (entry.flags & IFF_RUNNING) != 0 &&
                            (entry.flags & IFF_LOOPBACK) == 0;
        // The private test also drops addresses outside 10/8, 172.16/12 and 192.168/16, such as
        // link-local 169.254 ones.
        if (!usable || is_loopback(entry.address) || is_virtual_adapter(entry.name) || !is_private(entry.address)) {
            continue;
        }
        kept.push_back({std::move(entry.name), entry.address});
    }
    std::ranges::stable_sort(kept, {}, [](const LanAddress& entry) {
        return std::pair(!starts_with_192(entry.address), entry.address);
    });
    // After the sort every repeat sits right behind its first occurrence.
    const auto repeats = std::ranges::unique(kept, {}, &LanAddress::address);
    kept.erase(repeats.begin(), repeats.end());
    return kept;
}

std::vector<InterfaceAddress> interface_ipv4_addrs() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return {};
    }
    // Frees the whole list on every return path, including an exception thrown by push_back.
    const std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owner(list, &::freeifaddrs);
    std::vector<InterfaceAddress> entries;
    for (const ifaddrs* item = list; item != nullptr; item = item->ifa_next) {
        if (item->ifa_addr == nullptr || item->ifa_addr->sa_family != AF_INET || item->ifa_name == nullptr) {
            continue;
        }
        sockaddr_in address{};
        // Copied rather than cast, so the address is read through a properly typed object; the
        // family was checked as AF_INET just above.
        std::memcpy(&address, item->ifa_addr, sizeof address);
        // ntohl turns network byte order into the number Ipv4 expects, first octet high.
        entries.push_back({item->ifa_name, item->ifa_flags, ntohl(address.sin_addr.s_addr)});
    }
    return entries;
}

std::vector<LanAddress> lan_ipv4_addrs() { return lan_addrs_from(interface_ipv4_addrs()); }

std::vector<std::string> lan_ipv4_strings() {
    std::vector<std::string> texts;
    for (const LanAddress& entry : lan_ipv4_addrs()) {
        texts.push_back(ipv4_text(entry.address));
    }
    return texts;
}

std::string ipv4_text(Ipv4 address) {
    // The top octet needs no mask after the shift: 0xC0A80105 prints as 192.168.1.5.
    return fmt::format("{}.{}.{}.{}", address >> 24, (address >> 16) & 0xFFu, (address >> 8) & 0xFFu,
                       address & 0xFFu);
}

namespace {

bool is_lan_ipv4(const boost::asio::ip::address_v4& address) {
    const auto bytes = address.to_bytes();
    const unsigned a = bytes[0];
    const unsigned b = bytes[1];
    return a == 10 || a == 127 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168) ||
           (a == 169 && b == 254);
}

}  // namespace

bool is_lan_addr(const boost::asio::ip::address& address) {
    if (address.is_v4()) {
        return is_lan_ipv4(address.to_v4());
    }
    const auto v6 = address.to_v6();
    if (v6.is_v4_mapped()) {
        return is_lan_ipv4(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6));
    }
    const auto bytes = v6.to_bytes();
    const unsigned first16 = (unsigned{bytes[0]} << 8) | bytes[1];
    // Tests fc00::/7 by the top seven bits and fe80::/10 by the top ten bits of the first 16-bit
    // group.
    return v6.is_loopback() || (bytes[0] & 0xFE) == 0xFC || (first16 & 0xFFC0) == 0xFE80;
}

}  // namespace mirelo::edge
