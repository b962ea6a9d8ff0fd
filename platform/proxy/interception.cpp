#include "platform/proxy/interception.h"

#include <net/if.h>
#include <sys/socket.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#include "platform/connection/connection.h"  // kBypassRoutingMark
#include "platform/ne/route_enforcement.h"  // runNftables, installNftablesInPlace
#include "platform/ne/rtnetlink.h"

namespace kvr::platform::proxy {
static_assert(kBypassMark == kBypassRoutingMark);
namespace {

// Sessions of one process install and remove their tables one at a time (the
// rule and the route are shared).
std::mutex installing;

std::string hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", value);
  return text;
}

// Runs one nft transaction; its messages are kept, never printed (the
// output, when asked for, goes to *output).
std::error_code runNft(const std::string& commands, std::string* output = nullptr) { return runNftables(commands, output); }

// The inet tables whose names begin with prefix (the base name itself, or
// it followed by "_").
std::vector<std::string> tablesOf(const std::string& prefix) {
  std::string listing;
  std::vector<std::string> out;
  if (runNft("list tables inet\n", &listing)) return out;
  std::istringstream lines(listing);
  for (std::string word1, family, name; lines >> word1 >> family >> name;) {
    if (word1 != "table" || family != "inet") continue;
    if (name == prefix || (name.size() > prefix.size() + 1 && name.compare(0, prefix.size() + 1, prefix + "_") == 0))
      out.push_back(name);
  }
  return out;
}

// The base name of the service's tables.
std::string baseTable(const InterceptOptions& options) {
  if (!options.owner) return options.table;
  const std::string suffix = "_" + std::to_string(*options.owner);
  const std::string& table = options.table;
  if (table.size() > suffix.size() && table.compare(table.size() - suffix.size(), suffix.size(), suffix) == 0)
    return table.substr(0, table.size() - suffix.size());
  return table;
}

bool ipv6Unavailable(std::error_code error) {
  return error == std::errc::permission_denied || error == std::errc::address_family_not_supported ||
         error == std::errc::address_not_available || error == std::errc::operation_not_supported;
}

// The elements of the sign of life: ICMP of both families, for aliveFor. The
// protocols are named by nft's own keywords: other names are looked up in
// /etc/protocols, which a minimal system lacks.
std::string aliveElements(const InterceptOptions& options) {
  const std::string alive = std::to_string(options.aliveFor.count()) + "ms";
  return "{ icmp timeout " + alive + ", icmpv6 timeout " + alive + " }";
}

unsigned loopbackIndex() { return ::if_nametoindex("lo"); }

// The rule and the route of one family (AF_UNSPEC: of both).
void removeRoutes(const InterceptOptions& options, int only = AF_UNSPEC) {
  rtnl::Socket netlink;
  if (!netlink.ok()) return;
  for (int family : {AF_INET, AF_INET6}) {
    if (only != AF_UNSPEC && family != only) continue;
    // A rule added twice (by two crashed runs) goes with repeated removals.
    for (int i = 0; i < 8; ++i) {
      auto rule = rtnl::markRuleMessage(RTM_DELRULE, family, options.rulePriority, options.routingTable, options.interceptMark);
      if (netlink.request(rule)) break;
    }
    auto route = rtnl::localDefaultRouteMessage(RTM_DELROUTE, family, options.routingTable, loopbackIndex());
    (void)netlink.request(route);
  }
}

std::string tableRemoval(const std::string& table) {
  return "add table inet " + table + "\ndelete table inet " + table + "\n";
}

// Whether the table holds nothing but what interceptRuleset makes (the set
// and the two chains, no flags), or is not there. Such a table (one a
// killed session left) is updated in place; anything else of that name is
// replaced whole, so that the install ends with exactly the new ruleset.
bool holdsOnlyOurs(const std::string& table) {
  std::string listing;
  if (runNft("list table inet " + table + "\n", &listing)) return true;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    // The table's own lines are indented by one tab.
    if (line.size() < 2 || line[0] != '\t' || line[1] == '\t') continue;
    if (line != "\tset alive {" && line != "\tchain output {" && line != "\tchain prerouting {" && line != "\t}")
      return false;
  }
  return true;
}

