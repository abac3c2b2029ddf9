#pragma once
// The PC's DNS-SD service record on the local network, so that a phone can find the receiver
// without scanning a pairing code. It goes through the desktop's own mDNS responder (the Avahi
// daemon) rather than a responder of ours: two responders on one machine fight over port 5353.

#include <cstdint>
#include <memory>
#include <string_view>

#include "common/result.hpp"

namespace mirelo::edge {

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
// the certificate fingerprint. The host name is answered with the addresses of the machine's
// interfaces, each on its own interface, so the responder announces on every interface it
// serves the address a phone on that network can reach.
// Errors: "局域网广播起不来：{}" (no responder), "局域网广播参数不对：{}",
// "局域网广播注册失败：{}".
Result<Advertiser> advertise(std::string_view pc_id, std::uint16_t port, std::string_view fingerprint);

}  // namespace mirelo::edge
