#include "platform/proxy/interception.h"

#include <net/if.h>
#include <sys/socket.h>

#include <cstdio>
#include <memory>

#include "platform/connection/connection.h"  // kBypassRoutingMark
#include "platform/ne/route_enforcement.h"  // runNftables
#include "platform/ne/rtnetlink.h"

namespace kvr::platform::proxy {
namespace {

std::string hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", value);
  return text;
}

std::error_code runNft(const std::string& commands) { return runNftables(commands); }

unsigned loopbackIndex() { return ::if_nametoindex("lo"); }

void removeRoutes(const InterceptOptions& options) {
  rtnl::Socket netlink;
  if (!netlink.ok()) return;
  for (int family : {AF_INET, AF_INET6}) {
    // A rule added twice (by two crashed runs) goes with repeated removals.
    for (int i = 0; i < 8; ++i) {
      auto rule = rtnl::markRuleMessage(RTM_DELRULE, family, options.rulePriority, options.routingTable, options.interceptMark);
      if (netlink.request(rule)) break;
    }
    auto route = rtnl::localDefaultRouteMessage(RTM_DELROUTE, family, options.routingTable, loopbackIndex());
    (void)netlink.request(route);
  }
}

}  // namespace

std::string interceptRuleset(const InterceptOptions& options, const InterceptPorts& ports) {
  const std::string mark = hex(options.interceptMark);
  std::string protocols = ports.tcp && ports.udp ? "{ tcp, udp }" : (ports.tcp ? "tcp" : "udp");
  std::string text;
  // Adding then deleting the table makes the replacement work whether or not
  // it exists; the whole text is one transaction.
  text += "add table inet " + options.table + "\n";
  text += "delete table inet " + options.table + "\n";
  text += "table inet " + options.table + " {\n";
  text += " chain output {\n";
  text += "  type route hook output priority mangle; policy accept;\n";
  text += "  meta l4proto != " + protocols + " return\n";
  text += "  meta mark { " + hex(kBypassRoutingMark) + ", " + hex(options.tunnelRelayMark) + " } return\n";
  text += "  ct direction reply return\n";
  text += "  fib daddr type { local, broadcast, multicast, anycast } return\n";
  text += "  ip6 daddr fe80::/10 return\n";
  if (!ports.tcp6 && !ports.udp6) text += "  meta nfproto ipv6 return\n";
  text += "  ct state new ct mark set " + mark + "\n";
  text += "  ct mark " + mark + " meta mark set " + mark + "\n";
  text += " }\n";
  text += " chain prerouting {\n";
  text += "  type filter hook prerouting priority mangle; policy accept;\n";
  text += "  meta mark != " + mark + " return\n";
  text += "  iifname != \"lo\" return\n";
  if (ports.tcp) {
    text += "  meta l4proto tcp socket transparent 1 accept\n";
    text += "  meta l4proto tcp meta nfproto ipv4 tproxy ip to 127.0.0.1:" + std::to_string(ports.tcp4) + " accept\n";
    if (ports.tcp6)
      text += "  meta l4proto tcp meta nfproto ipv6 tproxy ip6 to [::1]:" + std::to_string(*ports.tcp6) + " accept\n";
  }
  if (ports.udp) {
    text += "  meta l4proto udp meta nfproto ipv4 tproxy ip to 127.0.0.1:" + std::to_string(ports.udp4) + " accept\n";
    if (ports.udp6)
      text += "  meta l4proto udp meta nfproto ipv6 tproxy ip6 to [::1]:" + std::to_string(*ports.udp6) + " accept\n";
  }
  text += " }\n";
  text += "}\n";
  return text;
}

std::error_code installInterception(const InterceptOptions& options, const InterceptPorts& ports) {
  removeRoutes(options);
  rtnl::Socket netlink;
  if (!netlink.ok()) return std::make_error_code(std::errc::operation_not_permitted);
  const unsigned lo = loopbackIndex();
  if (lo == 0) return std::make_error_code(std::errc::no_such_device);
  std::vector<int> families{AF_INET};
  if (ports.tcp6 || ports.udp6) families.push_back(AF_INET6);
  for (int family : families) {
    auto route = rtnl::localDefaultRouteMessage(RTM_NEWROUTE, family, options.routingTable, lo);
    auto rule = rtnl::markRuleMessage(RTM_NEWRULE, family, options.rulePriority, options.routingTable, options.interceptMark);
    std::error_code error = netlink.request(route);
    if (!error) error = netlink.request(rule);
    if (error) {
      removeRoutes(options);
      return error;
    }
  }
  // The hooks come last: until they exist nothing is marked.
  if (auto error = runNft(interceptRuleset(options, ports))) {
    removeRoutes(options);
    return error;
  }
  return {};
}

void removeInterception(const InterceptOptions& options) {
  // The hooks go first, so nothing is marked for routes that are gone.
  (void)runNft("add table inet " + options.table + "\ndelete table inet " + options.table + "\n");
  removeRoutes(options);
}

void removeAppProxyLeftovers(const InterceptOptions& options) { removeInterception(options); }

}  // namespace kvr::platform::proxy
