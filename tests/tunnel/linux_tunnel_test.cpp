// The Linux tunnel system in network and mount namespaces of the test's own:
// the TUN device, its addresses, the routes in the tunnel's table, the rules,
// the DNS servers, packets both ways through the packet flow, and the
// clean-up of what a killed service left behind.
#include "platform/ne/linux_tunnel.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <linux/if_ether.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sched.h>
#include <signal.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/if_tun.h>
#include <linux/seccomp.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <set>
#include <cstring>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "platform/connection/connection.h"
#include "platform/ne/route_enforcement.h"
#include "platform/ne/tunnel_dns.h"
#include "tests/support/probe/send_probe.h"
#include "tests/support/shell/shell.h"
#include "tests/support/unit/unit_restrictions.h"
#include "tests/tunnel/file_steps.h"

using namespace kvr::platform;

namespace {

bool gIsolated = false;
// /etc/resolv.conf of this process's mount namespace is a file of the test's.
bool gOwnResolvConf = false;

std::string run(const std::string& command) { return kvr::testing::shellOutput(command); }

std::shared_ptr<TunnelNetworkSettings> sampleSettings() {
  auto settings = std::make_shared<TunnelNetworkSettings>();
  settings->tunnelRemoteAddress = "203.0.113.9";
  IPv4Settings v4;
  v4.addresses = {"10.77.0.2"};
  v4.subnetMasks = {"255.255.255.255"};
  v4.includedRoutes = {TunnelNetworkSettings::defaultIPv4Route(), {"10.77.0.53", "255.255.255.255"}};
  v4.excludedRoutes = {{"198.18.0.0", "255.254.0.0"}};
  settings->ipv4Settings = v4;
  IPv6Settings v6;
  v6.addresses = {"fd00:6b76:7200::1"};
  v6.networkPrefixLengths = {128};
  v6.includedRoutes = {TunnelNetworkSettings::defaultIPv6Route()};
  settings->ipv6Settings = v6;
  settings->mtu = 1280;
  return settings;
}

std::error_code applySync(LinuxTunnelSystem& system, std::shared_ptr<const TunnelNetworkSettings> settings) {
  std::promise<std::error_code> done;
  system.setTunnelNetworkSettings(std::move(settings), [&](std::error_code error) { done.set_value(error); });
  return done.get_future().get();
}

std::string readText(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream content;
  content << file.rdbuf();
  return content.str();
}

void writeText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Removals of routes in the tunnel's table and of addresses, as the kernel
// announces them while the monitor is open: "route 198.18.0.0/15",
// "address 10.77.0.2/32".
class RemovalMonitor {
 public:
  RemovalMonitor() : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  }
  ~RemovalMonitor() { ::close(fd_); }

  // What was announced so far (the kernel announces before it answers).
  std::vector<std::string> removals() {
    std::vector<std::string> found;
    std::vector<char> buffer(65536);
    for (;;) {
      ssize_t got = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (got <= 0) break;
      for (auto* nl = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(nl, static_cast<unsigned>(got)); nl = NLMSG_NEXT(nl, got)) {
        if (nl->nlmsg_type == RTM_DELROUTE) {
          auto* route = static_cast<rtmsg*>(NLMSG_DATA(nl));
          std::string destination = route->rtm_family == AF_INET ? "0.0.0.0" : "::";
          std::uint32_t table = route->rtm_table;
          int length = static_cast<int>(RTM_PAYLOAD(nl));
          for (auto* rta = RTM_RTA(route); RTA_OK(rta, length); rta = RTA_NEXT(rta, length)) {
            if (rta->rta_type == RTA_TABLE) table = *static_cast<std::uint32_t*>(RTA_DATA(rta));
            if (rta->rta_type == RTA_DST) destination = text(route->rtm_family, RTA_DATA(rta));
          }
          if (table == 19286) found.push_back("route " + destination + "/" + std::to_string(route->rtm_dst_len));
        } else if (nl->nlmsg_type == RTM_DELADDR) {
          auto* address = static_cast<ifaddrmsg*>(NLMSG_DATA(nl));
          int length = static_cast<int>(IFA_PAYLOAD(nl));
          for (auto* rta = IFA_RTA(address); RTA_OK(rta, length); rta = RTA_NEXT(rta, length))
            if (rta->rta_type == IFA_ADDRESS)
              found.push_back("address " + text(address->ifa_family, RTA_DATA(rta)) + "/" + std::to_string(address->ifa_prefixlen));
        }
      }
    }
    std::sort(found.begin(), found.end());
    return found;
  }

 private:
  static std::string text(int family, const void* bytes) {
    char buffer[INET6_ADDRSTRLEN] = {};
    inet_ntop(family, bytes, buffer, sizeof buffer);
    return buffer;
  }
  int fd_;
};

class LinuxTunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gIsolated) GTEST_SKIP() << "needs root and a network namespace of its own";
  }
  LinuxTunnelOptions options() {
    LinuxTunnelOptions o;
    o.interfaceName = "kvrt" + std::to_string(getpid() % 100000);
    return o;
  }
};

TEST_F(LinuxTunnelTest, AppliesAddressesRoutesAndRulesAndRemovesThem) {
  auto system = std::make_unique<LinuxTunnelSystem>(nullptr, options(), nullptr, nullptr);
  ASSERT_FALSE(applySync(*system, sampleSettings()));
  auto name = system->interfaceName();
  ASSERT_FALSE(name.empty());
  auto link = run("ip -o link show dev " + name);
  EXPECT_NE(link.find("mtu 1280"), std::string::npos) << link;
  EXPECT_NE(link.find(",UP"), std::string::npos) << link;
  EXPECT_NE(run("ip -o -4 addr show dev " + name).find("10.77.0.2/32"), std::string::npos);
  EXPECT_NE(run("ip -o -6 addr show dev " + name).find("fd00:6b76:7200::1/128"), std::string::npos);
  auto table = run("ip -4 route show table 19286");
  EXPECT_NE(table.find("default dev " + name), std::string::npos) << table;
  EXPECT_NE(table.find("10.77.0.53 dev " + name), std::string::npos) << table;
  EXPECT_NE(table.find("throw 198.18.0.0/15"), std::string::npos) << table;
  EXPECT_NE(table.find("throw 203.0.113.9"), std::string::npos) << table;
  EXPECT_NE(run("ip -6 route show table 19286").find("default dev " + name), std::string::npos);
  for (const char* family : {"-4", "-6"}) {
    auto rules = run(std::string("ip ") + family + " rule show");
    EXPECT_NE(rules.find("19284:\tnot from all fwmark 0x4b56 lookup 19286 suppress_prefixlength 0"), std::string::npos) << rules;
    EXPECT_NE(rules.find("19285:\tfrom all lookup main suppress_prefixlength 0"), std::string::npos) << rules;
    EXPECT_NE(rules.find("19286:\tnot from all fwmark 0x4b56 lookup 19286"), std::string::npos) << rules;
  }

  // Applying again replaces what was there.
  auto second = sampleSettings();
  second->ipv4Settings->excludedRoutes.clear();
  second->ipv4Settings->addresses = {"10.77.0.3"};
  ASSERT_FALSE(applySync(*system, second));
  table = run("ip -4 route show table 19286");
  EXPECT_EQ(table.find("198.18.0.0"), std::string::npos) << table;
  auto addresses = run("ip -o -4 addr show dev " + name);
  EXPECT_EQ(addresses.find("10.77.0.2/"), std::string::npos) << addresses;
  EXPECT_NE(addresses.find("10.77.0.3/32"), std::string::npos) << addresses;

  system.reset();
  EXPECT_EQ(run("ip -o link show dev " + name + " 2>/dev/null"), "");
  for (const char* family : {"-4", "-6"}) {
    auto rules = run(std::string("ip ") + family + " rule show");
    EXPECT_EQ(rules.find("lookup 19286"), std::string::npos) << rules;
    EXPECT_EQ(rules.find("suppress_prefixlength"), std::string::npos) << rules;
    // The table as it was found: empty (throw routes belong to no device).
    EXPECT_EQ(run(std::string("ip ") + family + " route show table 19286"), "") << family;
  }
}

// The device is made while the tunnel negotiates, so that the settings
// only configure it; until they come nothing leads into it: it is down,
// without addresses, and the tunnel's table and rules are not there.
TEST_F(LinuxTunnelTest, MakesTheDeviceDownAndBareBeforeAnySettings) {
  auto o = options();
  auto system = std::make_unique<LinuxTunnelSystem>(nullptr, o, nullptr, nullptr);
  std::string name;
  for (int i = 0; i < 500 && (name = system->interfaceName()).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(name, o.interfaceName);
  auto link = run("ip -o link show dev " + name);
  EXPECT_NE(link.find("state DOWN"), std::string::npos) << link;
  EXPECT_EQ(link.find(",UP"), std::string::npos) << link;
  EXPECT_EQ(run("ip -o -4 addr show dev " + name), "");
  EXPECT_EQ(run("ip -4 route show table 19286"), "");
  EXPECT_EQ(run("ip -4 rule show").find("lookup 19286"), std::string::npos);

  // The settings take that very device.
  ASSERT_FALSE(applySync(*system, sampleSettings()));
  EXPECT_EQ(system->interfaceName(), name);
  EXPECT_NE(run("ip -o link show dev " + name).find(",UP"), std::string::npos);
  EXPECT_NE(run("ip -o -4 addr show dev " + name).find("10.77.0.2/32"), std::string::npos);

  // Ended before any settings, nothing is left.
  system.reset();
  auto unused = std::make_unique<LinuxTunnelSystem>(nullptr, o, nullptr, nullptr);
  for (int i = 0; i < 500 && unused->interfaceName().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(unused->interfaceName(), name);
  unused.reset();
  EXPECT_EQ(run("ip -o link show dev " + name + " 2>/dev/null"), "");
}

// The app proxy keeps flows to these servers in the tunnel: they must be
// exactly the servers applied now, and none once the device is gone.
TEST_F(LinuxTunnelTest, PublishesTheAppliedDNSServersUntilTheDeviceGoes) {
  auto withDNS = [](std::vector<std::string> servers) {
    auto settings = sampleSettings();
    settings->dnsSettings = DNSSettings{std::move(servers), {""}};
    return settings;
  };
  struct Step {
    std::shared_ptr<TunnelNetworkSettings> settings;
    std::vector<std::pair<std::string, bool>> published;
  } steps[] = {
      {withDNS({"10.77.0.53", "2001:db8::53"}),
       {{"10.77.0.53", true}, {"2001:db8:0:0::53", true}, {"10.77.0.54", false}, {"not an address", false}}},
      {withDNS({"10.77.0.54"}), {{"10.77.0.53", false}, {"2001:db8::53", false}, {"10.77.0.54", true}}},
      {sampleSettings(), {{"10.77.0.54", false}}},
      {withDNS({"10.77.0.55"}), {{"10.77.0.55", true}}},
  };
  {
    LinuxTunnelSystem system(nullptr, options(), nullptr, nullptr);
    for (std::size_t i = 0; i < std::size(steps); ++i) {
      SCOPED_TRACE(i);
      ASSERT_FALSE(applySync(system, steps[i].settings));
      for (const auto& [address, published] : steps[i].published) EXPECT_EQ(isTunnelDNSServer(address), published) << address;
    }
  }
  EXPECT_FALSE(isTunnelDNSServer("10.77.0.55"));
}

TEST_F(LinuxTunnelTest, ASessionWithExclusionsLeavesNoneToTheNextSession) {
  auto china = sampleSettings();
  auto plain = sampleSettings();
  plain->ipv4Settings->excludedRoutes.clear();
  {
    LinuxTunnelSystem first(nullptr, options(), nullptr, nullptr);
    ASSERT_FALSE(applySync(first, china));
    EXPECT_NE(run("ip -4 route show table 19286").find("throw 198.18.0.0/15"), std::string::npos);
  }
  LinuxTunnelSystem second(nullptr, options(), nullptr, nullptr);
  ASSERT_FALSE(applySync(second, plain));
  auto table = run("ip -4 route show table 19286");
  EXPECT_EQ(table.find("198.18.0.0"), std::string::npos) << table;
  EXPECT_NE(run("ip -4 route get 198.18.0.1").find("dev " + second.interfaceName()), std::string::npos);
}

TEST_F(LinuxTunnelTest, ApplyingAgainRemovesOnlyWhatTheNewSettingsNoLongerHold) {
  LinuxTunnelSystem system(nullptr, options(), nullptr, nullptr);
  ASSERT_FALSE(applySync(system, sampleSettings()));
  RemovalMonitor monitor;
  ASSERT_FALSE(applySync(system, sampleSettings()));
  EXPECT_EQ(monitor.removals(), std::vector<std::string>{});

  auto changed = sampleSettings();
  changed->ipv4Settings->excludedRoutes.clear();
  changed->ipv4Settings->addresses = {"10.77.0.3"};
  changed->tunnelRemoteAddress = "203.0.113.10";
  ASSERT_FALSE(applySync(system, changed));
  EXPECT_EQ(monitor.removals(),
            (std::vector<std::string>{"address 10.77.0.2/32", "route 198.18.0.0/15", "route 203.0.113.9/32"}));
  auto table = run("ip -4 route show table 19286");
  EXPECT_NE(table.find("throw 203.0.113.10"), std::string::npos) << table;
  EXPECT_NE(table.find("default dev " + system.interfaceName()), std::string::npos) << table;
}

TEST_F(LinuxTunnelTest, WithIPv6DisabledTheIPv4PartIsAppliedAlone) {
  struct Case {
    bool disabled;
  } cases[] = {{true}, {false}};
  struct Restore {
    ~Restore() { run("sysctl -qw net.ipv6.conf.all.disable_ipv6=0 net.ipv6.conf.default.disable_ipv6=0"); }
  } restore;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.disabled ? "IPv6 disabled" : "IPv6 enabled");
    const std::string value = c.disabled ? "1" : "0";
    run("sysctl -qw net.ipv6.conf.all.disable_ipv6=" + value + " net.ipv6.conf.default.disable_ipv6=" + value);
    {
      LinuxTunnelSystem system(nullptr, options(), nullptr, nullptr);
      ASSERT_FALSE(applySync(system, sampleSettings()));
      auto name = system.interfaceName();
      EXPECT_NE(run("ip -o -4 addr show dev " + name).find("10.77.0.2/32"), std::string::npos);
      EXPECT_NE(run("ip -4 route show table 19286").find("default dev " + name), std::string::npos);
      EXPECT_EQ(run("ip -o -6 addr show dev " + name).find("fd00:6b76:7200::1/128") != std::string::npos, !c.disabled);
      EXPECT_EQ(run("ip -6 route show table 19286").find("default dev " + name) != std::string::npos, !c.disabled);
    }
    EXPECT_EQ(run("ip -4 route show table 19286"), "");
    EXPECT_EQ(run("ip -4 rule show").find("19286"), std::string::npos);
  }
}

