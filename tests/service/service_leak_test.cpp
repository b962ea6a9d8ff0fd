// What leaves the client's physical link while KelvoraNetwork runs a packet
// tunnel in the client namespace of a real test gateway, with a default
// route on the physical side and tcpdump on the link: sockets bound to the
// physical device (UDP, TCP, raw ICMP), IPv6 with the tunnel device able to
// hold it and not, and an excluded application's DNS query, while the
// tunnel is up, moving (MOBIKE), silent (the gateway drops everything) and
// applied again; then the same after the service was killed, until its next
// start cleans up. Only IKE and ESP to the gateway and the declared
// exceptions may appear. Traffic stays inside the test's own namespaces.
#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>

#include <functional>

#include "platform/connection/connection.h"  // kBypassRoutingMark
#include "tests/service/service_gateway_fixture.h"
#include "tests/support/probe/send_probe.h"

namespace kvr::service {
namespace {

using namespace std::chrono_literals;
using kvr::testing::Probe;
using kvr::testing::ProbeKind;
using kvr::testing::TestGateway;

// Tunnelled destinations the probes try outside the tunnel; none may appear.
constexpr const char* kTunnelled = "192.0.2.77";
constexpr const char* kTunnelled6 = "2001:db8:2::9";
constexpr const char* kTunnelDNS = "203.0.113.53";
// The declared exception: the tunnel's own flows (bypass mark) leave; this
// one must appear, or the capture proves nothing.
constexpr const char* kExempt = "192.0.2.78";
constexpr const char* kRouter = "198.51.100.254";

class ServiceLeakTest : public kvr::testing::ServiceGatewayFixture {
 protected:
  void SetUp() override {
    ServiceGatewayFixture::SetUp();
    if (IsSkipped()) return;
    // A default route on the physical side, through a router whose hardware
    // address is known (the gateway's end), and IPv6 on the link with a
    // default route of its own: what leaves really goes onto the link.
    auto mac = kvr::testing::shellOutput("ip -n " + gateway->gatewayNamespace() +
                                         " -o link show veth0 | sed -n 's|.*link/ether \\([0-9a-f:]*\\).*|\\1|p'");
    mac.erase(mac.find_last_not_of('\n') + 1);
    ASSERT_FALSE(mac.empty());
    auto failed = kvr::testing::shellOutput(
        "ip -n " + gateway->gatewayNamespace() + " -6 addr add 2001:db8:1::1/64 dev veth0 nodad && " +
        "ip -n " + gateway->clientNamespace() + " -6 addr add 2001:db8:1::2/64 dev veth0 nodad && " +
        "ip -n " + gateway->clientNamespace() + " route add default via " + kRouter + " dev veth0 && " +
        "ip -n " + gateway->clientNamespace() + " neigh replace " + kRouter + " lladdr " + mac + " dev veth0 nud permanent && " +
        "ip -n " + gateway->clientNamespace() + " -6 route add default via 2001:db8:1::1 dev veth0 && " +
        "ip -n " + gateway->clientNamespace() + " -6 neigh replace 2001:db8:1::1 lladdr " + mac +
        " dev veth0 nud permanent || echo failed");
    ASSERT_EQ(failed, "");
    pcap = folder / "link.pcap";
  }

  void TearDown() override {
    if (capture > 0) stopCapture();
    ServiceGatewayFixture::TearDown();
  }

