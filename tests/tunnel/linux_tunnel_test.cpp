// The Linux tunnel system in a network namespace of the test's own: the TUN
// device, its addresses, the routes in the tunnel's table, the rules, and
// packets both ways through the packet flow.
#include "platform/ne/linux_tunnel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <future>

#include "platform/connection/connection.h"
#include "tests/support/shell/shell.h"

using namespace kvr::platform;

namespace {

bool gIsolated = false;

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
  auto rules = run("ip -4 rule show");
  EXPECT_NE(rules.find("19286:\tnot from all fwmark 0x4b56 lookup 19286"), std::string::npos) << rules;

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
  EXPECT_EQ(run("ip -4 rule show").find("lookup 19286"), std::string::npos);
  EXPECT_EQ(run("ip -6 rule show").find("lookup 19286"), std::string::npos);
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

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // A private network namespace with only a loopback device: nothing the
  // test does touches the machine's own routing.
  if (geteuid() == 0 && unshare(CLONE_NEWNET) == 0 && access("/dev/net/tun", R_OK | W_OK) == 0) {
    gIsolated = std::system("ip link set lo up") == 0;
  }
  return RUN_ALL_TESTS();
}