// A local network on a veth pair, with the machine's default route through
// a router on it.
class LocalNetworkTest : public LinuxTunnelTest {
 protected:
  void SetUp() override {
    LinuxTunnelTest::SetUp();
    if (IsSkipped()) return;
    run("ip link add kvrlan0 type veth peer name kvrlan1 && ip link set kvrlan0 up && ip link set kvrlan1 up && "
        "ip addr add 192.0.2.1/24 dev kvrlan0 && ip route add default via 192.0.2.254 dev kvrlan0");
    ASSERT_NE(run("ip -4 route show").find("192.0.2.0/24 dev kvrlan0"), std::string::npos);
  }
  void TearDown() override { run("ip link del kvrlan0 2>/dev/null"); }
};

TEST_F(LocalNetworkTest, LocalNetworkStaysOutsideUnlessTheProfileIncludesAllNetworks) {
  struct Case {
    std::string destination;
    bool includeAllNetworks;
    bool intoTunnel;
  } cases[] = {
      {"192.0.2.7", false, false},     // a neighbour on the local network
      {"192.0.2.7", true, true},       //   unless every network goes in
      {"198.18.0.1", false, false},    // an excluded (China) range leaves through the router
      {"198.18.0.1", true, false},
      {"198.51.100.200", false, true}, // anything else takes the tunnel's default route
      {"198.51.100.200", true, true},
      {"192.0.2.53", false, true},     // the tunnel's DNS server on a host route, inside the local network
      {"192.0.2.53", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.destination + (c.includeAllNetworks ? " including all networks" : ""));
    auto protocol = std::make_shared<TunnelProviderProtocol>();
    protocol->includeAllNetworks = c.includeAllNetworks;
    LinuxTunnelSystem system(protocol, options(), nullptr, nullptr);
    auto settings = sampleSettings();
    settings->ipv4Settings->includedRoutes.push_back({"192.0.2.53", "255.255.255.255"});
    ASSERT_FALSE(applySync(system, settings));
    auto route = run("ip -4 route get " + c.destination);
    EXPECT_EQ(route.find("dev " + system.interfaceName()) != std::string::npos, c.intoTunnel) << route;
    EXPECT_EQ(route.find("dev kvrlan0") != std::string::npos, !c.intoTunnel) << route;
  }
}

// The packets that reach the far end of the local network's link: what left
// the machine through its physical device.
class Wire {
 public:
  explicit Wire(const std::string& device) : fd_(::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL))) {
    sockaddr_ll where{};
    where.sll_family = AF_PACKET;
    where.sll_protocol = htons(ETH_P_ALL);
    where.sll_ifindex = static_cast<int>(if_nametoindex(device.c_str()));
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&where), sizeof where), 0);
  }
  ~Wire() { ::close(fd_); }
  // Forgets what arrived so far.
  void drain() {
    char buffer[2048];
    while (::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
    }
  }
  // Whether an IP packet of protocol to destination arrives within the wait.
  bool sees(int family, int protocol, const std::string& destination, std::chrono::milliseconds wait) {
    std::vector<std::uint8_t> address(family == AF_INET ? 4 : 16);
    inet_pton(family, destination.c_str(), address.data());
    auto end = std::chrono::steady_clock::now() + wait;
    std::uint8_t buffer[2048];
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      if (left <= 0) return false;
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(left)) <= 0) continue;
      ssize_t got = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (got < 14 + (family == AF_INET ? 20 : 40)) continue;
      const std::uint8_t* ip = buffer + 14;  // behind the Ethernet header
      if (family == AF_INET && (ip[0] >> 4) == 4 && ip[9] == protocol && std::equal(address.begin(), address.end(), ip + 16))
        return true;
      if (family == AF_INET6 && (ip[0] >> 4) == 6 && ip[6] == protocol && std::equal(address.begin(), address.end(), ip + 24))
        return true;
    }
  }

 private:
  int fd_;
};

// The local network of LocalNetworkTest with the far end's hardware address
// known for the router and a neighbour, IPv6 beside IPv4, and a capture on
// the far end: packets really leave when the routes let them.
class EnforcementTest : public LocalNetworkTest {
 protected:
  void SetUp() override {
    LocalNetworkTest::SetUp();
    if (IsSkipped()) return;
    auto mac = run("ip -o link show kvrlan1 | sed -n 's|.*link/ether \\([0-9a-f:]*\\).*|\\1|p'");
    mac.erase(mac.find_last_not_of("\n") + 1);
    auto failed = run("sysctl -qw net.ipv6.conf.kvrlan0.disable_ipv6=0 && ip -6 addr add 2001:db8:1::1/64 dev kvrlan0 nodad && "
        "ip -6 route add default via 2001:db8:1::fe dev kvrlan0 && "
        "ip neigh replace 192.0.2.254 lladdr " + mac + " dev kvrlan0 nud permanent && "
        "ip neigh replace 192.0.2.7 lladdr " + mac + " dev kvrlan0 nud permanent && "
        "ip neigh replace 192.0.2.53 lladdr " + mac + " dev kvrlan0 nud permanent && "
        "ip -6 neigh replace 2001:db8:1::7 lladdr " + mac + " dev kvrlan0 nud permanent && "
        "ip -6 neigh replace 2001:db8:1::fe lladdr " + mac + " dev kvrlan0 nud permanent || echo failed");
    ASSERT_EQ(failed, "");
  }
  std::shared_ptr<TunnelNetworkSettings> settings() {
    auto s = sampleSettings();
    s->dnsSettings = DNSSettings{{"192.0.2.53"}, {""}};
    s->ipv4Settings->includedRoutes.push_back({"192.0.2.53", "255.255.255.255"});
    return s;
  }
};

