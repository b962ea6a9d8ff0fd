#include "platform/ne/route_enforcement.h"

#include <arpa/inet.h>
#include <linux/rtnetlink.h>
#include <nftables/libnftables.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

namespace kvr::platform {
namespace {

__extension__ typedef unsigned __int128 Wide;

Wide toWide(const std::vector<std::uint8_t>& bytes) {
  Wide value = 0;
  for (auto byte : bytes) value = (value << 8) | byte;
  return value;
}

std::vector<std::uint8_t> fromWide(Wide value, std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = size; i-- > 0;) {
    bytes[i] = static_cast<std::uint8_t>(value & 0xff);
    value >>= 8;
  }
  return bytes;
}

// One route as a block of addresses; rank orders the routes that hold one
// address the way the rules and the longest prefix pick among them.
struct Block {
  Wide first, last;
  int rank;
  bool intoTunnel;
};

// Walks the blocks (nested or apart, as prefixes are) in address order and
// keeps the addresses whose winning block leads into the tunnel.
std::vector<AddressRange> sweep(int family, std::vector<Block> blocks) {
  const std::size_t size = family == AF_INET ? 4 : 16;
  std::sort(blocks.begin(), blocks.end(), [](const Block& a, const Block& b) {
    return a.first != b.first ? a.first < b.first : a.last > b.last;
  });
  std::vector<std::pair<Wide, Wide>> kept;
  std::vector<Block> open;
  auto intoTunnel = [&] {
    const Block* best = nullptr;
    for (const auto& block : open)
      if (!best || block.rank >= best->rank) best = &block;
    return best && best->intoTunnel;
  };
  auto keep = [&](Wide first, Wide last) {
    if (!intoTunnel()) return;
    if (!kept.empty() && kept.back().second + 1 == first) {
      kept.back().second = last;
    } else {
      kept.emplace_back(first, last);
    }
  };
  Wide position = 0;
  bool done = false;  // the last address is behind us
  auto closeTop = [&] {
    const Block top = open.back();
    if (!done && position <= top.last) {
      keep(position, top.last);
      if (top.last == (family == AF_INET ? Wide(0xffffffffu) : ~Wide(0))) {
        done = true;
      } else {
        position = top.last + 1;
      }
    }
    open.pop_back();
  };
  for (const auto& block : blocks) {
    while (!open.empty() && open.back().last < block.first) closeTop();
    if (position < block.first) {
      keep(position, block.first - 1);
      position = block.first;
    }
    open.push_back(block);
  }
  while (!open.empty()) closeTop();
  std::vector<AddressRange> ranges;
  for (const auto& [first, last] : kept) ranges.push_back({family, fromWide(first, size), fromWide(last, size)});
  return ranges;
}

Block blockOf(const rtnl::Route& route, int rank) {
  const int bits = route.family == AF_INET ? 32 : 128;
  const Wide all = route.family == AF_INET ? Wide(0xffffffffu) : ~Wide(0);
  const Wide host = route.prefix >= bits ? 0 : (all >> route.prefix);
  const Wide first = toWide(route.destination) & ~host & all;
  return {first, first | host, rank, !route.toss};
}

std::string addressText(int family, const std::vector<std::uint8_t>& bytes) {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(family, bytes.data(), text, sizeof text);
  return text;
}

std::string hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", value);
  return text;
}

std::string joined(const std::vector<std::string>& items) {
  std::string text;
  for (const auto& item : items) text += (text.empty() ? "" : ", ") + item;
  return text;
}

// A device name as an nft string (names hold no quote; anything else is refused).
std::string quotedName(const std::string& name) {
  for (char c : name)
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return "\"\"";
  return "\"" + name + "\"";
}

// A transaction that removes the table (family inet); one that is not there is fine.
std::string tableRemoval(const std::string& table) {
  return "add table inet " + table + "\ndelete table inet " + table + "\n";
}

// The head of a transaction that keeps the table (family inet) and its
// postrouting filter chain where they are, creating what is not there yet,
// and empties the chain for the rules that follow. Deleting and re-creating
// the table instead leaves, while the kernel switches generations, an
// instant in which a packet on its way out meets neither chain's drop.
std::string postroutingKeptInPlace(const std::string& table) {
  const std::string at = "inet " + table;
  return "add table " + at + "\n" + "add chain " + at +
         " postrouting { type filter hook postrouting priority filter; policy accept; }\n" + "flush chain " + at +
         " postrouting\n";
}

}  // namespace

std::error_code installNftablesInPlace(Nftables& nftables, const std::string& table, const std::string& ruleset) {
  if (!nftables.run(ruleset)) return {};
  return nftables.run(tableRemoval(table) + ruleset);
}

