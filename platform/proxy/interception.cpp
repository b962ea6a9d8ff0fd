#include "platform/proxy/interception.h"

#include <net/if.h>
#include <nftables/libnftables.h>
#include <sys/socket.h>

#include <cstdio>
#include <memory>

#include "platform/connection/connection.h"  // kBypassRoutingMark
#include "platform/ne/rtnetlink.h"

namespace kvr::platform::proxy {
namespace {

std::string hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", value);
  return text;
}

// Runs one nft transaction; its messages are kept, never printed.
std::error_code runNft(const std::string& commands) {
  std::unique_ptr<nft_ctx, decltype(&nft_ctx_free)> context(nft_ctx_new(NFT_CTX_DEFAULT), &nft_ctx_free);
  if (!context) return std::make_error_code(std::errc::not_enough_memory);
  nft_ctx_buffer_output(context.get());
  nft_ctx_buffer_error(context.get());
  if (nft_run_cmd_from_buffer(context.get(), commands.c_str()) != 0) return std::make_error_code(std::errc::io_error);
  return {};
}

bool ipv6Unavailable(std::error_code error) {
  return error == std::errc::permission_denied || error == std::errc::address_family_not_supported ||
         error == std::errc::address_not_available || error == std::errc::operation_not_supported;
}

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
  // What tproxy found no socket for (the service is gone: killed, its
  // listeners closed with it) is held here. Let through, it would be
  // delivered by its destination port to whatever local socket listens on
  // that port.
  text += "  drop\n";
  text += " }\n";
  text += "}\n";
  return text;
}

std::error_code installInterception(const InterceptOptions& options, const InterceptPorts& ports, bool* skippedIPv6) {
  if (skippedIPv6) *skippedIPv6 = false;
  removeRoutes(options);
  rtnl::Socket netlink;
  if (!netlink.ok()) return std::make_error_code(std::errc::operation_not_permitted);
  const unsigned lo = loopbackIndex();
  if (lo == 0) return std::make_error_code(std::errc::no_such_device);
  InterceptPorts installed = ports;
  std::vector<int> families{AF_INET};
  if (ports.tcp6 || ports.udp6) families.push_back(AF_INET6);
  for (int family : families) {
    auto route = rtnl::localDefaultRouteMessage(RTM_NEWROUTE, family, options.routingTable, lo);
    auto rule = rtnl::markRuleMessage(RTM_NEWRULE, family, options.rulePriority, options.routingTable, options.interceptMark);
    std::error_code error = netlink.request(route);
    if (!error) error = netlink.request(rule);
    if (error && family == AF_INET6 && ipv6Unavailable(error)) {
      // IPv6 switched off on the machine (the route is refused with EACCES)
      // or missing: there is no IPv6 to intercept, IPv4 goes on alone.
      auto staleRule = rtnl::markRuleMessage(RTM_DELRULE, family, options.rulePriority, options.routingTable,
                                             options.interceptMark);
      (void)netlink.request(staleRule);
      installed.tcp6 = installed.udp6 = std::nullopt;
      continue;
    }
    if (error) {
      removeRoutes(options);
      return error;
    }
  }
  if (skippedIPv6) *skippedIPv6 = (ports.tcp6 || ports.udp6) && !installed.tcp6 && !installed.udp6;
  // The hooks come last: until they exist nothing is marked.
  if (auto error = runNft(interceptRuleset(options, installed))) {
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