TEST(EnforcementRanges, TheRangesFollowTheRulesAndTheLongestPrefix) {
  auto v4 = [](const char* text, int prefix, bool toss) {
    rtnl::Route route{AF_INET, std::vector<std::uint8_t>(4), prefix, toss};
    inet_pton(AF_INET, text, route.destination.data());
    return route;
  };
  auto v6 = [](const char* text, int prefix, bool toss) {
    rtnl::Route route{AF_INET6, std::vector<std::uint8_t>(16), prefix, toss};
    inet_pton(AF_INET6, text, route.destination.data());
    return route;
  };
  auto texts = [](const std::vector<AddressRange>& ranges) {
    std::vector<std::string> out;
    for (const auto& r : ranges) {
      char a[INET6_ADDRSTRLEN], b[INET6_ADDRSTRLEN];
      inet_ntop(r.family, r.first.data(), a, sizeof a);
      inet_ntop(r.family, r.last.data(), b, sizeof b);
      out.push_back(std::string(a) + "-" + b);
    }
    return out;
  };
  const auto all4 = v4("0.0.0.0", 0, false);
  struct Case {
    std::string name;
    std::vector<rtnl::Route> tunnel, main;
    bool includeAll;
    std::vector<std::string> expected;
  } cases[] = {
      {"default only", {all4}, {}, false, {"0.0.0.0-255.255.255.255"}},
      {"throw routes cut holes, the last address included",
       {all4, v4("198.18.0.0", 15, true), v4("255.255.255.255", 32, true)}, {}, false,
       {"0.0.0.0-198.17.255.255", "198.20.0.0-255.255.255.254"}},
      {"a host route inside a throw range stays in",
       {all4, v4("10.0.0.0", 8, true), v4("10.1.2.3", 32, false)}, {}, false,
       {"0.0.0.0-9.255.255.255", "10.1.2.3-10.1.2.3", "11.0.0.0-255.255.255.255"}},
      {"the local network stays out, but the tunnel's host route in it",
       {all4, v4("192.0.2.53", 32, false)}, {v4("192.0.2.0", 24, true), v4("0.0.0.0", 0, true)}, false,
       {"0.0.0.0-192.0.1.255", "192.0.2.53-192.0.2.53", "192.0.3.0-255.255.255.255"}},
      {"including all networks, the local network goes in too",
       {all4, v4("192.0.2.53", 32, false)}, {v4("192.0.2.0", 24, true)}, true, {"0.0.0.0-255.255.255.255"}},
      {"a narrower local route inside a wider tunnel route stays in (the tunnel's rule comes first)",
       {all4, v4("10.0.0.0", 8, false)}, {v4("10.1.0.0", 16, true)}, false, {"0.0.0.0-255.255.255.255"}},
      {"a local route wider than a throw hole", {all4, v4("10.1.0.0", 16, true)}, {v4("10.0.0.0", 8, true)}, false,
       {"0.0.0.0-9.255.255.255", "11.0.0.0-255.255.255.255"}},
      {"no routes, nothing", {}, {v4("10.0.0.0", 8, true)}, false, {}},
      {"IPv6 default minus the local network, to the last address",
       {v6("::", 0, false)}, {v6("2001:db8:1::", 64, true)}, false,
       {"::-2001:db8:0:ffff:ffff:ffff:ffff:ffff", "2001:db8:1:1::-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(texts(tunnelledRanges(c.tunnel, c.main, c.includeAll)), c.expected);
  }
}

TEST_F(EnforcementTest, NoSocketReachesATunnelledDestinationOutsideTheTunnel) {
  using kvr::testing::Probe;
  using kvr::testing::ProbeKind;
  const std::string lan = "kvrlan0";
  struct Case {
    Probe probe;
    bool leaves;  // seen on the physical link
  } cases[] = {
      {{ProbeKind::udp, AF_INET, "198.51.100.200", 53, lan}, false},  // bound to the device: held
      {{ProbeKind::tcp, AF_INET, "198.51.100.200", 443, lan}, false},
      {{ProbeKind::icmp, AF_INET, "198.51.100.200", 0, lan}, false},
      {{ProbeKind::udp, AF_INET6, "2001:db8:2::9", 53, lan}, false},
      {{ProbeKind::udp, AF_INET6, "2001:db8:2::9", 53, ""}, false},
      {{ProbeKind::udp, AF_INET, "198.51.100.200", 53, lan, kBypassRoutingMark}, true},  // the tunnel's own flows
      {{ProbeKind::udp, AF_INET, "198.51.100.200", 53, lan, 0x4b57}, false},             // the app proxy's marks
      {{ProbeKind::udp, AF_INET, "198.51.100.200", 53, lan, 0x4b58}, false},             //   on a bound socket
      {{ProbeKind::udp, AF_INET, "198.18.0.1", 53, lan}, true},                          // an excluded range
      {{ProbeKind::udp, AF_INET, "198.18.0.1", 53, ""}, true},
      {{ProbeKind::udp, AF_INET, "203.0.113.9", 4500, lan}, true},                       // the gateway
      {{ProbeKind::udp, AF_INET, "192.0.2.7", 53, lan}, true},                           // the local network
      {{ProbeKind::icmp, AF_INET, "192.0.2.7", 0, ""}, true},
      {{ProbeKind::udp, AF_INET, "192.0.2.53", 53, lan, kBypassRoutingMark}, false},     // the tunnel's DNS server,
      {{ProbeKind::tcp, AF_INET, "192.0.2.53", 53, lan, kBypassRoutingMark}, false},     //   whoever asks
      {{ProbeKind::icmp, AF_INET, "192.0.2.53", 0, lan, kBypassRoutingMark}, true},      //   (only DNS is held)
  };
  Wire wire("kvrlan1");
  LinuxTunnelSystem system(nullptr, options(), nullptr, nullptr);
  ASSERT_FALSE(applySync(system, settings()));
  for (const auto& c : cases) {
    SCOPED_TRACE(describe(c.probe));
    wire.drain();
    ASSERT_TRUE(kvr::testing::sendProbe(c.probe));
    EXPECT_EQ(wire.sees(c.probe.family, probeProtocol(c.probe), c.probe.destination,
                        std::chrono::milliseconds(c.leaves ? 2000 : 300)),
              c.leaves);
  }
  // Once the settings are gone, so is the enforcement.
  applySync(system, nullptr);
  EXPECT_EQ(run("nft list tables"), "");
  wire.drain();
  ASSERT_TRUE(kvr::testing::sendProbe({ProbeKind::udp, AF_INET, "198.51.100.200", 53, lan}));
  EXPECT_TRUE(wire.sees(AF_INET, IPPROTO_UDP, "198.51.100.200", std::chrono::milliseconds(2000)));
}

// Back from a recovery (perhaps on another network), the local network's
// routes are read again: a network that appeared meanwhile is let out.
TEST_F(EnforcementTest, ALocalNetworkThatAppearedIsLetOutOnceTheTunnelIsBack) {
  using kvr::testing::ProbeKind;
  Wire wire("kvrlan1");
  LinuxTunnelSystem system(nullptr, options(), nullptr, nullptr);
  ASSERT_FALSE(applySync(system, settings()));
  auto mac = run("ip -o link show kvrlan1 | sed -n 's|.*link/ether \\([0-9a-f:]*\\).*|\\1|p'");
  mac.erase(mac.find_last_not_of("\n") + 1);
  ASSERT_EQ(run("ip addr add 100.64.5.1/24 dev kvrlan0 && ip neigh replace 100.64.5.7 lladdr " + mac +
                " dev kvrlan0 nud permanent || echo failed"),
            "");
  const kvr::testing::Probe probe{ProbeKind::udp, AF_INET, "100.64.5.7", 53};
  wire.drain();
  ASSERT_TRUE(kvr::testing::sendProbe(probe));
  EXPECT_FALSE(wire.sees(AF_INET, IPPROTO_UDP, "100.64.5.7", std::chrono::milliseconds(300)));
  system.setReasserting(true);
  system.setReasserting(false);
  // The refresh runs on the settings queue: the probe goes out once it ran.
  bool seen = false;
  for (int attempt = 0; attempt < 20 && !seen; ++attempt) {
    wire.drain();
    ASSERT_TRUE(kvr::testing::sendProbe(probe));
    seen = wire.sees(AF_INET, IPPROTO_UDP, "100.64.5.7", std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(seen);
}

// A refresh that deleted and re-created the table let a packet through
// while the kernel switched over; the table and its chain stay, and one of
// the same name but another shape is replaced.
TEST_F(EnforcementTest, ARefreshUpdatesTheTableInPlaceAndReplacesAForeignOne) {
  const std::string table = options().enforcementTable;
  auto handles = [&] { return run("nft -a list table inet " + table + " | grep -o 'handle [0-9]*' | head -n 2"); };
  auto blocks = [&] { return run("nft list chain inet " + table + " postrouting").find("@tunnelled4 counter") != std::string::npos; };
  ASSERT_EQ(run("nft 'add table inet " + table + "; add chain inet " + table +
                " postrouting { type filter hook postrouting priority 10; policy accept; }' || echo failed"),
            "");
  LinuxTunnelSystem system(nullptr, options(), nullptr, nullptr);
  ASSERT_FALSE(applySync(system, settings()));
  EXPECT_TRUE(blocks());
  const auto first = handles();
  ASSERT_NE(first, "");
  ASSERT_FALSE(applySync(system, settings()));
  EXPECT_EQ(handles(), first);
  EXPECT_TRUE(blocks());
}

// The system IKEv2 engine's IPv6 block: installed again (a second
// connection, a restart of the engine) it keeps its table and chain, so no
// IPv6 packet slips out in the switch; one of the same name and another
// shape is replaced by one that blocks.
TEST_F(EnforcementTest, TheIPv6BlockIsRefreshedInPlaceAndReplacesAForeignOne) {
  using kvr::testing::ProbeKind;
  const std::string table = "kelvora_system_ike_" + std::to_string(getpid());
  auto handles = [&] { return run("nft -a list table inet " + table + " | grep -o 'handle [0-9]*' | head -n 2"); };
  auto blocks = [&] { return run("nft list chain inet " + table + " postrouting").find("oiftype ether counter") != std::string::npos; };
  ASSERT_EQ(run("nft 'add table inet " + table + "; add chain inet " + table +
                " postrouting { type filter hook postrouting priority 10; policy accept; }' || echo failed"),
            "");
  ASSERT_FALSE(installIPv6Block(table));
  EXPECT_TRUE(blocks());
  const auto first = handles();
  ASSERT_NE(first, "");
  ASSERT_FALSE(installIPv6Block(table));
  EXPECT_EQ(handles(), first);
  EXPECT_TRUE(blocks());
  Wire wire("kvrlan1");
  ASSERT_TRUE(kvr::testing::sendProbe({ProbeKind::udp, AF_INET6, "2001:db8:2::9", 53, "kvrlan0"}));
  EXPECT_FALSE(wire.sees(AF_INET6, IPPROTO_UDP, "2001:db8:2::9", std::chrono::milliseconds(300)));
  ASSERT_TRUE(kvr::testing::sendProbe({ProbeKind::udp, AF_INET, "198.51.100.200", 53, "kvrlan0"}));
  EXPECT_TRUE(wire.sees(AF_INET, IPPROTO_UDP, "198.51.100.200", std::chrono::milliseconds(2000)));
  removeEnforcement(table);
  EXPECT_EQ(run("nft list tables"), "");
}

TEST_F(EnforcementTest, ATableRemovedBySomeoneElseDuringTheSessionComesBackOnTheNextApply) {
  // The session keeps its nft context: what it knows of the ruleset must not
  // outlive a change made by another process.
  const std::string table = options().enforcementTable;
  auto blocks = [&] { return run("nft list chain inet " + table + " postrouting 2>&1").find("@tunnelled4 counter") != std::string::npos; };
  LinuxTunnelSystem system(nullptr, options(), nullptr, nullptr);
  ASSERT_FALSE(applySync(system, settings()));
  ASSERT_TRUE(blocks());
  ASSERT_EQ(run("nft delete table inet " + table + " || echo failed"), "");
  ASSERT_FALSE(blocks());
  ASSERT_FALSE(applySync(system, settings()));
  EXPECT_TRUE(blocks());
  ASSERT_EQ(run("nft 'delete table inet " + table + "; add table inet " + table + "; add chain inet " + table +
                " postrouting { type filter hook output priority 10; policy accept; }' || echo failed"),
            "");
  ASSERT_FALSE(applySync(system, settings()));
  EXPECT_TRUE(blocks());
}

// The enforcement goes in while the device and its routes are set: settings
// that the kernel refuses half-way (an MTU no TUN device takes) still leave
// nothing of it once the session ends, and nothing holds on meanwhile.
TEST_F(EnforcementTest, SettingsRefusedHalfWayLeaveNoTableBehind) {
  const std::string table = options().enforcementTable;
  {
    LinuxTunnelSystem system(nullptr, options(), nullptr, nullptr);
    auto refused = settings();
    refused->mtu = 100000;
    EXPECT_TRUE(applySync(system, refused));
    // The same session can still be set up as asked.
    ASSERT_FALSE(applySync(system, settings()));
    EXPECT_NE(run("nft list chain inet " + table + " postrouting 2>&1").find("@tunnelled4 counter"), std::string::npos);
    system.removeAll();
    EXPECT_NE(run("nft list table inet " + table + " 2>&1 || echo gone").find("gone"), std::string::npos);
  }
  {
    LinuxTunnelSystem system(nullptr, options(), nullptr, nullptr);
    auto refused = settings();
    refused->mtu = 100000;
    EXPECT_TRUE(applySync(system, refused));
  }
  EXPECT_NE(run("nft list table inet " + table + " 2>&1 || echo gone").find("gone"), std::string::npos);
}

TEST_F(EnforcementTest, AKeptContextChangesOnlyTheNamespaceOfItsCaller) {
  const std::string table = "kvrnsprobe" + std::to_string(getpid());
  kvr::platform::Nftables nftables;
  ASSERT_FALSE(nftables.run("add table inet " + table + "\ndelete table inet " + table + "\n"));
  bool there = false, elsewhere = false;
  std::thread([&] {
    if (unshare(CLONE_NEWNET) != 0) return;
    elsewhere = true;
    there = !nftables.run("add table inet " + table + "\n") && !kvr::platform::runNftables("list table inet " + table + "\n");
  }).join();
  if (!elsewhere) GTEST_SKIP() << "a thread cannot have a network namespace of its own here";
  EXPECT_TRUE(there);
  EXPECT_TRUE(kvr::platform::runNftables("list table inet " + table + "\n"));  // not in this namespace
  // The kept context still serves its own namespace.
  EXPECT_FALSE(nftables.run("add table inet " + table + "\n"));
  EXPECT_FALSE(kvr::platform::runNftables("list table inet " + table + "\n"));
  EXPECT_FALSE(nftables.run("delete table inet " + table + "\n"));
}

TEST_F(EnforcementTest, WhereOnlyTheTunnelDeviceLacksIPv6IPv6IsBlockedNotLeaked) {
  struct Restore {
    ~Restore() { run("sysctl -qw net.ipv6.conf.default.disable_ipv6=0"); }
  } restore;
  run("sysctl -qw net.ipv6.conf.default.disable_ipv6=1");
  Wire wire("kvrlan1");
  auto noEnforcement = options();
  noEnforcement.enforcementTable.clear();
  for (const auto& o : {options(), noEnforcement}) {
    SCOPED_TRACE(o.enforcementTable.empty() ? "routes alone" : "routes and enforcement");
    LinuxTunnelSystem system(nullptr, o, nullptr, nullptr);
    ASSERT_FALSE(applySync(system, settings()));
    EXPECT_EQ(run("ip -o -6 addr show dev " + system.interfaceName()), "");
    EXPECT_NE(run("ip -6 route show table 19286").find("unreachable default"), std::string::npos);
    EXPECT_NE(run("ip -6 route get 2001:db8:2::9 2>&1").find("No route to host"), std::string::npos);
    // The local network's IPv6 stays reachable.
    EXPECT_NE(run("ip -6 route get 2001:db8:1::7").find("dev kvrlan0"), std::string::npos);
    wire.drain();
    ASSERT_TRUE(kvr::testing::sendProbe({kvr::testing::ProbeKind::udp, AF_INET6, "2001:db8:2::9"}));
    EXPECT_FALSE(wire.sees(AF_INET6, IPPROTO_UDP, "2001:db8:2::9", std::chrono::milliseconds(300)));
    ASSERT_TRUE(kvr::testing::sendProbe({kvr::testing::ProbeKind::udp, AF_INET6, "2001:db8:1::7"}));
    EXPECT_TRUE(wire.sees(AF_INET6, IPPROTO_UDP, "2001:db8:1::7", std::chrono::milliseconds(2000)));
  }
  EXPECT_EQ(run("ip -6 route show table 19286"), "");
}

// The DNS servers through resolv.conf, with the machine's file restored
// byte for byte at the end.
class ResolvConfTest : public LinuxTunnelTest {
 protected:
  void SetUp() override {
    LinuxTunnelTest::SetUp();
    if (IsSkipped()) return;
    if (!gOwnResolvConf) GTEST_SKIP() << "needs a mount namespace of its own";
    folder = std::filesystem::temp_directory_path() / ("kvr-dns-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    writeText("/etc/resolv.conf", original);
  }
  void TearDown() override { std::filesystem::remove_all(folder); }
  LinuxTunnelOptions dnsOptions() {
    auto o = options();
    // No resolved on this bus: resolv.conf it is.
    o.systemDNS = SystemDNSOptions{"unix:path=" + (folder / "no-bus").string(), "/etc/resolv.conf", (folder / "state" / "backup").string()};
    return o;
  }
  std::shared_ptr<TunnelNetworkSettings> withDNS(std::vector<std::string> servers) {
    auto settings = sampleSettings();
    settings->dnsSettings = DNSSettings{std::move(servers), {""}};
    return settings;
  }
  const std::string original = "# the machine's own\nnameserver 192.0.2.53\nsearch example.test\noptions edns0\n";
  std::filesystem::path folder;
};

TEST_F(ResolvConfTest, ServersReplaceTheFileWhileTheTunnelRunsAndTheFileReturnsExactly) {
  {
    LinuxTunnelSystem system(nullptr, dnsOptions(), nullptr, nullptr);
    ASSERT_FALSE(applySync(system, withDNS({"10.77.0.53", "10.77.0.53", "10.77.0.54"})));
    EXPECT_EQ(readText("/etc/resolv.conf"), std::string(kResolvConfHeader) + "nameserver 10.77.0.53\nnameserver 10.77.0.54\n");
    // Applied again with other servers: the backup still holds the machine's file.
    ASSERT_FALSE(applySync(system, withDNS({"10.77.0.55"})));
    EXPECT_EQ(readText("/etc/resolv.conf"), std::string(kResolvConfHeader) + "nameserver 10.77.0.55\n");
    EXPECT_TRUE(std::filesystem::exists(folder / "state" / "backup"));
  }
  EXPECT_EQ(readText("/etc/resolv.conf"), original);
  EXPECT_FALSE(std::filesystem::exists(folder / "state" / "backup"));
}

// Under the service's unit, resolv.conf is writable only as the file bound
// when the service started: a program that renames a new file over it
// (charon's resolve plugin does) leaves the service looking at the new file
// through its read-only /etc. The next tunnel still sets its servers there,
// and its stop puts back that program's file. The machine is a folder of
// the test's, seen by the test's main thread; the unit's restrictions are
// read from its file and entered by the thread that plays the service.
TEST_F(ResolvConfTest, UnderTheUnitAFileRenamedOverResolvConfIsStillWrittenAndPutBack) {
  std::string why;
  auto unit = kvr::testing::readUnitRestrictions(KVR_SERVICE_UNIT, &why);
  ASSERT_TRUE(unit) << why;
  const std::filesystem::path machine = "/run/kvr-dns-unit-" + std::to_string(getpid());
  struct Remove {
    std::filesystem::path path;
    ~Remove() { std::filesystem::remove_all(path); }
  } remove{machine};
  std::filesystem::create_directories(machine / "etc");
  std::filesystem::create_directories(machine / "state");
  const auto resolvConf = machine / "etc" / "resolv.conf";
  writeText(resolvConf, original);
  bool bound = false;
  for (auto& writable : unit->readWritePaths) {
    bound = bound || writable.path == "/etc/resolv.conf";
    writable.path = machine.string() + writable.path;
  }
  ASSERT_TRUE(bound) << "the unit no longer makes resolv.conf writable";
  unit->readWritePaths.push_back({(machine / "state").string(), false});  // the unit's state folder
  const SystemDNSOptions options{"unix:path=" + (folder / "no-bus").string(), resolvConf.string(),
                                 (machine / "state" / "backup").string(), "/proc/" + std::to_string(getpid()) + "/root"};
  const std::string ours = std::string(kResolvConfHeader) + "nameserver 10.77.0.54\n";
  const std::string theirs = "# written by another program\nnameserver 192.0.2.99\n";

  std::promise<void> firstDone, renamed, secondApplied, checked;
  std::string entered;
  std::error_code first, second;
  int readOnly = 0;
  std::thread service([&] {
    entered = kvr::testing::enterUnitRestrictions(*unit);
    if (entered.empty()) {
      SystemDNS dns(options);
      first = dns.apply(1, DNSSettings{{"10.77.0.53"}, {""}});
      dns.revert();
    }
    firstDone.set_value();
    renamed.get_future().wait();
    if (entered.empty()) {
      int fd = ::open(resolvConf.c_str(), O_WRONLY | O_CLOEXEC);
      readOnly = fd < 0 ? errno : 0;
      if (fd >= 0) ::close(fd);
      SystemDNS dns(options);
      second = dns.apply(1, DNSSettings{{"10.77.0.54"}, {""}});
      secondApplied.set_value();
      checked.get_future().wait();
      dns.revert();
    } else {
      secondApplied.set_value();
    }
  });
  firstDone.get_future().wait();
  EXPECT_FALSE(first) << first.message();
  EXPECT_EQ(readText(resolvConf), original);
  writeText(machine / "etc" / "resolv.conf.new", theirs);
  std::filesystem::rename(machine / "etc" / "resolv.conf.new", resolvConf);
  renamed.set_value();
  secondApplied.get_future().wait();
  EXPECT_EQ(readOnly, EROFS) << "the service's view of the renamed file should be read only";
  EXPECT_FALSE(second) << second.message();
  EXPECT_EQ(readText(resolvConf), ours);
  checked.set_value();
  service.join();
  ASSERT_EQ(entered, "");
  EXPECT_EQ(readText(resolvConf), theirs);
  EXPECT_FALSE(std::filesystem::exists(machine / "state" / "backup"));
}

TEST_F(ResolvConfTest, AFileRewrittenBySomeoneElseDuringTheSessionStays) {
  {
    LinuxTunnelSystem system(nullptr, dnsOptions(), nullptr, nullptr);
    ASSERT_FALSE(applySync(system, withDNS({"10.77.0.53"})));
    writeText("/etc/resolv.conf", "nameserver 192.0.2.99\n");
  }
  EXPECT_EQ(readText("/etc/resolv.conf"), "nameserver 192.0.2.99\n");
  EXPECT_FALSE(std::filesystem::exists(folder / "state" / "backup"));
}

TEST_F(ResolvConfTest, AServerThatIsNoAddressIsRefusedAndNothingIsWritten) {
  LinuxTunnelSystem system(nullptr, dnsOptions(), nullptr, nullptr);
  EXPECT_EQ(applySync(system, withDNS({"10.77.0.53\nnameserver 192.0.2.66"})), std::errc::invalid_argument);
  EXPECT_EQ(readText("/etc/resolv.conf"), original);
}

// The backup is made while the tunnel negotiates, before any settings; a
// tunnel whose settings never carry servers drops it again.
TEST_F(ResolvConfTest, TheBackupIsMadeAheadAndDroppedWhenNoServersCome) {
  const auto backup = folder / "state" / "backup";
  {
    LinuxTunnelSystem system(nullptr, dnsOptions(), nullptr, nullptr);
    for (int i = 0; i < 500 && !std::filesystem::exists(backup); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(readText(backup), "kelvora-resolv.conf-backup present\n" + original);
    ASSERT_FALSE(applySync(system, sampleSettings()));
    EXPECT_EQ(readText("/etc/resolv.conf"), original);
  }
  EXPECT_EQ(readText("/etc/resolv.conf"), original);
  EXPECT_FALSE(std::filesystem::exists(backup));
}

// A crash at any step of a tunnel's DNS (the backup made ahead, the servers
// applied twice, the machine's file put back) leaves that file in place or
// in the backup, and the clean-up at the next start brings it back. Each
// step is a system call of a child, killed while it waits at step k; the
// whole run shows that the backup is on disk (file synced, renamed, folder
// synced) before resolv.conf first changes, and that resolv.conf is on disk
// again before the backup goes.
TEST_F(ResolvConfTest, ACrashAtAnyStepLeavesTheMachineFileRestorable) {
  const SystemDNSOptions options = *dnsOptions().systemDNS;
  const std::string state = (folder / "state").string(), backup = options.backupPath, fresh = backup + ".new";
  auto session = [&] {
    SystemDNS dns(options);
    dns.prepare();
    (void)dns.apply(1, DNSSettings{{"10.77.0.53"}, {""}});
    (void)dns.apply(1, DNSSettings{{"10.77.0.54"}, {""}});
    dns.revert();
  };
  auto reset = [&] {
    writeText("/etc/resolv.conf", original);
    std::filesystem::remove_all(state);
  };

  reset();
  auto whole = kvr::testing::runFileSteps(session);
  if (!whole) GTEST_SKIP() << "no seccomp notification here";
  ASSERT_TRUE(whole->finished);
  EXPECT_EQ(readText("/etc/resolv.conf"), original);
  EXPECT_FALSE(std::filesystem::exists(backup));
  const auto& steps = whole->steps;
  auto at = [&](const kvr::testing::FileStep& step, std::size_t from = 0) {
    auto found = std::find(steps.begin() + static_cast<std::ptrdiff_t>(std::min(from, steps.size())), steps.end(), step);
    return static_cast<std::size_t>(found - steps.begin());
  };
  auto firstOn = [&](const std::string& path) {
    return static_cast<std::size_t>(
        std::find_if(steps.begin(), steps.end(), [&](const auto& step) { return step.path == path; }) - steps.begin());
  };
  std::string trace;
  for (const auto& step : steps) trace += step.call + " " + step.path + "\n";
  const std::size_t synced = at({"fsync", fresh}), renamed = at({"rename", fresh + " -> " + backup}),
                    folderSynced = at({"fsync", state}), changed = firstOn("/etc/resolv.conf");
  ASSERT_LT(changed, steps.size()) << trace;
  EXPECT_LT(synced, renamed) << trace;
  EXPECT_LT(renamed, folderSynced) << trace;
  EXPECT_LT(folderSynced, changed) << trace;
  const std::size_t restored = at({"fsync", "/etc/resolv.conf"}), dropped = at({"unlink", backup});
  EXPECT_LT(restored, dropped) << trace;
  EXPECT_LT(dropped, steps.size()) << trace;

  for (std::size_t k = 0; k < steps.size(); ++k) {
    reset();
    auto run = kvr::testing::runFileSteps(session, k);
    ASSERT_TRUE(run && run->killed) << k;
    restoreResolvConf(options);  // what the next start of the service does
    EXPECT_EQ(readText("/etc/resolv.conf"), original) << "killed before " << steps[k].call << " " << steps[k].path;
    EXPECT_FALSE(std::filesystem::exists(backup)) << "killed before " << steps[k].call << " " << steps[k].path;
  }
}

TEST_F(ResolvConfTest, LeftoversOfAKilledServiceAreRemoved) {
  auto crashed = dnsOptions();
  crashed.interfaceName = "kvrk%d";
  // A service that applied a China session and was killed: its device goes
  // with it, but rules, routes and resolv.conf stay.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    LinuxTunnelSystem system(nullptr, crashed, nullptr, nullptr);
    auto settings = withDNS({"10.77.0.53"});
    char done = applySync(system, settings) ? '0' : '1';
    (void)!write(ready[1], &done, 1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char done = 0;
  EXPECT_EQ(read(ready[0], &done, 1), 1);
  close(ready[0]);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  ASSERT_EQ(done, '1');
  ASSERT_NE(run("ip -4 route show table 19286").find("throw 198.18.0.0/15"), std::string::npos);
  ASSERT_NE(run("ip -4 rule show").find("lookup 19286"), std::string::npos);
  ASSERT_NE(readText("/etc/resolv.conf"), original);
  // A device of an earlier kind (persistent) and what is not the service's.
  run("ip tuntap add dev kvrk7 mode tun; ip tuntap add dev kvrkeep mode tun; ip link add kvrk8 type veth peer name kvrk9; "
      "ip rule add priority 19287 table 19287; ip -6 rule add priority 19284 table main suppress_prefixlength 0; "
      "ip route add throw 198.18.0.0/15 table 19287");
  ASSERT_NE(run("ip -o link show dev kvrk7"), "");

  removeTunnelLeftovers(crashed);

  EXPECT_EQ(run("ip -4 route show table 19286"), "");
  EXPECT_EQ(run("ip -6 route show table 19286"), "");
  for (const char* family : {"-4", "-6"}) {
    auto rules = run(std::string("ip ") + family + " rule show");
    EXPECT_EQ(rules.find("lookup 19286"), std::string::npos) << rules;
    EXPECT_EQ(rules.find("19285:"), std::string::npos) << rules;
  }
  EXPECT_EQ(run("ip -o link show dev kvrk7 2>/dev/null"), "");
  EXPECT_EQ(readText("/etc/resolv.conf"), original);
  EXPECT_FALSE(std::filesystem::exists(folder / "state" / "backup"));
  // Not the service's: kept.
  EXPECT_NE(run("ip -o link show dev kvrkeep"), "");
  EXPECT_NE(run("ip -o link show dev kvrk8"), "");  // a veth, not a TUN device
  EXPECT_NE(run("ip -4 rule show").find("19287:"), std::string::npos);
  EXPECT_NE(run("ip -6 rule show").find("19284:"), std::string::npos);
  EXPECT_NE(run("ip -4 route show table 19287"), "");
  run("ip link del kvrkeep; ip link del kvrk8; ip rule del priority 19287; ip -6 rule del priority 19284; ip route flush table 19287");
}

TEST_F(LinuxTunnelTest, RefusesMalformedSettings) {
  LinuxTunnelSystem system(nullptr, options(), nullptr, nullptr);
  auto settings = sampleSettings();
  settings->ipv4Settings->includedRoutes.push_back({"10.0.0.0", "255.0.255.0"});
  EXPECT_EQ(applySync(system, settings), std::errc::invalid_argument);
}

TEST_F(LinuxTunnelTest, PacketsFlowBothWaysAndMarkedTrafficNeverEntersTheDevice) {
  LinuxTunnelSystem system(nullptr, options(), nullptr, nullptr);
  ASSERT_FALSE(applySync(system, sampleSettings()));
  // An unmarked datagram follows the default route into the device. The
  // kernel's own IPv6 packets (router solicitations, MLD) may come first.
  int plain = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(5353);
  inet_pton(AF_INET, "198.51.100.200", &to.sin_addr);
  ASSERT_EQ(::sendto(plain, "probe", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 5);
  std::vector<std::uint8_t> packet;
  for (int batch = 0; batch < 20 && packet.empty(); ++batch) {
    std::promise<std::pair<std::vector<std::vector<std::uint8_t>>, std::vector<int>>> read;
    system.packetFlow().readPackets([&](auto packets, auto protocols) { read.set_value({std::move(packets), std::move(protocols)}); });
    auto future = read.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto [packets, protocols] = future.get();
    ASSERT_EQ(packets.size(), protocols.size());
    for (std::size_t i = 0; i < packets.size(); ++i) {
      EXPECT_EQ(protocols[i], (packets[i][0] >> 4) == 6 ? kProtocolIPv6 : kProtocolIPv4);
      if (protocols[i] == kProtocolIPv4) packet = packets[i];
    }
  }
  ASSERT_EQ(packet.size(), 20u + 8u + 5u);
  EXPECT_EQ(packet[9], 17);  // UDP
  EXPECT_EQ(std::string(packet.end() - 5, packet.end()), "probe");

  // The reverse packet, written into the flow, reaches the socket.
  sockaddr_in local{};
  socklen_t length = sizeof local;
  getsockname(plain, reinterpret_cast<sockaddr*>(&local), &length);
  std::vector<std::uint8_t> reply(packet);
  std::swap_ranges(reply.begin() + 12, reply.begin() + 16, reply.begin() + 16);  // addresses
  std::swap_ranges(reply.begin() + 20, reply.begin() + 22, reply.begin() + 22);  // ports
  reply[26] = reply[27] = 0;                                                     // no UDP checksum
  system.packetFlow().writePackets({reply}, {kProtocolIPv4});
  timeval timeout{10, 0};
  setsockopt(plain, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  char buffer[64];
  EXPECT_EQ(::recv(plain, buffer, sizeof buffer, 0), 5);
  ::close(plain);

  // A datagram with the bypass mark skips the tunnel's table: with no other
  // route here it has nowhere to go.
  int marked = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  std::uint32_t mark = kBypassRoutingMark;
  ASSERT_EQ(setsockopt(marked, SOL_SOCKET, SO_MARK, &mark, sizeof mark), 0);
  EXPECT_EQ(::sendto(marked, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), -1);
  EXPECT_EQ(errno, ENETUNREACH);
  ::close(marked);
}

// Batch reads hand each packet over in a slot with room for ESP around it;
// a batch kept by its consumer keeps its slots: later reads use others.
TEST_F(LinuxTunnelTest, BatchReadsHandPacketsInSlotsWithRoomAroundThem) {
  LinuxTunnelSystem system(nullptr, options(), nullptr, nullptr);
  ASSERT_FALSE(applySync(system, sampleSettings()));
  int plain = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(5353);
  inet_pton(AF_INET, "198.51.100.200", &to.sin_addr);
  // The batch and the position in it of the UDP datagram with this text.
  auto readUntil = [&](const std::string& text) -> std::pair<std::shared_ptr<PacketBatch>, std::size_t> {
    for (int round = 0; round < 20; ++round) {
      EXPECT_EQ(::sendto(plain, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to), static_cast<ssize_t>(text.size()));
      auto read = std::make_shared<std::promise<PacketBatch>>();
      system.packetFlow().readPacketBatch([read](PacketBatch batch) { read->set_value(std::move(batch)); });
      auto future = read->get_future();
      if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) break;
      auto batch = std::make_shared<PacketBatch>(future.get());
      for (std::size_t i = 0; i < batch->size(); ++i) {
        const auto& packet = (*batch)[i];
        EXPECT_EQ(packet.protocol, (packet.data[0] >> 4) == 6 ? kProtocolIPv6 : kProtocolIPv4);
        if (packet.protocol == kProtocolIPv4 && packet.size == 28 + text.size() &&
            std::equal(text.begin(), text.end(), packet.data + 28))
          return {batch, i};
      }
    }
    return {nullptr, 0};
  };
  auto [first, at] = readUntil("first");
  ASSERT_TRUE(first);
  const auto kept = (*first)[at];
  EXPECT_GE(kept.headroom, 32u);
  EXPECT_GE(kept.tailroom, 64u);
  EXPECT_TRUE(first->inPool(kept.data - kept.headroom));
  auto [second, where] = readUntil("second");
  ASSERT_TRUE(second);
  EXPECT_NE((*second)[where].data, kept.data);
  // Writing the whole room of the later packet leaves the kept one alone.
  const auto& later = (*second)[where];
  std::memset(later.data - later.headroom, 0, later.headroom + later.size + later.tailroom);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(kept.data) + 28, 5), "first");
  ::close(plain);
}

// A consumer that handles each batch on the reader's own thread and asks
// for the next one from there (as the tunnel's outbound path does) gets
// every packet, also those that arrived while it ran and those that come
// after the device had gone empty.
TEST_F(LinuxTunnelTest, AConsumerOnTheReadersThreadGetsWhatArrivedWhileItRan) {
  LinuxTunnelSystem system(nullptr, options(), nullptr, nullptr);
  ASSERT_FALSE(applySync(system, sampleSettings()));
  int plain = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(5353);
  inet_pton(AF_INET, "198.51.100.200", &to.sin_addr);
  auto send = [&](const std::string& text) {
    ASSERT_EQ(::sendto(plain, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to), static_cast<ssize_t>(text.size()));
  };
  struct Seen {
    std::mutex lock;
    std::condition_variable changed;
    std::set<std::string> texts;
    int batches = 0;
  };
  auto seen = std::make_shared<Seen>();
  auto& flow = system.packetFlow();
  std::promise<void> began;
  std::function<void(PacketBatch)> consume = [&, seen](PacketBatch batch) {
    const std::thread::id reader = std::this_thread::get_id();
    int batches;
    {
      std::lock_guard lock(seen->lock);
      for (std::size_t i = 0; i < batch.size(); ++i) {
        const auto& packet = batch[i];
        if (packet.protocol == kProtocolIPv4 && packet.size > 28) seen->texts.emplace(reinterpret_cast<const char*>(packet.data) + 28, packet.size - 28);
      }
      batches = ++seen->batches;
      seen->changed.notify_all();
    }
    if (batches == 1) {
      began.set_value();
      // The test sends more meanwhile; this thread reads none of it yet.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_EQ(std::this_thread::get_id(), reader);
    flow.readPacketBatch(consume);
  };
  auto waitFor = [&](const std::string& text) {
    std::unique_lock lock(seen->lock);
    return seen->changed.wait_for(lock, std::chrono::seconds(10), [&] { return seen->texts.count(text) != 0; });
  };
  flow.readPacketBatch(consume);
  send("one");
  ASSERT_EQ(began.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  for (const char* text : {"two", "three", "four"}) send(text);
  for (const char* text : {"one", "two", "three", "four"}) EXPECT_TRUE(waitFor(text)) << text;
  // The device is empty again: what comes later still arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  send("five");
  EXPECT_TRUE(waitFor("five"));
  system.removeAll();  // stops the reader before consume goes
  ::close(plain);
}

TEST_F(LinuxTunnelTest, AReadCompletionThatThrowsCostsOnlyItsBatch) {
  LinuxTunnelSystem system(nullptr, options(), nullptr, nullptr);
  ASSERT_FALSE(applySync(system, sampleSettings()));
  int plain = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(5353);
  inet_pton(AF_INET, "198.51.100.200", &to.sin_addr);
  auto thrown = std::make_shared<std::promise<void>>();
  system.packetFlow().readPackets([thrown](auto, auto) {
    thrown->set_value();
    throw std::runtime_error("consumer failed");
  });
  ASSERT_EQ(::sendto(plain, "first", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 5);
  ASSERT_EQ(thrown->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The reader goes on: a later datagram reaches the next read.
  bool found = false;
  for (int batch = 0; batch < 20 && !found; ++batch) {
    ASSERT_EQ(::sendto(plain, "again", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 5);
    auto read = std::make_shared<std::promise<std::vector<std::vector<std::uint8_t>>>>();
    system.packetFlow().readPackets([read](auto packets, auto) { read->set_value(std::move(packets)); });
    auto future = read->get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    for (const auto& packet : future.get()) {
      found |= packet.size() == 33 && std::string(packet.end() - 5, packet.end()) == "again";
    }
  }
  EXPECT_TRUE(found);
  ::close(plain);
}

// Sums and checks of the relayed packets, written apart from the flow's own.
std::uint32_t sum16(const std::uint8_t* p, std::size_t n, std::uint32_t sum = 0) {
  for (std::size_t i = 0; i < n; ++i) sum += (i % 2 == 0) ? p[i] << 8 : p[i];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return sum;
}

// Relays the TCP segments read from the flow back into it with their
// addresses turned: a connection from the tunnel's address to `far` arrives
// at the tunnel's address from `near`, and the answers to `near` return
// from `far`. Both ends are the kernel's TCP; every segment is read from the
// flow and written back in the batch it came in, where consecutive segments
// of one flow go to the kernel as one super-segment.
class Relay {
 public:
  Relay(int family, const std::string& local, const std::string& far, const std::string& near) : family_(family) {
    const std::size_t size = family == AF_INET ? 4 : 16;
    for (auto [text, bytes] : {std::pair{&local, &local_}, {&far, &far_}, {&near, &near_}}) {
      bytes->resize(size);
      inet_pton(family, text->c_str(), bytes->data());
    }
  }

  // Turns a packet read from the flow; false: not one of the connection's.
  bool turn(std::vector<std::uint8_t>& p) {
    const bool v4 = family_ == AF_INET;
    if (p.empty() || (p[0] >> 4) != (v4 ? 4 : 6)) return false;
    const std::size_t ip = v4 ? (p[0] & 0x0f) * 4u : 40, addresses = v4 ? 12 : 8, size = local_.size();
    if (p.size() < ip + 20 || p[v4 ? 9 : 6] != IPPROTO_TCP) return false;
    std::uint8_t* source = &p[addresses];
    std::uint8_t* destination = source + size;
    if (std::memcmp(source, local_.data(), size) != 0) return false;
    ++packets_;
    // As the kernel sends it without offloads: no larger than the MTU, its
    // lengths and checksums right.
    const std::size_t tcp = p.size() - ip;
    bool valid = p.size() <= 1280 && sum16(&p[ip], tcp, sum16(&p[addresses], 2 * size, IPPROTO_TCP + static_cast<std::uint32_t>(tcp))) == 0xffff;
    valid = valid && (v4 ? ((p[2] << 8 | p[3]) == static_cast<int>(p.size()) && sum16(p.data(), ip) == 0xffff)
                         : (p[4] << 8 | p[5]) == static_cast<int>(tcp));
    if (!valid) ++invalid_;
    if (std::memcmp(destination, far_.data(), size) == 0) {
      std::memcpy(source, near_.data(), size);
    } else if (std::memcmp(destination, near_.data(), size) == 0) {
      std::memcpy(source, far_.data(), size);
    } else {
      return false;
    }
    std::memcpy(destination, local_.data(), size);
    if (v4) {
      p[10] = p[11] = 0;
      const auto check = ~sum16(p.data(), ip);
      p[10] = static_cast<std::uint8_t>(check >> 8);
      p[11] = static_cast<std::uint8_t>(check);
    }
    p[ip + 16] = p[ip + 17] = 0;
    const auto check = ~sum16(&p[ip], tcp, sum16(&p[addresses], 2 * size, IPPROTO_TCP + static_cast<std::uint32_t>(tcp)));
    p[ip + 16] = static_cast<std::uint8_t>(check >> 8);
    p[ip + 17] = static_cast<std::uint8_t>(check);
    return true;
  }

  std::size_t packets() const { return packets_; }
  std::size_t invalid() const { return invalid_; }

 private:
  int family_;
  std::vector<std::uint8_t> local_, far_, near_;
  std::size_t packets_ = 0, invalid_ = 0;
};

std::vector<std::uint8_t> randomBytes(std::size_t size, unsigned seed) {
  std::minstd_rand random(seed);
  std::vector<std::uint8_t> bytes(size);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random() >> 8);
  return bytes;
}

// Receives until the end of the stream (or an error or the timeout).
std::vector<std::uint8_t> receiveAll(int fd) {
  std::vector<std::uint8_t> received, buffer(1 << 16);
  for (;;) {
    ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (got <= 0) return received;
    received.insert(received.end(), buffer.begin(), buffer.begin() + got);
  }
}

bool sendAll(int fd, const std::vector<std::uint8_t>& bytes) {
  for (std::size_t sent = 0; sent < bytes.size();) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// What of the device's offloads a kernel refuses, played by a seccomp filter
// on the thread that creates the tunnel system (and so on its settings
// thread, which opens the device): USO as before 6.2, every offload, or
// TUNSETOFFLOAD altogether.
enum class Refuse { nothing, uso, offloads, everything };

// A seccomp program for this machine's architecture: calls made for
// another architecture pass, and `rules` follow with the system call's
// number loaded. Empty where the architecture is not known here.
std::vector<sock_filter> callFilter(std::initializer_list<sock_filter> rules) {
#if defined(__x86_64__)
  constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
  return {};
#endif
  std::vector<sock_filter> program = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  program.insert(program.end(), rules.begin(), rules.end());
  return program;
}

// Installs program on the calling thread; false where it cannot.
bool installFilter(std::vector<sock_filter> program) {
  if (program.empty()) return false;
  sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

// Creates a tunnel system whose device sees the kernel refuse `refuse`;
// nothing where the filter cannot be installed.
std::unique_ptr<LinuxTunnelSystem> systemRefusing(Refuse refuse, const LinuxTunnelOptions& options) {
  if (refuse == Refuse::nothing) return std::make_unique<LinuxTunnelSystem>(nullptr, options, nullptr, nullptr);
  const std::uint32_t mask = refuse == Refuse::uso ? 0x60 : 0xffffffff;  // TUN_F_USO4 | TUN_F_USO6
  std::vector<sock_filter> program = callFilter({
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_ioctl, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, TUNSETOFFLOAD, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  });
  if (program.empty()) return nullptr;
  if (refuse != Refuse::everything) {
    program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])));
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, mask, 1, 0));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL));
  std::unique_ptr<LinuxTunnelSystem> system;
  std::thread([&] {
    if (!installFilter(program)) return;
    system = std::make_unique<LinuxTunnelSystem>(nullptr, options, nullptr, nullptr);
  }).join();
  return system;
}

// Makes the kernel refuse, on the calling thread, every write of a
// super-packet (a writev of more than the virtio header and one packet) with
// EINVAL, as a kernel without that kind of segmentation does; false where
// the filter cannot be installed.
bool refuseSuperWrites() {
  return installFilter(callFilter({
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_writev, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
      BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, 2, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  }));
}

// Makes io_uring unavailable to the calling thread (io_uring_setup fails
// with ENOSYS, as on a kernel without it); false when it cannot.
bool refuseRing() {
  return installFilter(callFilter({
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_setup, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  }));
}

enum class Ring { on, off, refused };

// The same bytes cross with the device's offloads on (super-segments read
// and split here, checksums completed here), with only the virtio header
// (the read offloads turned off, or refused by the kernel), and without it
// (off, or the kernel refusing TUNSETOFFLOAD), and where the kernel refuses
// the super-segments written; every packet read is a valid one of at most
// the MTU.
TEST_F(LinuxTunnelTest, TCPStreamsCrossTheFlowIntactWithAndWithoutOffloads) {
  struct Case {
    bool offloads;
    bool readOffloads;
    Refuse refuse;
    int family;
    const char* local;
    const char* far;
    const char* near;
    bool superWritesRefused = false;
    bool views = false;  // written with writePacketViews
    Ring ring = Ring::on;  // single packets several at a time (io_uring)
  };
  const Case cases[] = {
      {true, true, Refuse::nothing, AF_INET, "10.77.0.2", "198.51.100.1", "198.51.100.2"},
      {true, true, Refuse::nothing, AF_INET, "10.77.0.2", "198.51.100.1", "198.51.100.2", false, true},
      {true, true, Refuse::nothing, AF_INET, "10.77.0.2", "198.51.100.1", "198.51.100.2", true, true},
      {false, false, Refuse::nothing, AF_INET, "10.77.0.2", "198.51.100.1", "198.51.100.2", false, true},
      {false, false, Refuse::nothing, AF_INET, "10.77.0.2", "198.51.100.1", "198.51.100.2", false, false, Ring::off},
      {false, false, Refuse::nothing, AF_INET, "10.77.0.2", "198.51.100.1", "198.51.100.2", false, false, Ring::refused},
      {true, true, Refuse::nothing, AF_INET, "10.77.0.2", "198.51.100.1", "198.51.100.2", false, false, Ring::refused},
      {true, true, Refuse::nothing, AF_INET6, "fd00:6b76:7200::1", "2001:db8::1", "2001:db8::2"},
      {true, false, Refuse::nothing, AF_INET, "10.77.0.2", "198.51.100.1", "198.51.100.2"},
      {true, false, Refuse::nothing, AF_INET6, "fd00:6b76:7200::1", "2001:db8::1", "2001:db8::2"},
      {false, false, Refuse::nothing, AF_INET, "10.77.0.2", "198.51.100.1", "198.51.100.2"},
      {false, false, Refuse::nothing, AF_INET6, "fd00:6b76:7200::1", "2001:db8::1", "2001:db8::2"},
      {true, true, Refuse::uso, AF_INET, "10.77.0.2", "198.51.100.1", "198.51.100.2"},
      {true, true, Refuse::offloads, AF_INET, "10.77.0.2", "198.51.100.1", "198.51.100.2"},
      {true, true, Refuse::everything, AF_INET, "10.77.0.2", "198.51.100.1", "198.51.100.2"},
      {true, true, Refuse::nothing, AF_INET, "10.77.0.2", "198.51.100.1", "198.51.100.2", true},
  };
  constexpr std::size_t kSize = 3 << 20;
  const auto up = randomBytes(kSize, 1), down = randomBytes(kSize, 2);
  for (const auto& c : cases) {
    static const char* const kRefused[] = {"", ", USO refused", ", offloads refused", ", TUNSETOFFLOAD refused"};
    SCOPED_TRACE(std::string(c.offloads ? (c.readOffloads ? "offloads, " : "write offloads only, ") : "no offloads, ") + c.far +
                 kRefused[static_cast<int>(c.refuse)] + (c.superWritesRefused ? ", super-segment writes refused" : "") +
                 (c.views ? ", views written" : "") + (c.ring == Ring::off ? ", ring off" : c.ring == Ring::refused ? ", ring refused" : ""));
    auto o = options();
    o.offloads = c.offloads;
    o.readOffloads = c.readOffloads;
    o.ringWrites = c.ring != Ring::off;
    // What the device ends up with.
    const bool header = c.offloads && c.refuse != Refuse::everything;
    const bool segmented = header && c.readOffloads && c.refuse != Refuse::offloads;
    auto held = systemRefusing(c.refuse, o);
    ASSERT_TRUE(held) << "no seccomp filter";
    auto& system = *held;
    ASSERT_FALSE(applySync(system, sampleSettings()));
    auto& flow = static_cast<TunPacketFlow&>(system.packetFlow());
    const bool v4 = c.family == AF_INET;
    auto address = [&](const char* text, std::uint16_t port) {
      sockaddr_storage storage{};
      if (v4) {
        auto* a = reinterpret_cast<sockaddr_in*>(&storage);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        inet_pton(AF_INET, text, &a->sin_addr);
      } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        inet_pton(AF_INET6, text, &a->sin6_addr);
      }
      return storage;
    };
    const socklen_t length = v4 ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    const timeval timeout{20, 0};
    int listener = ::socket(c.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    auto bound = address(c.local, 7001);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&bound), length), 0) << strerror(errno);
    ASSERT_EQ(::listen(listener, 1), 0);
    setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    // The far end: takes the upload, then sends the download and closes.
    auto server = std::async(std::launch::async, [&] {
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return std::vector<std::uint8_t>();
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
      auto received = receiveAll(fd);
      sendAll(fd, down);
      ::close(fd);
      return received;
    });
    auto client = std::async(std::launch::async, [&] {
      int fd = ::socket(c.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
      auto to = address(c.far, 7001);
      std::vector<std::uint8_t> received;
      if (::connect(fd, reinterpret_cast<sockaddr*>(&to), length) == 0 && sendAll(fd, up) && ::shutdown(fd, SHUT_WR) == 0)
        received = receiveAll(fd);
      ::close(fd);
      return received;
    });
    Relay relay(c.family, c.local, c.far, c.near);
    using Batch = std::pair<std::vector<std::vector<std::uint8_t>>, std::vector<int>>;
    std::shared_ptr<std::promise<Batch>> read;
    std::future<Batch> batch;
    // The relay writes on a thread of its own, where the kernel may be made
    // to refuse super-segments.
    bool filtered = true;
    std::thread([&] {
      if (c.superWritesRefused && !(filtered = refuseSuperWrites())) return;
      if (c.ring == Ring::refused && !(filtered = refuseRing())) return;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (std::chrono::steady_clock::now() < deadline && client.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        if (!read) {
          read = std::make_shared<std::promise<Batch>>();
          batch = read->get_future();
          flow.readPackets([read](auto packets, auto protocols) { read->set_value({std::move(packets), std::move(protocols)}); });
        }
        if (batch.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) continue;
        read.reset();
        auto [packets, protocols] = batch.get();
        std::vector<std::vector<std::uint8_t>> back;
        for (auto& packet : packets)
          if (relay.turn(packet)) back.push_back(std::move(packet));
        if (c.views) {
          const std::vector<std::span<const std::uint8_t>> views(back.begin(), back.end());
          flow.writePacketViews(views);
        } else {
          flow.writePackets(back, std::vector<int>(back.size(), v4 ? kProtocolIPv4 : kProtocolIPv6));
        }
      }
    }).join();
    EXPECT_TRUE(filtered) << "no seccomp filter";
    ::shutdown(listener, SHUT_RDWR);
    const auto uploaded = server.get();
    const auto downloaded = client.get();
    ::close(listener);
    EXPECT_TRUE(uploaded == up) << uploaded.size();
    EXPECT_TRUE(downloaded == down) << downloaded.size();
    EXPECT_GT(relay.packets(), 2 * kSize / 1280);
    EXPECT_EQ(relay.invalid(), 0u);
    // TCP over IPv4 was written as super-segments, and read as such with
    // the device's offloads; IPv6 never is.
    const auto counts = flow.counts();
    EXPECT_EQ(flow.segmentation().tcp, segmented);
    if (c.refuse == Refuse::uso) {
      EXPECT_FALSE(flow.segmentation().udp);
    }
    EXPECT_EQ(counts.superSegmentsWritten > 0, header && v4 && !c.superWritesRefused);
    EXPECT_EQ(flow.writeCoalescing().tcp, header && !c.superWritesRefused);
    EXPECT_EQ(counts.writes < counts.packetsWritten, header && v4 && !c.superWritesRefused);
    EXPECT_EQ(counts.superSegmentsRead > 0, segmented && v4);
    EXPECT_GE(counts.packetsRead, relay.packets());
    // Single packets went several at a time through the ring, each counted
    // as a write of its own; none where it was off or refused.
    EXPECT_LE(counts.ringWrites, counts.writes);
    if (c.ring != Ring::on) {
      EXPECT_EQ(counts.ringCalls, 0u);
    } else if (!header) {
      EXPECT_GT(counts.ringCalls, 0u);
      EXPECT_GE(counts.ringWrites, 2 * counts.ringCalls);
    }
    if (!segmented) {
      EXPECT_EQ(counts.reads, counts.packetsRead);
    }
  }
}

// A UDP datagram sent with segmentation (UDP_SEGMENT) into the device
// comes out of the flow as the same datagrams whether the device splits it
// or we do: each at most the MTU, its checksums valid, the bytes in order.
TEST_F(LinuxTunnelTest, SegmentedUDPLeavesTheFlowAsDatagramsWithAndWithoutOffloads) {
  struct Case {
    bool readOffloads;
    Refuse refuse;
    int family;
    const char* to;
  };
  const Case cases[] = {
      {true, Refuse::nothing, AF_INET, "198.51.100.200"},
      {true, Refuse::nothing, AF_INET6, "2001:db8::99"},
      {false, Refuse::nothing, AF_INET, "198.51.100.200"},
      {false, Refuse::nothing, AF_INET6, "2001:db8::99"},
      {true, Refuse::uso, AF_INET, "198.51.100.200"},
  };
  constexpr std::size_t kSegment = 1000, kSize = 9500;
  const auto bytes = randomBytes(kSize, 3);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.readOffloads ? "offloads, " : "no offloads, ") + c.to + (c.refuse == Refuse::uso ? ", USO refused" : ""));
    auto o = options();
    o.readOffloads = c.readOffloads;
    auto held = systemRefusing(c.refuse, o);
    ASSERT_TRUE(held) << "no seccomp filter";
    auto& system = *held;
    ASSERT_FALSE(applySync(system, sampleSettings()));
    auto& flow = static_cast<TunPacketFlow&>(system.packetFlow());
    const bool v4 = c.family == AF_INET;
    if (!v4 && run("cat /proc/sys/net/ipv6/conf/" + system.interfaceName() + "/disable_ipv6") != "0\n") continue;
    int fd = ::socket(c.family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int segment = kSegment;
    ASSERT_EQ(setsockopt(fd, IPPROTO_UDP, UDP_SEGMENT, &segment, sizeof segment), 0);
    sockaddr_storage to{};
    socklen_t length;
    if (v4) {
      auto* a = reinterpret_cast<sockaddr_in*>(&to);
      a->sin_family = AF_INET;
      a->sin_port = htons(4433);
      inet_pton(AF_INET, c.to, &a->sin_addr);
      length = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&to);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(4433);
      inet_pton(AF_INET6, c.to, &a->sin6_addr);
      length = sizeof *a;
    }
    ssize_t sent = -1;
    // The device's IPv6 address may still be tentative at first.
    for (int i = 0; i < 50 && sent < 0; ++i) {
      sent = ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), length);
      if (sent < 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(sent, static_cast<ssize_t>(kSize)) << strerror(errno);
    ::close(fd);
    const std::size_t ip = v4 ? 20 : 40;
    std::vector<std::uint8_t> received;
    std::size_t datagrams = 0;
    for (int batch = 0; batch < 20 && received.size() < kSize; ++batch) {
      auto read = std::make_shared<std::promise<std::vector<std::vector<std::uint8_t>>>>();
      flow.readPackets([read](auto packets, auto) { read->set_value(std::move(packets)); });
      auto future = read->get_future();
      ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
      for (const auto& p : future.get()) {
        if (p.size() < ip + 8 || (p[0] >> 4) != (v4 ? 4 : 6) || p[v4 ? 9 : 6] != IPPROTO_UDP || (p[ip + 2] << 8 | p[ip + 3]) != 4433)
          continue;
        ++datagrams;
        EXPECT_LE(p.size(), 1280u);
        EXPECT_LE(p.size() - ip - 8, kSegment);
        const std::size_t udp = p.size() - ip;
        EXPECT_EQ(static_cast<std::size_t>(p[ip + 4] << 8 | p[ip + 5]), udp);
        const std::uint32_t pseudo = v4 ? sum16(&p[12], 8, IPPROTO_UDP + static_cast<std::uint32_t>(udp))
                                        : sum16(&p[8], 32, IPPROTO_UDP + static_cast<std::uint32_t>(udp));
        EXPECT_EQ(sum16(&p[ip], udp, pseudo), 0xffffu);
        if (v4) {
          EXPECT_EQ(static_cast<std::size_t>(p[2] << 8 | p[3]), p.size());
          EXPECT_EQ(sum16(p.data(), 20), 0xffffu);
        }
        received.insert(received.end(), p.begin() + static_cast<std::ptrdiff_t>(ip + 8), p.end());
      }
    }
    EXPECT_TRUE(received == bytes) << received.size();
    EXPECT_EQ(datagrams, (kSize + kSegment - 1) / kSegment);
    EXPECT_EQ(flow.counts().superSegmentsRead > 0, flow.segmentation().udp);
    if (!c.readOffloads || c.refuse == Refuse::uso) {
      EXPECT_FALSE(flow.segmentation().udp);
    }
    if (c.refuse == Refuse::uso) {
      EXPECT_TRUE(flow.segmentation().tcp);
    }
  }
}

