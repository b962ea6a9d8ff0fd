// Per-application bypass benchmark, run on demand against the real test
// gateway (root). Ratios from one run, each the median of its rounds, each
// printed against its goal:
//   - TCP throughput both ways of a claimed flow (the excluded bundle) against
//     the plain physical path (goal >= 0.9);
//   - TCP throughput both ways of a declined flow (relayed by the service into
//     the tunnel) against the tunnel alone (goal >= 0.95);
//   - the time each new connection adds (interception, identification and the
//     provider's decision), declined against the tunnel alone and claimed
//     against the physical path (goal <= 0.5 ms), with 300 more processes on
//     the machine (all in the bench's own cgroup);
//   - a plain program's connections while an excluded bundle of 64 MB is read
//     for the first time, against the same without it (goal: no delay, 1.0),
//     the median of the rounds' ratios.
// The unshaped veth runs at the kernel's loopback speed, so the first ratio
// weighs the relay's CPU against the kernel's; a user's physical link is at
// most a few Gbit/s. The claimed and physical transfers are measured once
// more with the veth shaped to 1 Gbit/s both ways (tbf on each end, inside
// the bench's own namespaces), and that ratio printed on a line of its own.
//
//   bypass_bench [megabytes] [connects] [rounds]
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <future>
#include <thread>

#include <kelvora/build_settings.h>

#include "extension/identity/application_identity.h"
#include "extension/service/app_proxy_session.h"
#include "extension/service/service.h"
#include "extension/service/tunnel_session.h"
#include "platform/pathmonitor/fake_path_monitor.h"
#include "platform/trust/trust.h"
#include "tests/codesign/support/test_pki.h"
#include "tests/proxy/support/who_server.h"
#include "tests/support/gateway/test_gateway.h"
#include "tests/support/shell/shell.h"

extern char** environ;

namespace {
using namespace kvr;
using namespace std::chrono_literals;
using testing::TestGateway;
using testing::WhoServer;

constexpr const char* kServer = "192.0.2.80";

class GatewayResolver final : public platform::Resolver {
 public:
  GatewayResolver(std::string name, std::string address) : name_(std::move(name)), address_(std::move(address)) {}
  std::optional<std::string> resolveIPv4(const std::string& host) override {
    return host == name_ ? std::optional(address_) : std::nullopt;
  }
  std::optional<std::string> interfaceIPv4(const std::string& name) override { return system_.interfaceIPv4(name); }

 private:
  std::string name_, address_;
  platform::SystemResolver system_;
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// The seconds a probe reports, median of rounds; negative when one failed.
// firstByte: the median of the second figure a receiving probe reports (the
// seconds until its first byte came).
double measure(const std::vector<std::string>& args, int rounds, double* firstByte = nullptr) {
  std::vector<double> seconds, firsts;
  for (int i = 0; i < rounds; ++i) {
    auto [out, ok] = testing::runProgram(args);
    if (!ok) return -1;
    char* rest = nullptr;
    seconds.push_back(std::strtod(out.c_str(), &rest));
    firsts.push_back(std::strtod(rest, nullptr));
  }
  if (firstByte) *firstByte = median(firsts);
  return median(seconds);
}

}  // namespace

int main(int argc, char** argv) {
  const long megabytes = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 64;
  const long connects = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 200;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  if (auto reason = TestGateway::unavailableReason()) {
    std::printf("skipped: %s\n", reason->c_str());
    return 0;
  }
  TestGateway gateway;
  trust::setAnchorFile(gateway.caFile());
  const std::string client = gateway.clientNamespace();
  testing::shellOutput("ip -n " + gateway.gatewayNamespace() + " addr add " + kServer + "/32 dev lo");
  testing::shellOutput("ip -n " + client + " route add default via " + TestGateway::kGatewayAddress + " dev veth0");
  WhoServer who(gateway.gatewayNamespace(), kServer);
  if (!who.ok()) return 1;

  testing::TempDir dir;
  testing::TestPki pki(dir.path());
  auto root = pki.root("root");
  auto team = pki.leaf(root, "team", "ABCDE12345");
  pki.trust("", root.certificate);
  auto excluded = testing::makeBundle(dir.path(), "Excluded.app", "Probe", KVR_FLOW_PROBE);
  testing::signBundle(excluded, team, "com.example.excluded", "Probe");
  auto token = *identity::ApplicationIdentity::fromApplicationURL(excluded)->token();
  // A large bundle, excluded too, read whole at its first flow.
  auto large = testing::makeBundle(dir.path(), "Large.app", "Probe", KVR_FLOW_PROBE);
  {
    std::vector<char> block(1 << 20, 'r');
    std::FILE* file = std::fopen((large + "/Contents/Resources/large.bin").c_str(), "wb");
    for (int i = 0; file && i < 64; ++i) std::fwrite(block.data(), 1, block.size(), file);
    if (file) std::fclose(file);
  }
  testing::signBundle(large, team, "com.example.large", "Probe");
  auto largeToken = *identity::ApplicationIdentity::fromApplicationURL(large)->token();

  int ns = ::open(("/var/run/netns/" + client).c_str(), O_RDONLY | O_CLOEXEC);
  if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) return 1;
  ::close(ns);