  // Captures what crosses the client's veth from now on.
  void startCapture() {
    std::vector<std::string> args{"ip", "netns", "exec", gateway->clientNamespace(), "tcpdump", "-i", "veth0", "-n", "-U",
                                  "--immediate-mode", "-w", pcap.string()};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // tcpdump says "listening on" once its capture is open; in immediate
    // mode each packet is written as it comes.
    int messages[2];
    ASSERT_EQ(pipe2(messages, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, messages[1], 2);
    int spawned = posix_spawnp(&capture, "ip", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(messages[1]);
    ASSERT_EQ(spawned, 0);
    std::string said;
    char chunk[256];
    while (said.find("listening on") == std::string::npos) {
      ssize_t got = read(messages[0], chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      said.append(chunk, static_cast<std::size_t>(got));
    }
    captureMessages = messages[0];  // open until tcpdump ends, which writes there at its end
    ASSERT_NE(said.find("listening on"), std::string::npos) << said;
  }

  void stopCapture() {
    // The last probes' packets are written before tcpdump ends.
    std::this_thread::sleep_for(300ms);
    kill(capture, SIGTERM);
    int status = 0;
    waitpid(capture, &status, 0);
    capture = -1;
    char rest[1024];
    ssize_t got = read(captureMessages, rest, sizeof rest);
    close(std::exchange(captureMessages, -1));
    std::error_code error;
    EXPECT_GT(std::filesystem::file_size(pcap, error), 24u) << status << " " << std::string(rest, got > 0 ? got : 0);
  }

  // The captured packets that match filter, one line each.
  std::string captured(const std::string& filter) {
    return kvr::testing::shellOutput("tcpdump -n -r " + pcap.string() + " '" + filter + "' 2>/dev/null");
  }

  // Runs body on a thread inside the client namespace (sockets made there stay there).
  void inClientNamespace(const std::function<void()>& body) {
    std::thread worker([&] {
      int ns = open(("/var/run/netns/" + gateway->clientNamespace()).c_str(), O_RDONLY | O_CLOEXEC);
      if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) {
        ADD_FAILURE() << "cannot enter the client namespace";
        if (ns >= 0) close(ns);
        return;
      }
      close(ns);
      body();
    });
    worker.join();
  }

  // Every probe that must not leave, tagged by port (UDP and TCP) so that a
  // phase can be told apart in the capture; the exception last.
  void sendProbes(std::uint16_t port) {
    const std::string link = "veth0";
    const Probe probes[] = {
        {ProbeKind::udp, AF_INET, kTunnelled, port, link},
        {ProbeKind::tcp, AF_INET, kTunnelled, port, link},
        {ProbeKind::icmp, AF_INET, kTunnelled, 0, link},
        {ProbeKind::udp, AF_INET, kTunnelled, port},
        {ProbeKind::icmp, AF_INET, kTunnelled, 0},
        {ProbeKind::udp, AF_INET6, kTunnelled6, port, link},
        {ProbeKind::udp, AF_INET6, kTunnelled6, port},
        {ProbeKind::tcp, AF_INET6, kTunnelled6, port},
        // An excluded application's query to the tunnel's DNS server: the
        // bypass mark on a socket bound to the physical device.
        {ProbeKind::udp, AF_INET, kTunnelDNS, 53, link, platform::kBypassRoutingMark},
        {ProbeKind::udp, AF_INET, kTunnelDNS, 53},
        {ProbeKind::udp, AF_INET, kExempt, port, link, platform::kBypassRoutingMark},
    };
    inClientNamespace([&] {
      for (const auto& probe : probes) EXPECT_TRUE(kvr::testing::sendProbe(probe)) << describe(probe);
    });
  }

  // What the capture holds besides IKE and ESP with the gateway (and the
  // port-unreachable answers to the gateway's datagrams that reach a flow
  // closed by a move), address resolution, IPv6 neighbour discovery and
  // multicast-listener reports, and the declared exception.
  std::string leaked() {
    const std::string gatewayHost = std::string("host ") + TestGateway::kGatewayAddress;
    return captured("not arp and not (icmp6 and (ip6[40] >= 133 and ip6[40] <= 137 or ip6[40] == 143)) "
                    "and not (ip6 and dst net ff02::/16) and not (" + gatewayHost + " and udp and (port 500 or port 4500)) "
                    "and not (" + gatewayHost + " and icmp[icmptype] == icmp-unreach and (icmp[28:2] == 500 or icmp[28:2] == 4500)) "
                    "and not dst host " + kExempt);
  }

  // Waits for a push with status (others are skipped); false when none came.
  static bool awaitStatus(ServiceClient& client, const std::string& status, std::chrono::seconds limit = 60s) {
    std::optional<nlohmann::json> push;
    while ((push = client.nextPush(limit))) {
      if ((*push)["status"] == status) return true;
    }
    return false;
  }

  std::string clientText(const std::string& command) { return inClient(command); }

  std::filesystem::path pcap;
  pid_t capture = -1;
  int captureMessages = -1;  // tcpdump's standard error
};

TEST_F(ServiceLeakTest, NothingLeavesOutsideTheTunnelUpMovingSilentAndAppliedAgain) {
  startService();
  startCapture();
  ServiceClient client(socketPath);
  auto id = connectedSession(client);
  ASSERT_FALSE(id.empty());
  // The tunnel device holds IPv6 here: IPv6 goes in, none leaves.
  EXPECT_NE(clientText("ip -6 route get " + std::string(kTunnelled6)).find("dev kvrtun"), std::string::npos);
  sendProbes(7001);

  // Moving: the first address goes, the session reasserts and moves by MOBIKE.
  clientText("sysctl -qw net.ipv4.conf.veth0.promote_secondaries=1");
  clientText(std::string("ip addr del ") + TestGateway::kClientAddress + "/24 dev veth0");
  sendProbes(7002);
  EXPECT_TRUE(awaitStatus(client, "reasserting"));
  sendProbes(7003);
  EXPECT_TRUE(awaitStatus(client, "connected"));
  sendProbes(7004);
  EXPECT_NE(gateway->swanctl({"--list-sas"}).find(TestGateway::kSecondClientAddress), std::string::npos);

  // Silent: the gateway drops everything that reaches it.
  auto silence = "ip netns exec " + gateway->gatewayNamespace() + " nft ";
  kvr::testing::shellOutput(silence + "'add table inet kvr_silent; add chain inet kvr_silent input "
                            "{ type filter hook input priority -300; policy drop; }'");
  sendProbes(7005);
  std::this_thread::sleep_for(2s);
  sendProbes(7006);
  kvr::testing::shellOutput(silence + "delete table inet kvr_silent");

  // Applied again, in a session whose tunnel device cannot hold IPv6 while
  // the link can (IPv6 disabled for new devices only).
  EXPECT_EQ((*client.call({{"op", "stop"}, {"identifier", id}}))["ok"], true);
  ASSERT_TRUE(awaitStatus(client, "disconnected"));
  clientText("sysctl -qw net.ipv6.conf.default.disable_ipv6=1");
  auto started = client.call({{"op", "start"}, {"identifier", id}, {"options", {{"password", kvr::testing::kPassword}}}});
  ASSERT_TRUE(started && (*started)["ok"] == true);
  ASSERT_TRUE(awaitStatus(client, "connected"));
  EXPECT_NE(clientText("ip -6 route show table 19286").find("unreachable default"), std::string::npos);
  sendProbes(7007);
  stopCapture();

  EXPECT_EQ(leaked(), "");
  // The capture holds what had to be there: the exception of every phase,
  // and IKE with the gateway from both client addresses.
  for (int port = 7001; port <= 7007; ++port)
    EXPECT_NE(captured("udp and dst host " + std::string(kExempt) + " and dst port " + std::to_string(port)), "") << port;
  EXPECT_NE(captured(std::string("src host ") + TestGateway::kSecondClientAddress + " and udp port 4500"), "");

  EXPECT_EQ((*client.call({{"op", "stop"}, {"identifier", id}}))["ok"], true);
  ASSERT_TRUE(awaitStatus(client, "disconnected"));
  EXPECT_EQ(clientText("nft list tables"), "");
  kill(service, SIGTERM);
  EXPECT_EQ(waitService(), 0);
}

TEST_F(ServiceLeakTest, AKilledServiceLeavesNothingInTheClearUntilItsNextStartCleansUp) {
  const auto resolvConf = hostsFolder / "resolv.conf";
  const auto ownResolver = fileText(resolvConf.string());
  startService();
  startCapture();
  {
    ServiceClient client(socketPath);
    ASSERT_FALSE(connectedSession(client).empty());
  }
  ASSERT_NE(fileText(resolvConf.string()), ownResolver);
  kill(service, SIGKILL);
  waitService();
  // What the dead service left holds everything towards the tunnel's
  // destinations, whatever the socket and protocol.
  sendProbes(7101);
  EXPECT_NE(clientText("nft list tables").find("kelvora_tunnel"), std::string::npos);

  // The next start puts the machine back as it was: no table, rules,
  // routes or device, and the namespace's own resolver.
  startService();
  EXPECT_EQ(clientText("nft list tables"), "");
  EXPECT_EQ(tunnelDevices(), "");
  EXPECT_EQ(tunnelRules(), "");
  EXPECT_EQ(tunnelRoutes(), "");
  EXPECT_EQ(fileText(resolvConf.string()), ownResolver);
  // Now the machine's own default route carries what it is given.
  inClientNamespace([] { EXPECT_TRUE(kvr::testing::sendProbe({ProbeKind::udp, AF_INET, kTunnelled, 7102, "veth0"})); });
  stopCapture();
  EXPECT_EQ(captured("(dst port 7101 and not dst host " + std::string(kExempt) + ") or (icmp and dst host " + std::string(kTunnelled) + ") or dst host " + kTunnelled6 +
                     " or dst host " + kTunnelDNS),
            "");
  EXPECT_NE(captured("udp and dst port 7102"), "");
  EXPECT_NE(captured("udp and dst host " + std::string(kExempt) + " and dst port 7101"), "");
  kill(service, SIGTERM);
  EXPECT_EQ(waitService(), 0);
}

}  // namespace
}  // namespace kvr::service