// A UDP/IPv4 datagram from `from`:sourcePort to the tunnel's address
// 10.77.0.2:40000, as the tunnel writes one: lengths and checksums right.
std::vector<std::uint8_t> datagramTo40000(const char* from, std::uint16_t sourcePort, const std::vector<std::uint8_t>& payload,
                                          std::uint16_t id) {
  std::vector<std::uint8_t> p(28 + payload.size());
  auto put16 = [&](std::size_t at, unsigned value) {
    p[at] = static_cast<std::uint8_t>(value >> 8);
    p[at + 1] = static_cast<std::uint8_t>(value);
  };
  p[0] = 0x45;
  put16(2, static_cast<unsigned>(p.size()));
  put16(4, id);
  p[8] = 64;
  p[9] = IPPROTO_UDP;
  inet_pton(AF_INET, from, &p[12]);
  inet_pton(AF_INET, "10.77.0.2", &p[16]);
  put16(10, ~sum16(p.data(), 20) & 0xffff);
  put16(20, sourcePort);
  put16(22, 40000);
  put16(24, static_cast<unsigned>(8 + payload.size()));
  std::copy(payload.begin(), payload.end(), p.begin() + 28);
  const unsigned check = ~sum16(&p[20], 8 + payload.size(), sum16(&p[12], 8, IPPROTO_UDP + static_cast<std::uint32_t>(8 + payload.size()))) & 0xffff;
  put16(26, check == 0 ? 0xffff : check);
  return p;
}