  // 300 more processes, in this cgroup: the owner search looks through them.
  std::vector<std::unique_ptr<testing::ChildProcess>> crowd;
  for (int i = 0; i < 300; ++i) crowd.push_back(std::make_unique<testing::ChildProcess>("/bin/sleep", "600"));

  const std::string plain = KVR_FLOW_PROBE, bundled = excluded + "/Contents/MacOS/Probe";
  const std::string bytes = std::to_string(megabytes << 20), count = std::to_string(connects);
  auto send = [&](const std::string& program) {
    return measure({program, "send", kServer, std::to_string(WhoServer::kDiscardPort), bytes}, rounds);
  };
  auto receive = [&](const std::string& program, double* firstByte = nullptr) {
    return measure({program, "receive", kServer, std::to_string(WhoServer::kSourcePort), bytes}, rounds, firstByte);
  };
  auto connect = [&](const std::string& program) {
    return measure({program, "connects", kServer, std::to_string(WhoServer::kPort), count}, rounds);
  };

  double physicalFirst = 0;
  const double physical = send(plain), physicalDown = receive(plain, &physicalFirst), physicalConnects = connect(plain);
  // Both ends of the veth shaped to 1 Gbit/s (each end's egress), or unshaped
  // again; whether the shaping is in place.
  const std::string namespaces[] = {client, gateway.gatewayNamespace()};
  auto shape = [&](bool on) {
    bool shaped = true;
    for (const auto& space : namespaces) {
      testing::shellOutput("tc -n " + space + " qdisc del dev veth0 root 2>/dev/null");
      if (!on) continue;
      testing::shellOutput("tc -n " + space + " qdisc add dev veth0 root tbf rate 1gbit burst 256kb latency 20ms 2>/dev/null");
      shaped = shaped && testing::shellOutput("tc -n " + space + " qdisc show dev veth0").find("tbf") != std::string::npos;
    }
    return shaped;
  };
  const bool shapedPhysicalOk = shape(true);
  const double shapedPhysical = shapedPhysicalOk ? send(plain) : -1;
  const double shapedPhysicalDown = shapedPhysicalOk ? receive(plain) : -1;
  shape(false);

