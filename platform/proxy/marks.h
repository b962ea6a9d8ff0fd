// The routing marks (SO_MARK, nftables "meta mark") of the app proxy's
// packets, fixed values that other rules of the machine may match:
//
//   kBypassMark       an excluded application's flow relayed by the service
//                     from a socket bound to the physical interface: leaves
//                     outside the tunnel (the same value as the connection
//                     layer's bypass mark)
//   kInterceptMark    an intercepted local flow on its way to the service's
//                     transparent listeners: routed to the loopback device,
//                     never out of the machine
//   kTunnelRelayMark  a declined flow relayed by the service into the
//                     tunnel: routed as any unmarked packet
#pragma once

#include <cstdint>

namespace kvr::platform::proxy {

inline constexpr std::uint32_t kBypassMark = 0x4b56;
inline constexpr std::uint32_t kInterceptMark = 0x4b57;
inline constexpr std::uint32_t kTunnelRelayMark = 0x4b58;

}  // namespace kvr::platform::proxy
