/*
 * Tests how the program picks the PC's LAN addresses. is_virtual_adapter judges an adapter by its
 * name alone. lan_addrs_from takes a raw list of interface entries and keeps only the up, running,
 * non-loopback ones with private addresses, sorted and with no address listed twice. ipv4_text
 * writes an address as text. The last test runs the same filter on the machine's real interfaces,
 * through lan_ipv4_addrs and lan_ipv4_strings.
 */
#include "edge/lan.hpp"

#include <net/if.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace mirelo::edge {
namespace {

using ::testing::Contains;
using ::testing::Field;
using ::testing::AllOf;

// Both flags are needed: the "down or without carrier" case drops entries that have only IFF_UP or
// only IFF_RUNNING.
constexpr unsigned up = IFF_UP | IFF_RUNNING;

// The first octet goes into the top byte, so ip(192, 168, 1, 20) is 0xC0A80114. Comparing these
// numbers therefore orders addresses the way their dotted text reads.
constexpr Ipv4 ip(unsigned a, unsigned b, unsigned c, unsigned d) { return (a << 24) | (b << 16) | (c << 8) | d; }

TEST(Lan, VirtualAdaptersAreKnownByTheirNames) {
    struct Case {
        const char* name;
        bool is_virtual;
    };
    // Matching ignores case and finds the word anywhere in the name, so "Tailscale", "tailscale0"
    // and "Ethernet (WSL)" all match. Names that lower-case into something other than plain ASCII
    // letters must not match.
    const Case cases[] = {
        {"vEthernet (Default Switch)", true},
        {"VirtualBox Host-Only Network", true},
        {"VMware Network Adapter VMnet8", true},
        {"vboxnet0", true},
        {"Hyper-V Virtual Ethernet Adapter", true},
        {"Ethernet (WSL)", true},
        {"docker0", true},
        {"Tailscale", true},
        {"tailscale0", true},
        {"ZeroTier One [8056c2e21c000001]", true},
        {"Loopback Pseudo-Interface 1", true},
        {"DOC\u212AER", true},  // the Kelvin sign lower-cases to an ASCII "k"
        {"Wi-Fi", false},
        {"Ethernet", false},
        {"eth0", false},
        {"wlp2s0", false},
        {"veth3f2a1b", false},  // a container's end of a pair, but "veth" is no word of the list
        {"lo", false},          // loopback is told by its flag and address, not its name
        {"V\u0130RTUAL", false},  // "İ" lower-cases to "i" plus a combining dot, not to "i"
        {"", false},
    };
    for (const Case& c : cases) {
        // SCOPED_TRACE puts the adapter name on any failure, so a failing row can be told apart
        // from the others.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_virtual_adapter(c.name), c.is_virtual);
    }
}

TEST(Lan, KeepsPrivateAddressesOfRealAdaptersInOrder) {
    struct Case {
        const char* name;
        std::vector<InterfaceAddress> entries;
        std::vector<LanAddress> expected;
    };
    const Case cases[] = {
        {"192 comes before 10",
         {{"Ethernet", up, ip(10, 0, 0, 5)}, {"Wi-Fi", up, ip(192, 168, 1, 20)}},
         {{"Wi-Fi", ip(192, 168, 1, 20)}, {"Ethernet", ip(10, 0, 0, 5)}}},
        {"numeric order inside each group",
         {{"a", up, ip(172, 20, 0, 1)},
          {"b", up, ip(192, 168, 3, 2)},
          {"c", up, ip(10, 1, 1, 1)},
          {"d", up, ip(192, 168, 1, 9)},
          {"e", up, ip(10, 0, 0, 20)},
          {"f", up, ip(10, 0, 0, 3)}},
         {{"d", ip(192, 168, 1, 9)},
          {"b", ip(192, 168, 3, 2)},
          {"f", ip(10, 0, 0, 3)},
          {"e", ip(10, 0, 0, 20)},
          {"c", ip(10, 1, 1, 1)},
          {"a", ip(172, 20, 0, 1)}}},
        {"virtual adapters left out by name",
         {{"vEthernet (Default Switch)", up, ip(172, 17, 0, 1)},
          {"VirtualBox Host-Only Network", up, ip(192, 168, 56, 1)},
          {"Tailscale", up, ip(10, 64, 0, 1)},
          {"ZeroTier One", up, ip(10, 147, 17, 5)},
          {"docker0", up, ip(172, 17, 0, 1)},
          {"eth0", up, ip(192, 168, 0, 7)}},
         {{"eth0", ip(192, 168, 0, 7)}}},
        {"private ranges only",
         {{"eth0", up, ip(172, 31, 255, 254)},
          {"eth0", up, ip(172, 32, 0, 1)},
          {"eth0", up, ip(172, 15, 255, 255)},
          {"eth0", up, ip(172, 16, 0, 0)},
          {"eth0", up, ip(169, 254, 10, 10)},
          {"eth0", up, ip(8, 8, 8, 8)},
          {"eth0", up, ip(192, 0, 2, 2)},
          {"eth0", up, ip(192, 169, 0, 1)},
          {"eth0", up, ip(11, 0, 0, 1)},
          {"eth0", up, ip(10, 255, 255, 255)},
          {"eth0", up, ip(0, 0, 0, 0)}},
         {{"eth0", ip(10, 255, 255, 255)}, {"eth0", ip(172, 16, 0, 0)}, {"eth0", ip(172, 31, 255, 254)}}},
        {"loopback by address or by flag",
         {{"lo", up | IFF_LOOPBACK, ip(127, 0, 0, 1)},
          {"eth0", up, ip(127, 0, 1, 1)},
          {"lo", up | IFF_LOOPBACK, ip(10, 9, 9, 9)}},
         {}},
        {"down or without carrier",
         {{"eth0", 0, ip(192, 168, 1, 2)},
          {"eth1", IFF_UP, ip(192, 168, 1, 3)},
          {"eth2", IFF_RUNNING, ip(192, 168, 1, 4)},
          {"wlan0", up | IFF_BROADCAST | IFF_MULTICAST, ip(192, 168, 1, 5)}},
         {{"wlan0", ip(192, 168, 1, 5)}}},
        {"one address on two adapters listed once, the first kept",
         {{"wlan0", up, ip(10, 0, 0, 8)},
          {"eth0", up, ip(192, 168, 1, 5)},
          {"eth1", up, ip(10, 0, 0, 8)},
          {"wlan0", up, ip(192, 168, 1, 5)}},
         {{"eth0", ip(192, 168, 1, 5)}, {"wlan0", ip(10, 0, 0, 8)}}},
        {"nothing qualifies", {{"docker0", up, ip(172, 17, 0, 1)}, {"eth0", up, ip(203, 0, 113, 4)}}, {}},
        {"no interfaces", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The whole vector is compared, so both the order of the entries and their adapter names
        // must match.
        EXPECT_EQ(lan_addrs_from(c.entries), c.expected);
    }
}

TEST(Lan, WritesAddressesInDottedDecimal) {
    EXPECT_EQ(ipv4_text(ip(192, 168, 1, 20)), "192.168.1.20");
    EXPECT_EQ(ipv4_text(ip(10, 0, 0, 5)), "10.0.0.5");
    // There is no padding or special case for zero: 0 comes out as four single zeros.
    EXPECT_EQ(ipv4_text(0), "0.0.0.0");
    EXPECT_EQ(ipv4_text(ip(255, 255, 255, 255)), "255.255.255.255");
}

// The machine always has its loopback interface, which shows that names, flags and the
// byte order come through from the system as the filter expects them.
TEST(Lan, ListsTheMachinesInterfacesThroughTheFilter) {
    // This reads the live system, so its results depend on the host. Every machine has "lo",
    // though, which checks that addresses arrive in the same host byte order that ip() builds.
    const std::vector<InterfaceAddress> entries = interface_ipv4_addrs();
    EXPECT_THAT(entries, Contains(AllOf(Field(&InterfaceAddress::name, "lo"),
                                        Field(&InterfaceAddress::address, ip(127, 0, 0, 1)),
                                        Field(&InterfaceAddress::flags, ::testing::Truly([](unsigned flags) {
                                                  // Only the bits for up and loopback are tested; any
                                                  // other flags the system sets are ignored.
                                                  return (flags & (IFF_UP | IFF_LOOPBACK)) == (IFF_UP | IFF_LOOPBACK);
                                              })))));

    const std::vector<LanAddress> addrs = lan_ipv4_addrs();
    // The list is read from the system twice, so this assumes the interfaces do not change between
    // the two calls.
    EXPECT_EQ(addrs, lan_addrs_from(entries));
    std::vector<std::string> texts;
    // lan_ipv4_strings must give the same addresses as lan_ipv4_addrs, in the same order, each
    // written by ipv4_text.
    std::ranges::transform(addrs, std::back_inserter(texts), [](const LanAddress& a) { return ipv4_text(a.address); });
    EXPECT_EQ(lan_ipv4_strings(), texts);
}

}  // namespace
}  // namespace mirelo::edge