  auto folder = std::filesystem::temp_directory_path() / ("kvr-bypass-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  service::ServiceOptions options;
  options.socketPath = (folder / "network.sock").string();
  options.core.stateFolder = folder / "state";
  service::TunnelSessionOptions tunnel;
  tunnel.tunnel.interfaceName = "kvrtun8";
  auto name = gateway.serverName();
  tunnel.environment = [name] {
    PacketTunnelProvider::Environment environment;
    environment.resolver = std::make_shared<GatewayResolver>(name, TestGateway::kGatewayAddress);
    environment.bundle = platform::Bundle(std::filesystem::path(KVR_SOURCE_DIR) / "resources");
    return environment;
  };
  service::AppProxySessionOptions appProxy;
  const platform::NetworkInterface physicalInterface{"veth0", ::if_nametoindex("veth0"), platform::InterfaceType::wiredEthernet};
  appProxy.dependencies = [physicalInterface] {
    auto monitor = std::make_unique<platform::FakePathMonitor>();
    monitor->setPath(platform::satisfiedPath({physicalInterface}));
    BypassProxyProvider::Dependencies dependencies;
    dependencies.monitor = std::move(monitor);
    return dependencies;
  };
  options.core.factories[nevpn::ProfileKind::packetTunnel] = service::tunnelSessionFactory(tunnel);
  options.core.factories[nevpn::ProfileKind::appProxy] = service::appProxySessionFactory(appProxy);
  service::Service server(options);
  if (!server.listen()) return 1;
  std::thread serving([&] { server.run(); });
  int status = 0;
  {
    service::ServiceClient control(options.socketPath);
    control.call({{"op", "subscribe"}});
    auto start = [&](nevpn::Profile profile, nlohmann::json startOptions) {
      profile.enabled = true;
      auto saved = control.call({{"op", "save"}, {"profile", nevpn::profileToJson(profile)}});
      if (!saved || (*saved)["ok"] != true) return false;
      std::string id = (*saved)["profile"]["identifier"];
      control.call({{"op", "start"}, {"identifier", id}, {"options", startOptions}});
      std::optional<nlohmann::json> push;
      while ((push = control.nextPush(60s)) && ((*push)["identifier"] != id || (*push)["status"] == "connecting")) {
      }
      return push && (*push)["status"] == "connected";
    };
    nevpn::Profile packet;
    packet.kind = nevpn::ProfileKind::packetTunnel;
    nevpn::TunnelProviderProtocol packetProtocol;
    packetProtocol.serverAddress = name;
    packetProtocol.username = gateway.options().users.front().name;
    packetProtocol.providerConfiguration = {{"schema", 1}, {"chinaBypass", false}};
    packet.protocolConfiguration = packetProtocol;
    nevpn::Profile bypass;
    bypass.kind = nevpn::ProfileKind::appProxy;
    nevpn::TunnelProviderProtocol bypassProtocol;
    bypassProtocol.serverAddress = "127.0.0.1";
    bypassProtocol.providerConfiguration = {{"schema", 1}, {"excludedApplications", {token, largeToken}}};
    bypass.protocolConfiguration = bypassProtocol;

    if (!start(packet, {{"password", gateway.options().users.front().password}})) {
      std::printf("the tunnel did not come up\n");
      status = 1;
    } else {
      const double tunnelAlone = send(plain), tunnelDown = receive(plain), tunnelConnects = connect(plain);
      if (!start(bypass, nlohmann::json::object())) {
        std::printf("the app proxy did not start\n");
        status = 1;
      } else {
        const double declined = send(plain), claimed = send(bundled);
        double claimedFirst = 0;
        const double declinedDown = receive(plain), claimedDown = receive(bundled, &claimedFirst);
        const double declinedConnects = connect(plain), claimedConnects = connect(bundled);
        const bool shapedClaimedOk = shapedPhysicalOk && shape(true);
        const double shapedClaimed = shapedClaimedOk ? send(bundled) : -1;
        const double shapedClaimedDown = shapedClaimedOk ? receive(bundled) : -1;
        shape(false);
        // A plain program's connections while the large bundle's first flow
        // has it read whole, against the same right after; in each later
        // round the bundle is sealed again with one small file changed, so
        // that its next flow reads it whole again. The median of the rounds'
        // ratios.
        std::vector<double> readRatios;
        double duringRead = 0, afterRead = 0;
        for (int round = 0; round < rounds; ++round) {
          if (round > 0) {
            std::FILE* file = std::fopen((large + "/Contents/Resources/round.txt").c_str(), "w");
            if (file) {
              std::fprintf(file, "%d\n", round);
              std::fclose(file);
            }
            testing::signBundle(large, team, "com.example.large", "Probe");
          }
          auto first = std::async(std::launch::async, [&] {
            return testing::runProgram({large + "/Contents/MacOS/Probe", "udp", kServer, std::to_string(WhoServer::kPort)});
          });
          const double during = measure({plain, "connects", kServer, std::to_string(WhoServer::kPort), "20"}, 1);
          const bool answered = first.get().second;
          const double after = measure({plain, "connects", kServer, std::to_string(WhoServer::kPort), "20"}, 1);
          if (during < 0 || after < 0 || !answered) {
            duringRead = afterRead = -1;
            break;
          }
          duringRead += during;
          afterRead += after;
          readRatios.push_back(during / after);
        }
        const double readRatio = median(readRatios);
        const double mb = static_cast<double>(megabytes);
        auto rate = [&](double seconds) { return seconds > 0 ? mb / seconds : 0.0; };
        std::printf("transfer of %ld MB each way, median of %d rounds (MB/s up, down)\n", megabytes, rounds);
        std::printf("  physical path              %8.1f %8.1f\n", rate(physical), rate(physicalDown));
        std::printf("  tunnel alone               %8.1f %8.1f\n", rate(tunnelAlone), rate(tunnelDown));
        std::printf("  declined: relay + tunnel   %8.1f %8.1f\n", rate(declined), rate(declinedDown));
        std::printf("  claimed: relay, physical   %8.1f %8.1f\n", rate(claimed), rate(claimedDown));
        auto verdict = [](bool met) { return met ? "met" : "NOT met"; };
        const double claimedUp = physical / claimed, claimedDownRatio = physicalDown / claimedDown;
        const double declinedUp = tunnelAlone / declined, declinedDownRatio = tunnelDown / declinedDown;
        std::printf("claimed / physical:     up %.2f, down %.2f (goal >= 0.90: %s)\n", claimedUp, claimedDownRatio,
                    verdict(claimedUp >= 0.9 && claimedDownRatio >= 0.9));
        std::printf("declined / tunnel:      up %.2f, down %.2f (goal >= 0.95: %s)\n", declinedUp, declinedDownRatio,
                    verdict(declinedUp >= 0.95 && declinedDownRatio >= 0.95));
        // Part of each claimed transfer's time is its flow's start (the
        // application identified, the provider's decision, the direct
        // connection made) before the relay moves a byte.
        std::printf("  first byte of a transfer down after: physical %.2f ms, claimed %.2f ms\n", 1000 * physicalFirst,
                    1000 * claimedFirst);
        if (physicalDown > physicalFirst && claimedDown > claimedFirst)
          std::printf("  down from the first byte on (the relay at work): claimed / physical %.2f\n",
                      (physicalDown - physicalFirst) / (claimedDown - claimedFirst));
        if (shapedClaimedOk && shapedPhysical > 0 && shapedClaimed > 0 && shapedPhysicalDown > 0 && shapedClaimedDown > 0) {
          std::printf("veth shaped to 1 Gbit/s both ways, as a user's physical link (MB/s up, down)\n");
          std::printf("  physical path              %8.1f %8.1f\n", rate(shapedPhysical), rate(shapedPhysicalDown));
          std::printf("  claimed: relay, physical   %8.1f %8.1f\n", rate(shapedClaimed), rate(shapedClaimedDown));
          const double up = shapedPhysical / shapedClaimed, down = shapedPhysicalDown / shapedClaimedDown;
          std::printf("claimed / physical at 1 Gbit/s: up %.2f, down %.2f (goal >= 0.90: %s)\n", up, down,
                      verdict(up >= 0.9 && down >= 0.9));
        } else {
          std::printf("claimed / physical at 1 Gbit/s: not measured (the veth could not be shaped with tc tbf)\n");
        }
        std::printf("%ld connects each, 300 more processes (ms per connect)\n", connects);
        std::printf("  physical %.3f, tunnel %.3f, declined %.3f, claimed %.3f\n", 1000 * physicalConnects / connects,
                    1000 * tunnelConnects / connects, 1000 * declinedConnects / connects, 1000 * claimedConnects / connects);
        const double addedDeclined = 1000 * (declinedConnects - tunnelConnects) / connects;
        const double addedClaimed = 1000 * (claimedConnects - physicalConnects) / connects;
        std::printf("added per new connection: declined %.3f ms, claimed %.3f ms (goal <= 0.5 ms: %s)\n", addedDeclined,
                    addedClaimed, verdict(addedDeclined <= 0.5 && addedClaimed <= 0.5));
        std::printf("plain connects while a 64 MB bundle is first read / after: %.2f (goal 1.0, <= 1.1: %s)\n", readRatio,
                    verdict(readRatio > 0 && readRatio <= 1.1));
        if (declined < 0 || claimed < 0 || declinedDown < 0 || claimedDown < 0 || declinedConnects < 0 ||
            claimedConnects < 0 || duringRead < 0 || afterRead < 0 ||
            (shapedClaimedOk && (shapedClaimed < 0 || shapedClaimedDown < 0)))
          status = 1;
      }
    }
  }
  server.stop();
  serving.join();
  crowd.clear();
  std::filesystem::remove_all(folder);
  return status;
}
