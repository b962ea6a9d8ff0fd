// The machine's side of intercepting local flows for the app proxy.
//
// While an app-proxy session runs, one nftables table of the service's own
// (installed atomically; installed again, kept in place) marks every packet of each new
// locally originated TCP and UDP flow (of its owner's sockets only, for a
// session of one user's) in an output route hook; a policy rule
// sends marked packets to a routing table whose only route delivers every
// destination locally on the loopback device, and a prerouting hook hands
// them to the service's transparent listeners (tproxy; packets of accepted
// TCP connections go to their transparent socket). Left alone: the bypass
// mark of sockets bound to the physical interface, the mark of the service's
// relays into the tunnel, replies, and destinations that are the machine
// itself, broadcast, multicast or IPv6 link-local. A marked packet that no
// listener takes (the service was killed) is dropped, never delivered to a
// local socket by its port; and once a killed service's sign of life has
// run out, so are the pings of the sockets it intercepted.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include "platform/proxy/marks.h"

namespace kvr::platform::proxy {

struct InterceptOptions {
  // The nftables table (family inet) the service owns; a session of one
  // user's adds "_<uid>" (every table whose name begins so is the service's).
  std::string table = "kelvora_app_proxy";
  // Only the flows of sockets made by this user are intercepted; nothing:
  // every user's.
  std::optional<uid_t> owner;
  // Packets of intercepted flows (the routing mark).
  std::uint32_t interceptMark = kInterceptMark;
  // The connection mark that tells this table's flows from those of
  // another session's table (nothing: interceptMark).
  std::optional<std::uint32_t> flowMark;
  // The service's relays into the tunnel.
  std::uint32_t tunnelRelayMark = kTunnelRelayMark;
  // The routing table with the local default route, and its rule's priority
  // (ahead of the tunnel's rules).
  std::uint32_t routingTable = 19280;
  std::uint32_t rulePriority = 19280;
  // A UDP source quiet for this long is checked to be still the socket its
  // flow was admitted for before its next datagram joins the flow.
  std::chrono::milliseconds udpRecheckAfter{1000};
  // The running service renews its table's sign of life this often; a
  // killed service's table holds pings once the last sign is this old.
  std::chrono::milliseconds aliveEvery{1000};
  std::chrono::milliseconds aliveFor{5000};
};

// The options of a session that intercepts only the flows of user uid's
// sockets, beside other users' sessions.
InterceptOptions interceptOptionsFor(uid_t uid, InterceptOptions base = {});

// The transparent listeners' ports (IPv4 on 127.0.0.1, IPv6 on ::1).
struct InterceptPorts {
  std::uint16_t tcp4 = 0, udp4 = 0;
  std::optional<std::uint16_t> tcp6, udp6;  // nothing: IPv6 is not intercepted
  bool tcp = true, udp = true;              // which protocols are intercepted
};

// The ruleset for these ports, as nft reads it: one transaction that brings
// the table, kept in place, to these rules (created where it is not there).
std::string interceptRuleset(const InterceptOptions& options, const InterceptPorts& ports);

// Installs the table, the rules and the local routes; on failure nothing of
// it stays. A table of this name (a killed session's) is updated in place;
// one of another shape is replaced. Where the machine holds no IPv6 (switched off, or not built in),
// only IPv4 is intercepted and *skippedIPv6 (when given) is set.
std::error_code installInterception(const InterceptOptions& options, const InterceptPorts& ports,
                                    bool* skippedIPv6 = nullptr);
// Renews the table's sign of life (the service, every aliveEvery).
std::error_code refreshInterception(const InterceptOptions& options);
// Removes the table, and the rules and the routes when no other session's
// table is left; what is already gone is fine.
void removeInterception(const InterceptOptions& options = {});
// What a killed service left: every table of the service's (of every
// session), the rules and the routes. The service calls it when it starts.
void removeAppProxyLeftovers(const InterceptOptions& options = {});

}  // namespace kvr::platform::proxy