std::error_code installNftablesInPlace(const std::string& table, const std::string& ruleset) {
  Nftables nftables;
  return installNftablesInPlace(nftables, table, ruleset);
}

std::vector<AddressRange> tunnelledRanges(const std::vector<rtnl::Route>& tunnelRoutes,
                                          const std::vector<rtnl::Route>& mainRoutes, bool includeAllNetworks) {
  std::vector<AddressRange> ranges;
  for (int family : {AF_INET, AF_INET6}) {
    std::vector<Block> blocks;
    // Including all networks, the tunnel's table alone decides (longest
    // prefix). Otherwise its specific routes come first, then the main
    // table's specific routes, then the tunnel's default route.
    for (const auto& route : tunnelRoutes) {
      if (route.family != family) continue;
      const int rank = includeAllNetworks || route.prefix == 0 ? route.prefix : 300 + route.prefix;
      blocks.push_back(blockOf(route, rank));
    }
    if (!includeAllNetworks) {
      for (const auto& route : mainRoutes) {
        if (route.family != family || route.prefix == 0) continue;
        auto outside = route;
        outside.toss = true;
        blocks.push_back(blockOf(outside, 200 + route.prefix));
      }
    }
    auto found = sweep(family, std::move(blocks));
    ranges.insert(ranges.end(), found.begin(), found.end());
  }
  return ranges;
}