// Installs the table's ruleset, in place where the table is of its shape.
std::error_code installTable(const std::string& table, const std::string& ruleset) {
  if (!holdsOnlyOurs(table)) return runNft(tableRemoval(table) + ruleset);
  return installNftablesInPlace(table, ruleset);
}

// Removes the table, and the rule and the route when no other session's
// table is left (the caller holds installing).
void removeUnlocked(const InterceptOptions& options) {
  // The hooks go first, so nothing is marked for routes that are gone.
  (void)runNft(tableRemoval(options.table));
  // The rule and the route serve every session's table.
  if (tablesOf(baseTable(options)).empty()) removeRoutes(options);
}

}  // namespace

InterceptOptions interceptOptionsFor(uid_t uid, InterceptOptions base) {
  base.table += "_" + std::to_string(uid);
  base.owner = uid;
  // Not a value any table of the service uses as its routing mark.
  base.flowMark = 0x80000000u | static_cast<std::uint32_t>(uid);
  return base;
}

std::string interceptRuleset(const InterceptOptions& options, const InterceptPorts& ports) {
  const std::string mark = hex(options.interceptMark);
  const std::string flow = hex(options.flowMark.value_or(options.interceptMark));
  std::string protocols = ports.tcp && ports.udp ? "{ tcp, udp }" : (ports.tcp ? "tcp" : "udp");
  // The table, its set and its chains stay where they are (created where
  // they are not there yet): the one transaction empties and fills them.
  // Deleting and re-creating the table instead leaves, while the kernel
  // switches generations, an instant in which a packet meets neither
  // table's hooks: an intercepted flow's next packet leaves unmarked.
  const std::string at = "inet " + options.table;
  std::string text = "add table " + at + "\n";
  // Refreshed by the running service (refreshInterception); emptied by
  // time when it was killed.
  text += "add set " + at + " alive { type inet_proto; flags timeout; }\n";
  text += "flush set " + at + " alive\n";
  text += "add element " + at + " alive " + aliveElements(options) + "\n";
  text += "add chain " + at + " output { type route hook output priority mangle; policy accept; }\n";
  text += "flush chain " + at + " output\n";
  text += "add chain " + at + " prerouting { type filter hook prerouting priority mangle; policy accept; }\n";
  text += "flush chain " + at + " prerouting\n";
  const std::string output = "add rule " + at + " output ";
  if (options.owner) text += output + "meta skuid != " + std::to_string(*options.owner) + " return\n";
  text += output + "meta mark { " + hex(kBypassRoutingMark) + ", " + hex(options.tunnelRelayMark) + " } return\n";
  text += output + "fib daddr type { local, broadcast, multicast, anycast } return\n";
  text += output + "ip6 daddr fe80::/10 return\n";
  // While a killed service's flows are held, so are pings.
  text += output + "icmp type echo-request meta l4proto != @alive drop\n";
  text += output + "icmpv6 type echo-request meta l4proto != @alive drop\n";
  text += output + "meta l4proto != " + protocols + " return\n";
  text += output + "ct direction reply return\n";
  if (!ports.tcp6 && !ports.udp6) text += output + "meta nfproto ipv6 return\n";
  text += output + "ct state new ct mark set " + flow + "\n";
  text += output + "ct mark " + flow + " meta mark set " + mark + "\n";
  const std::string prerouting = "add rule " + at + " prerouting ";
  text += prerouting + "meta mark != " + mark + " return\n";
  text += prerouting + "ct mark != " + flow + " return\n";  // another session's
  text += prerouting + "iifname != \"lo\" return\n";
  if (ports.tcp) {
    text += prerouting + "meta l4proto tcp socket transparent 1 accept\n";
    text += prerouting + "meta l4proto tcp meta nfproto ipv4 tproxy ip to 127.0.0.1:" + std::to_string(ports.tcp4) +
            " accept\n";
    if (ports.tcp6)
      text += prerouting + "meta l4proto tcp meta nfproto ipv6 tproxy ip6 to [::1]:" + std::to_string(*ports.tcp6) +
              " accept\n";
  }
  if (ports.udp) {
    text += prerouting + "meta l4proto udp meta nfproto ipv4 tproxy ip to 127.0.0.1:" + std::to_string(ports.udp4) +
            " accept\n";
    if (ports.udp6)
      text += prerouting + "meta l4proto udp meta nfproto ipv6 tproxy ip6 to [::1]:" + std::to_string(*ports.udp6) +
              " accept\n";
  }
  // What tproxy found no socket for (the service is gone: killed, its
  // listeners closed with it) is held here. Let through, it would be
  // delivered by its destination port to whatever local socket listens on
  // that port.
  text += prerouting + "drop\n";
  return text;
}

