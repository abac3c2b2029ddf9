#pragma once
// The PC's DNS-SD service record on the local network, so that a phone can find the receiver
// without scanning a pairing code. It goes through the desktop's own mDNS responder (the Avahi
// daemon) rather than a responder of ours: two responders on one machine fight over port 5353.

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "common/result.hpp"

namespace mirelo::edge {

// Where the receiver writes its log lines (the program log, in the program).
using LogSink = std::function<void(std::string_view line)>;

inline constexpr std::string_view mdns_service_type = "_mirelo-pc._tcp";

// Keeps the service record registered with the responder while it lives; dropping it
// withdraws the record and stops the client's thread.
class Advertiser {
public:
    struct State;

    explicit Advertiser(std::unique_ptr<State> state);
    Advertiser(Advertiser&&) noexcept;
    Advertiser& operator=(Advertiser&&) noexcept;
    ~Advertiser();

private:
    std::unique_ptr<State> state_;
};

// Registers the receiver's record: instance `pc_id` of "_mirelo-pc._tcp" on host
// "mirelo-{pc_id}.local" at `port`, TXT "v"="1", "id"=pc_id, "fp"=the first 16 hex digits of
// the certificate fingerprint, in that order. The host name is answered with the machine's
// LAN addresses (lan_ipv4_addrs), each on its own interface, so that a phone gets the address
// of its own network; the set follows the machine when interfaces come, go or change their
// addresses (at most about two seconds after the first change of a burst), the service keeps
// its name meanwhile, and the addresses of the other interfaces stay answered.
//
// A name that another host holds is given up for the one Avahi suggests: the instance name
// becomes "{pc_id} #2" when only the instance collides, the host "mirelo-{pc_id}-2.local" when
// only the host name does. When a peer takes every name tried, nothing is advertised, `log`
// gets "局域网广播断了：{}" once, and the first names are tried again every ten seconds until
// they are free ("局域网广播恢复了").
//
// The record outlives the responder: when the daemon goes away, `log` gets
// "局域网广播断了：{}", and once it is back and the record registered again,
// "局域网广播恢复了". A daemon that is not running yet, or a system bus that is not there
// yet, is no error: `log` gets "局域网广播起不来：{}" at once and the record is registered
// when they appear (a missing bus is asked for again every few seconds).
// Errors: "局域网广播起不来：{}" (no thread, no kernel notices), "局域网广播参数不对：{}",
// "局域网广播注册失败：{}".
Result<Advertiser> advertise(std::string_view pc_id, std::uint16_t port, std::string_view fingerprint,
                             LogSink log);

}  // namespace mirelo::edge