// Datagrams written to the flow reach a socket of the machine as they were
// written, one by one and in order for each flow, whether runs of one flow
// go as super-datagrams (where the kernel has USO), packet by packet (USO
// refused, or no offloads), or as super-datagrams the kernel then refuses.
TEST_F(LinuxTunnelTest, WrittenUDPReachesASocketAsTheDatagramsWritten) {
  struct Case {
    const char* name;
    bool offloads;
    Refuse refuse;
    bool superWritesRefused;
  };
  const Case cases[] = {
      {"offloads", true, Refuse::nothing, false},
      {"USO refused", true, Refuse::uso, false},
      {"no offloads", false, Refuse::nothing, false},
      {"super-datagram writes refused", true, Refuse::nothing, true},
  };
  // Two flows: 20 datagrams of one, 3 of another, 21 of the first (the last short).
  struct Sent {
    std::uint16_t port;
    std::vector<std::uint8_t> payload;
  };
  std::vector<Sent> sent;
  for (std::size_t i = 0; i < 44; ++i) {
    const bool other = i >= 20 && i < 23;
    const std::size_t size = i == 43 ? 333 : (other ? 200 : 1000);
    sent.push_back({static_cast<std::uint16_t>(other ? 5000 : 443), randomBytes(size, static_cast<unsigned>(10 + i))});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = options();
    o.offloads = c.offloads;
    auto held = systemRefusing(c.refuse, o);
    ASSERT_TRUE(held) << "no seccomp filter";
    auto& system = *held;
    ASSERT_FALSE(applySync(system, sampleSettings()));
    auto& flow = static_cast<TunPacketFlow&>(system.packetFlow());
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(40000);
    inet_pton(AF_INET, "10.77.0.2", &local.sin_addr);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0) << strerror(errno);
    const int buffer = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    const timeval timeout{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::vector<std::vector<std::uint8_t>> packets;
    for (std::size_t i = 0; i < sent.size(); ++i)
      packets.push_back(datagramTo40000(sent[i].port == 443 ? "198.51.100.1" : "198.51.100.7", sent[i].port, sent[i].payload,
                                        static_cast<std::uint16_t>(100 + i)));
    bool filtered = true;
    std::thread([&] {
      if (c.superWritesRefused && !(filtered = refuseSuperWrites())) return;
      flow.writePackets(packets, std::vector<int>(packets.size(), kProtocolIPv4));
    }).join();
    ASSERT_TRUE(filtered) << "no seccomp filter";
    // Each flow's datagrams in the order written.
    std::map<std::uint16_t, std::vector<std::vector<std::uint8_t>>> expected, received;
    for (const auto& d : sent) expected[d.port].push_back(d.payload);
    std::vector<std::uint8_t> bytes(65536);
    for (std::size_t i = 0; i < sent.size(); ++i) {
      sockaddr_in from{};
      socklen_t length = sizeof from;
      const ssize_t got = ::recvfrom(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (got < 0) break;
      received[ntohs(from.sin_port)].emplace_back(bytes.begin(), bytes.begin() + got);
    }
    ::close(fd);
    EXPECT_TRUE(received == expected);
    const auto counts = flow.counts();
    EXPECT_EQ(counts.packetsWritten, sent.size());
    const bool uso = c.offloads && c.refuse == Refuse::nothing && !c.superWritesRefused && flow.segmentation().udp;
    EXPECT_EQ(flow.writeCoalescing().udp, uso);
    // Coalesced: the two runs of the first flow and the run of the second.
    EXPECT_EQ(counts.superSegmentsWritten, uso ? 3u : 0u);
    EXPECT_EQ(counts.writes, uso ? 3u : sent.size());
    if (c.refuse == Refuse::uso) {
      EXPECT_FALSE(flow.segmentation().udp);
    }
  }
}

// systemd-resolved's link calls on a bus of the test's own (resolved itself
// would take over the machine's resolv.conf): each call as a line of text.
class ResolvedDouble {
 public:
  explicit ResolvedDouble(const std::string& address) {
    sd_bus_new(&bus_);
    sd_bus_set_address(bus_, address.c_str());
    sd_bus_set_bus_client(bus_, 1);
    ok_ = sd_bus_start(bus_) >= 0 &&
          sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/resolve1", "org.freedesktop.resolve1.Manager", kVtable, this) >= 0 &&
          sd_bus_request_name(bus_, "org.freedesktop.resolve1", 0) >= 0;
    if (ok_) serving_ = std::thread([this] { serve(); });
  }
  ~ResolvedDouble() {
    std::uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    if (serving_.joinable()) serving_.join();
    sd_bus_flush_close_unref(bus_);
    ::close(stop_);
  }
  bool ok() const { return ok_; }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  void serve() {
    for (;;) {
      while (sd_bus_process(bus_, nullptr) > 0) {
      }
      pollfd fds[2] = {{sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0}, {stop_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents) return;
    }
  }
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  static int setLinkDNS(sd_bus_message* message, void* self, sd_bus_error*) {
    std::int32_t index = 0;
    sd_bus_message_read(message, "i", &index);
    std::string call = "SetLinkDNS " + std::to_string(index);
    sd_bus_message_enter_container(message, 'a', "(iay)");
    while (sd_bus_message_enter_container(message, 'r', "iay") > 0) {
      std::int32_t family = 0;
      const void* bytes = nullptr;
      std::size_t size = 0;
      sd_bus_message_read(message, "i", &family);
      sd_bus_message_read_array(message, 'y', &bytes, &size);
      char text[INET6_ADDRSTRLEN] = {};
      if (size == (family == AF_INET ? 4u : 16u)) inet_ntop(family, bytes, text, sizeof text);
      call += std::string(" ") + text;
      sd_bus_message_exit_container(message);
    }
    sd_bus_message_exit_container(message);
    static_cast<ResolvedDouble*>(self)->record(call);
    return sd_bus_reply_method_return(message, "");
  }
  static int setLinkDomains(sd_bus_message* message, void* self, sd_bus_error*) {
    std::int32_t index = 0;
    sd_bus_message_read(message, "i", &index);
    std::string call = "SetLinkDomains " + std::to_string(index);
    sd_bus_message_enter_container(message, 'a', "(sb)");
    const char* domain = nullptr;
    int routingOnly = 0;
    while (sd_bus_message_read(message, "(sb)", &domain, &routingOnly) > 0) call += std::string(" ") + (routingOnly ? "~" : "") + domain;
    sd_bus_message_exit_container(message);
    static_cast<ResolvedDouble*>(self)->record(call);
    return sd_bus_reply_method_return(message, "");
  }
  static int revertLink(sd_bus_message* message, void* self, sd_bus_error*) {
    std::int32_t index = 0;
    sd_bus_message_read(message, "i", &index);
    static_cast<ResolvedDouble*>(self)->record("RevertLink " + std::to_string(index));
    return sd_bus_reply_method_return(message, "");
  }
  static constexpr sd_bus_vtable kVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("SetLinkDNS", "ia(iay)", "", setLinkDNS, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("SetLinkDomains", "ia(sb)", "", setLinkDomains, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("RevertLink", "i", "", revertLink, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END,
  };
  sd_bus* bus_ = nullptr;
  bool ok_ = false;
  int stop_ = eventfd(0, EFD_CLOEXEC);
  std::mutex mutex_;
  std::vector<std::string> calls_;
  std::thread serving_;
};

// A message bus of the test's own: dbus-daemon answers once it listens.
class TestBus {
 public:
  TestBus() {
    std::FILE* out = popen("dbus-daemon --session --fork --nopidfile --print-address=1 --print-pid=1", "r");
    if (!out) return;
    char line[512];
    if (std::fgets(line, sizeof line, out)) address_ = std::string(line, strcspn(line, "\n"));
    if (std::fgets(line, sizeof line, out)) pid_ = std::atoi(line);
    pclose(out);
  }
  ~TestBus() {
    if (pid_ > 0) kill(pid_, SIGTERM);
  }
  const std::string& address() const { return address_; }

 private:
  std::string address_;
  pid_t pid_ = -1;
};

TEST_F(ResolvConfTest, WhereResolvedRunsTheServersGoToItsLinkAndTheFileStaysAlone) {
  TestBus bus;
  ASSERT_FALSE(bus.address().empty());
  ResolvedDouble resolved(bus.address());
  ASSERT_TRUE(resolved.ok());
  auto o = dnsOptions();
  o.systemDNS->busAddress = bus.address();
  unsigned index = 0;
  {
    LinuxTunnelSystem system(nullptr, o, nullptr, nullptr);
    ASSERT_FALSE(applySync(system, withDNS({"10.77.0.53", "10.77.0.54"})));
    index = if_nametoindex(system.interfaceName().c_str());
    ASSERT_NE(index, 0u);
  }
  const auto link = std::to_string(index);
  EXPECT_EQ(resolved.calls(), (std::vector<std::string>{"SetLinkDNS " + link + " 10.77.0.53 10.77.0.54",
                                                        "SetLinkDomains " + link + " ~.", "RevertLink " + link}));
  EXPECT_EQ(readText("/etc/resolv.conf"), original);
  EXPECT_FALSE(std::filesystem::exists(folder / "state" / "backup"));
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // A private network namespace with only a loopback device: nothing the
  // test does touches the machine's own routing.
  if (geteuid() == 0 && unshare(CLONE_NEWNET) == 0 && access("/dev/net/tun", R_OK | W_OK) == 0) {
    gIsolated = std::system("ip link set lo up") == 0;
  }
  // A private mount namespace where /etc/resolv.conf is a file of the
  // test's: the machine's own is never written.
  auto resolvConf = std::filesystem::temp_directory_path() / ("kvr-resolv-" + std::to_string(getpid()));
  if (gIsolated && unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) {
    writeText(resolvConf, "");
    gOwnResolvConf = mount(resolvConf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
  }
  int result = RUN_ALL_TESTS();
  if (gOwnResolvConf) umount("/etc/resolv.conf");
  std::filesystem::remove(resolvConf);
  return result;
}