std::error_code installInterception(const InterceptOptions& options, const InterceptPorts& ports, bool* skippedIPv6) {
  std::lock_guard lock(installing);
  if (skippedIPv6) *skippedIPv6 = false;
  // Another session's table in place: the rule and the route are there, and
  // stay untouched while this table comes and goes.
  auto others = tablesOf(baseTable(options));
  std::erase(others, options.table);
  if (!others.empty()) {
    if (auto error = installTable(options.table, interceptRuleset(options, ports))) {
      removeUnlocked(options);
      return error;
    }
    return {};
  }
  // The rule and the route are added where they are missing, never removed
  // first: a table of this session's name may already mark packets (a
  // session started again, or one a killed service left).
  rtnl::Socket netlink;
  if (!netlink.ok()) return std::make_error_code(std::errc::operation_not_permitted);
  const unsigned lo = loopbackIndex();
  if (lo == 0) return std::make_error_code(std::errc::no_such_device);
  InterceptPorts installed = ports;
  for (int family : {AF_INET, AF_INET6}) {
    if (family == AF_INET6 && !ports.tcp6 && !ports.udp6) {
      removeRoutes(options, AF_INET6);  // what an earlier install of IPv6 left
      continue;
    }
    auto route = rtnl::localDefaultRouteMessage(RTM_NEWROUTE, family, options.routingTable, lo);
    auto rule = rtnl::markRuleMessage(RTM_NEWRULE, family, options.rulePriority, options.routingTable, options.interceptMark);
    std::error_code error = netlink.request(route);
    if (!error) error = netlink.request(rule);
    if (error == std::errc::file_exists) error = {};  // the rule is there already
    if (error && family == AF_INET6 && ipv6Unavailable(error)) {
      // IPv6 switched off on the machine (the route is refused with EACCES)
      // or missing: there is no IPv6 to intercept, IPv4 goes on alone.
      removeRoutes(options, AF_INET6);
      installed.tcp6 = installed.udp6 = std::nullopt;
      continue;
    }
    if (error) {
      removeUnlocked(options);
      return error;
    }
  }
  if (skippedIPv6) *skippedIPv6 = (ports.tcp6 || ports.udp6) && !installed.tcp6 && !installed.udp6;
  // The hooks come last: until they exist nothing is marked.
  if (auto error = installTable(options.table, interceptRuleset(options, installed))) {
    removeUnlocked(options);
    return error;
  }
  return {};
}

std::error_code refreshInterception(const InterceptOptions& options) {
  return runNft("flush set inet " + options.table + " alive\nadd element inet " + options.table + " alive " +
                aliveElements(options) + "\n");
}

void removeInterception(const InterceptOptions& options) {
  std::lock_guard lock(installing);
  removeUnlocked(options);
}

void removeAppProxyLeftovers(const InterceptOptions& options) {
  std::lock_guard lock(installing);
  const std::string base = baseTable(options);
  for (const auto& table : tablesOf(base)) (void)runNft("delete table inet " + table + "\n");
  (void)runNft(tableRemoval(base));
  removeRoutes(options);
}

}  // namespace kvr::platform::proxy