std::optional<rtnl::Route> mainSpecificRoute(const nlmsghdr& answer, int family) {
  if (answer.nlmsg_type != RTM_NEWROUTE || answer.nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return std::nullopt;
  rtmsg header;
  std::memcpy(&header, NLMSG_DATA(&answer), sizeof header);
  if (header.rtm_family != family || header.rtm_type != RTN_UNICAST || header.rtm_dst_len == 0) return std::nullopt;
  rtnl::Attributes attributes(answer, sizeof(rtmsg));
  if (attributes.u32(RTA_TABLE).value_or(header.rtm_table) != RT_TABLE_MAIN) return std::nullopt;
  auto destination = attributes.get(RTA_DST);
  const std::size_t size = family == AF_INET ? 4 : 16;
  if (!destination || destination->size() != size) return std::nullopt;
  return rtnl::Route{family, std::move(*destination), header.rtm_dst_len, true};
}

std::vector<rtnl::Route> mainSpecificRoutes() {
  std::vector<rtnl::Route> routes;
  rtnl::Socket netlink;
  if (!netlink.ok()) return routes;
  for (int family : {AF_INET, AF_INET6}) {
    rtmsg request{};
    request.rtm_family = static_cast<unsigned char>(family);
    rtnl::Message dump(RTM_GETROUTE, 0, &request, sizeof request);
    (void)netlink.dump(dump, [&](const nlmsghdr& answer) {
      if (auto route = mainSpecificRoute(answer, family)) routes.push_back(std::move(*route));
    });
  }
  return routes;
}

std::string enforcementRuleset(const Enforcement& enforcement) {
  const std::string& table = enforcement.table;
  std::vector<std::string> ranges[2], dns[2];
  for (const auto& range : enforcement.tunnelled) {
    auto first = addressText(range.family, range.first);
    auto last = addressText(range.family, range.last);
    ranges[range.family == AF_INET6].push_back(first == last ? first : first + "-" + last);
  }
  for (const auto& server : enforcement.dnsServers) {
    std::vector<std::uint8_t> bytes(16);
    if (inet_pton(AF_INET, server.c_str(), bytes.data()) == 1) {
      dns[0].push_back(addressText(AF_INET, {bytes.begin(), bytes.begin() + 4}));
    } else if (inet_pton(AF_INET6, server.c_str(), bytes.data()) == 1) {
      dns[1].push_back(addressText(AF_INET6, bytes));
    }
  }
  // The table, its sets and its chain stay where they are: the one
  // transaction empties and fills them.
  const std::string at = "inet " + table;
  const char* types[2] = {"ipv4_addr", "ipv6_addr"};
  const char* names[2] = {"tunnelled4", "tunnelled6"};
  std::string text = postroutingKeptInPlace(table);
  for (int i = 0; i < 2; ++i) text += "add set " + at + " " + names[i] + " { type " + types[i] + "; flags interval; }\n";
  for (int i = 0; i < 2; ++i) {
    text += "flush set " + at + " " + names[i] + "\n";
    if (!ranges[i].empty()) text += "add element " + at + " " + names[i] + " { " + joined(ranges[i]) + " }\n";
  }
  const std::string rule = "add rule " + at + " postrouting ";
  text += rule + "oifname { \"lo\", " + quotedName(enforcement.device) + " } accept\n";
  if (!dns[0].empty()) text += rule + "ip daddr { " + joined(dns[0]) + " } meta l4proto { tcp, udp } th dport 53 counter drop\n";
  if (!dns[1].empty()) text += rule + "ip6 daddr { " + joined(dns[1]) + " } meta l4proto { tcp, udp } th dport 53 counter drop\n";
  if (!enforcement.exemptMarks.empty()) {
    std::vector<std::string> marks;
    for (auto mark : enforcement.exemptMarks) marks.push_back(hex(mark));
    text += rule + "meta mark { " + joined(marks) + " } accept\n";
  }
  text += rule + "ip daddr { 224.0.0.0/4, 255.255.255.255 } accept\n";
  text += rule + "ip6 daddr { fe80::/10, ff00::/8 } accept\n";
  text += rule + "ip daddr @tunnelled4 counter drop\n";
  text += rule + "ip6 daddr @tunnelled6 counter drop\n";
  return text;
}

std::string ipv6BlockRuleset(const std::string& table) {
  // Kept in place as the tunnel's table is: installed again, no IPv6 packet
  // slips out while the rules change.
  const std::string rule = "add rule inet " + table + " postrouting ";
  std::string text = postroutingKeptInPlace(table);
  for (const char* match : {"meta nfproto != ipv6", "oifname \"lo\"", "ip6 daddr { fe80::/10, ff00::/8 }",
                            "meta l4proto esp", "udp sport { 500, 4500 }", "udp dport { 500, 4500 }",
                            "rt ipsec exists"}) {
    text += rule + match + " accept\n";
  }
  text += rule + "meta oiftype ether counter drop\n";
  return text;
}

std::error_code installIPv6Block(const std::string& table) {
  return installNftablesInPlace(table, ipv6BlockRuleset(table));
}

std::error_code installEnforcement(Nftables& nftables, const Enforcement& enforcement) {
  return installNftablesInPlace(nftables, enforcement.table, enforcementRuleset(enforcement));
}

std::error_code installEnforcement(const Enforcement& enforcement) {
  Nftables nftables;
  return installEnforcement(nftables, enforcement);
}

void removeEnforcement(Nftables& nftables, const std::string& table) {
  if (table.empty()) return;
  (void)nftables.run(tableRemoval(table));
}

void removeEnforcement(const std::string& table) {
  Nftables nftables;
  removeEnforcement(nftables, table);
}

namespace {

// The network namespace of the calling thread (device and inode of its file).
std::pair<dev_t, ino_t> currentNamespace() {
  struct stat status {};
  if (::stat("/proc/thread-self/ns/net", &status) != 0) return {0, 0};
  return {status.st_dev, status.st_ino};
}

}  // namespace

struct Nftables::Context {
  std::unique_ptr<nft_ctx, decltype(&nft_ctx_free)> context{nullptr, &nft_ctx_free};
  std::pair<dev_t, ino_t> space{0, 0};

  std::error_code run(const std::string& commands, std::string* output) {
    if (!context) {
      context.reset(nft_ctx_new(NFT_CTX_DEFAULT));
      if (!context) return std::make_error_code(std::errc::not_enough_memory);
      nft_ctx_buffer_output(context.get());
      nft_ctx_buffer_error(context.get());
    }
    const bool failed = nft_run_cmd_from_buffer(context.get(), commands.c_str()) != 0;
    // Taking a buffer rewinds it: a kept context gathers nothing.
    const char* text = nft_ctx_get_output_buffer(context.get());
    (void)nft_ctx_get_error_buffer(context.get());
    if (failed) return std::make_error_code(std::errc::io_error);
    if (output) *output = text ? text : "";
    return {};
  }
};

Nftables::Nftables() : context_(std::make_unique<Context>()) { context_->space = currentNamespace(); }

Nftables::~Nftables() = default;

std::error_code Nftables::run(const std::string& commands, std::string* output) {
  const auto space = currentNamespace();
  if (space.second == 0 || space != context_->space) {
    Context alone;
    return alone.run(commands, output);
  }
  return context_->run(commands, output);
}

void Nftables::prepare(const std::string& table) {
  if (table.empty() || currentNamespace() != context_->space) return;
  // Fails while the table is not there, and reads the ruleset all the same.
  (void)context_->run("list table inet " + table + "\n", nullptr);
}

std::error_code runNftables(const std::string& commands, std::string* output) {
  Nftables::Context alone;
  return alone.run(commands, output);
}

}  // namespace kvr::platform
