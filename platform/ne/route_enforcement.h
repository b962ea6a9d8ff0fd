// The tunnel's routes, enforced by an nftables table of the service's own.
//
// Policy rules decide where a packet goes only when its socket lets them: a
// socket bound to a device (SO_BINDTODEVICE, open to every user) skips the
// routes into the TUN device and takes the main table's default route, and
// IPv6 takes it when the device cannot hold IPv6. While a tunnel's settings
// stand, the table drops every packet that leaves through another device
// towards a destination that the tunnel's routes put into the tunnel. What
// the routes leave outside passes: the tunnel's excluded ("throw") routes
// (China ranges, the gateway), and, unless the profile includes all
// networks, the main table's routes other than its default (the local
// network). Packets carrying one of the exempt marks (the engine's own
// flows and the app proxy's) pass too, except DNS towards the tunnel's DNS
// servers, which never leaves outside the tunnel, whoever sends it.
//
// The table stays when the service is killed: until the next start removes
// it, nothing towards the tunnel's destinations leaves in the clear.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/ne/rtnetlink.h"

namespace kvr::platform {

// A range of addresses of one family, as nft writes it ("a-b" or an address).
struct AddressRange {
  int family;
  std::vector<std::uint8_t> first, last;  // 4 or 16 bytes each
  bool operator==(const AddressRange&) const = default;
};

// What one tunnel's table enforces.
struct Enforcement {
  std::string table;         // nftables table (family inet)
  std::string device;        // the TUN device: what leaves through it passes
  std::vector<AddressRange> tunnelled;     // destinations the tunnel's routes cover
  std::vector<std::string> dnsServers;     // the tunnel's DNS servers (addresses)
  std::vector<std::uint32_t> exemptMarks;  // packets of these marks pass (but DNS to dnsServers)
};

// The ranges that the tunnel's routes put into the tunnel, each family's
// merged and in order. tunnelRoutes are the routes of the tunnel's table
// (throw routes fall through); mainRoutes the main table's routes other than
// its default, which the rules consult between the tunnel's specific routes
// and its default route unless includeAllNetworks (then they are unused).
std::vector<AddressRange> tunnelledRanges(const std::vector<rtnl::Route>& tunnelRoutes,
                                          const std::vector<rtnl::Route>& mainRoutes, bool includeAllNetworks);

// The main table's unicast routes other than its default, of both families.
std::vector<rtnl::Route> mainSpecificRoutes();
// The route of family that one answer of a route dump (answer.nlmsg_len
// bytes) describes, if it is such a route; an answer too short for its
// header describes none.
std::optional<rtnl::Route> mainSpecificRoute(const nlmsghdr& answer, int family);

// The ruleset as nft reads it: one transaction that brings the table, kept
// in place, to what enforcement holds (created where it is not there yet).
std::string enforcementRuleset(const Enforcement& enforcement);
// Installs (or updates) the table; one of that name and another shape is
// replaced.
std::error_code installEnforcement(const Enforcement& enforcement);
// Removes the table; one that is not there is fine.
void removeEnforcement(const std::string& table);

// While a system IKEv2 connection that captures all IPv4 is up: the table
// drops IPv6 that would leave through an Ethernet-type device in the clear
// (no IPsec policy protects it), other than link-local and multicast, and
// IKE and ESP themselves (which may run over IPv6). Like the tunnel's, the
// table is kept in place when installed again (one of another shape is
// replaced).
std::string ipv6BlockRuleset(const std::string& table);
std::error_code installIPv6Block(const std::string& table);

// Runs a ruleset that keeps table (family inet) in place; where it cannot
// (a table of that name with another shape, left by an older build), that
// table goes and this one takes its place, in one transaction.
std::error_code installNftablesInPlace(const std::string& table, const std::string& ruleset);

// Runs one nft transaction; nft's messages are kept, never printed (its
// output, when asked for, goes to *output).
std::error_code runNftables(const std::string& commands, std::string* output = nullptr);

// An nft context kept across transactions (a tunnel's session): making one,
// its first command (nft's own set-up and first look at the ruleset) and
// freeing it cost milliseconds each, on the way to "connected" when done
// per use. Its netlink socket lives in the network namespace of the thread
// that made it; a transaction asked for from another namespace runs with a
// context of that namespace, made for it alone. One caller at a time.
class Nftables {
 public:
  Nftables();
  ~Nftables();
  Nftables(const Nftables&) = delete;
  Nftables& operator=(const Nftables&) = delete;

  // As runNftables, with this context where the namespace is its own.
  std::error_code run(const std::string& commands, std::string* output = nullptr);
  // Does nft's set-up and reads what stands of the table, changing nothing,
  // so that a later transaction starts at once.
  void prepare(const std::string& table);

  struct Context;

 private:
  std::unique_ptr<Context> context_;
};

// As above, through a kept context.
std::error_code installNftablesInPlace(Nftables& nftables, const std::string& table, const std::string& ruleset);
std::error_code installEnforcement(Nftables& nftables, const Enforcement& enforcement);
void removeEnforcement(Nftables& nftables, const std::string& table);

}  // namespace kvr::platform
