// Per-application bypass end to end: the network service runs a packet
// tunnel to a real test gateway and an app-proxy session that excludes one
// sealed bundle, in the gateway's client namespace. A server on the
// gateway's side tells each client the address it sees: the tunnel's
// virtual address, or the client's own physical one for the excluded
// bundle, whose packets never touch the tunnel device.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <kelvora/build_settings.h>

#include "extension/identity/application_identity.h"
#include "extension/service/app_proxy_session.h"
#include "extension/service/service.h"
#include "extension/service/tunnel_session.h"
#include "platform/pathmonitor/fake_path_monitor.h"
#include "platform/proxy/interception.h"
#include "platform/trust/trust.h"
#include "tests/codesign/support/test_pki.h"
#include "tests/proxy/support/who_server.h"
#include "tests/support/gateway/test_gateway.h"
#include "tests/support/shell/shell.h"

// Declared so posix_spawnp can be handed the test's own environment, which lets the tcpdump
// started through `ip netns exec` run with the same PATH and settings.
extern char** environ;

namespace kvr {
namespace {
using identity::ApplicationIdentity;
using testing::TestGateway;
using testing::WhoServer;
using namespace std::chrono_literals;

// It is added as a /32 on the gateway namespace's loopback, so the client can reach it only by
// routing through the gateway: either over the tunnel or directly over veth0.
constexpr const char* kServer = "192.0.2.80";         // on the gateway's side
// The server reports this address for every flow that went through the tunnel device, and the case
// tables below compare against it.
constexpr const char* kVirtualAddress = "203.0.113.100";  // the pool's first lease
// The session must create its device under exactly this name, because one capture and several
// tcpdump filters below refer to it.
constexpr const char* kTun = "kvrtun7";

// Gives back the command's output as one string, so the checks below can read "" as "nothing
// printed or matched".
std::string run(const std::string& command) { return kvr::testing::shellOutput(command); }

// Resolves only the gateway's server name, to the gateway's address, so the tunnel provider finds
// the test gateway without DNS. Any other host yields nullopt, while interface addresses still
// come from the real system resolver.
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

// tcpdump on one device of the client namespace, in immediate mode, from
// the moment it listens.
class Capture {
 public:
  // Spawns tcpdump through `ip netns exec`, with stdout sent to /dev/null and stderr sent into a
  // pipe. It then blocks until tcpdump has printed "listening on" or the pipe has ended, so that
  // packets sent after construction are captured; listening() reports which of the two happened.
  Capture(const std::string& ns, const std::string& device, const std::string& file) : file_(file) {
    std::vector<std::string> args{"ip", "netns", "exec", ns, "tcpdump", "-i", device, "-n", "-U", "--immediate-mode", "-w", file};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int messages[2];
    // If the pipe cannot be made, the object keeps pid -1 and listening false, so the caller's
    // assertion fails instead of hanging.
    if (::pipe2(messages, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, messages[1], 2);
    // A failed spawn leaves pid_ at -1, which skips both the read loop and the kill in stop().
    if (posix_spawnp(&pid_, "ip", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(messages[1]);
    std::string said;
    char chunk[256];
    // Stderr can arrive in pieces, so chunks are added until the marker appears anywhere in the
    // accumulated text. EINTR retries the read; an error or end of stream stops the loop.
    while (pid_ > 0 && said.find("listening on") == std::string::npos) {
      ssize_t got = ::read(messages[0], chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      said.append(chunk, static_cast<std::size_t>(got));
    }
    listening_ = said.find("listening on") != std::string::npos;
    // The read end stays open until stop(), so tcpdump's later stderr writes still have a reader.
    messages_ = messages[0];
  }
  // tcpdump is stopped before its file is deleted.
  ~Capture() {
    stop();
    std::filesystem::remove(file_);
  }
  bool listening() const { return listening_; }
  // SIGTERM followed by waitpid lets tcpdump finish its file before packets() reads it. Resetting
  // pid_ and messages_ to -1 makes a second call, such as the one in the destructor, do nothing.
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (messages_ >= 0) ::close(std::exchange(messages_, -1));
  }
  // The captured packets that match filter, one line each.
  std::string packets(const std::string& filter) const {
    // The filter is wrapped in single quotes for the shell, so it must contain none itself. Read
    // errors are discarded, so an unreadable file also yields "".
    return run("tcpdump -n -r " + file_ + " '" + filter + "' 2>/dev/null");
  }

 private:
  std::string file_;
  pid_t pid_ = -1;
  int messages_ = -1;
  bool listening_ = false;
};

class GatewayBypassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = TestGateway::unavailableReason()) GTEST_SKIP() << "real gateway unavailable: " << *reason;
  }
  void TearDown() override {
    // home_ holds the thread's original network namespace. Returning the thread there keeps later
    // tests on this thread out of the client namespace, and the anchor file that the test set is
    // cleared as well.
    if (home_ >= 0) {
      ::setns(home_, CLONE_NEWNET);
      ::close(home_);
    }
    trust::setAnchorFile(std::nullopt);
  }

  // Stays -1 until the test opens it, and TearDown restores the namespace only when it has been
  // set.
  int home_ = -1;
};

TEST_F(GatewayBypassTest, ExcludedBundleBypassesTheTunnelOthersGoThroughIt) {
  TestGateway gateway;
  // The gateway's CA becomes the trust anchor so the tunnel can verify the gateway; TearDown
  // resets it.
  trust::setAnchorFile(gateway.caFile());
  const std::string client = gateway.clientNamespace();
  // The server, and the physical network's default route (which the tunnel
  // overrides for everything but the bypass).
  run("ip -n " + gateway.gatewayNamespace() + " addr add " + kServer + "/32 dev lo");
  // This route is the physical way that bypassed flows take once the tunnel holds the default for
  // everything else.
  run("ip -n " + client + " route add default via " + TestGateway::kGatewayAddress + " dev veth0");
  WhoServer who(gateway.gatewayNamespace(), kServer);
  ASSERT_TRUE(who.ok());

  // Sealed bundles: the excluded one, and the same program under another team.
  testing::TempDir dir;
  testing::TestPki pki(dir.path());
  auto root = pki.root("root");
  // Two leaves under one root, with different team strings: the same program signed for two teams,
  // so only the signing identity tells the bundles apart.
  auto team = pki.leaf(root, "team", "ABCDE12345");
  auto otherTeam = pki.leaf(root, "other", "ZYXWV98765");
  // The root is trusted, so both bundles validate; the only difference between them is their
  // identity.
  pki.trust("", root.certificate);
  auto excluded = testing::makeBundle(dir.path(), "Excluded.app", "Probe", KVR_FLOW_PROBE);
  testing::signBundle(excluded, team, "com.example.excluded", "Probe");
  auto other = testing::makeBundle(dir.path(), "Other.app", "Probe", KVR_FLOW_PROBE);
  testing::signBundle(other, otherTeam, "com.example.other", "Probe");
  // The token for the excluded bundle's identity goes into excludedApplications below.
  auto token = ApplicationIdentity::fromApplicationURL(excluded)->token();
  ASSERT_TRUE(token);

  // From here on this thread, and every thread it starts, is in the client namespace.
  home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  int ns = ::open(("/var/run/netns/" + client).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(ns, 0);
  ASSERT_EQ(::setns(ns, CLONE_NEWNET), 0);
  ::close(ns);

  // The pid in the folder name keeps concurrent runs apart.
  auto folder = std::filesystem::temp_directory_path() / ("kvr-bypass-e2e-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  service::ServiceOptions options;
  options.socketPath = (folder / "network.sock").string();
  options.core.stateFolder = folder / "state";
  service::TunnelSessionOptions tunnel;
  tunnel.tunnel.interfaceName = kTun;
  auto name = gateway.serverName();
  // Captures name by value, so the factory keeps its own copy whenever the session calls it.
  tunnel.environment = [name] {
    PacketTunnelProvider::Environment environment;
    environment.resolver = std::make_shared<GatewayResolver>(name, TestGateway::kGatewayAddress);
    environment.bundle = platform::Bundle(std::filesystem::path(KVR_SOURCE_DIR) / "resources");
    return environment;
  };
  service::AppProxySessionOptions appProxy;
  // The fake monitor reports a satisfied path over veth0 alone, as wired Ethernet, for each bypass
  // provider the factory creates.
  const platform::NetworkInterface physical{"veth0", ::if_nametoindex("veth0"), platform::InterfaceType::wiredEthernet};
  appProxy.dependencies = [physical] {
    auto monitor = std::make_unique<platform::FakePathMonitor>();
    monitor->setPath(platform::satisfiedPath({physical}));
    BypassProxyProvider::Dependencies dependencies;
    dependencies.monitor = std::move(monitor);
    return dependencies;
  };
  // Each profile kind maps to its session factory; save and start below reach a factory through
  // the profile's kind.
  options.core.factories[nevpn::ProfileKind::packetTunnel] = service::tunnelSessionFactory(tunnel);
  options.core.factories[nevpn::ProfileKind::appProxy] = service::appProxySessionFactory(appProxy);
  service::Service server(options);
  ASSERT_TRUE(server.listen());
  // This thread is created after setns, so the service runs in the client namespace; run() keeps
  // serving until server.stop().
  std::thread serving([&] { server.run(); });

  const std::string probe = excluded + "/Contents/MacOS/Probe";
  auto tcp = [](const std::string& program) {
    // The probe sends 200000 bytes over TCP and prints the address the server saw, followed by "
    // ok".
    return testing::runProgram({program, "tcp", kServer, std::to_string(WhoServer::kPort), "200000"});
  };
  auto udp = [](const std::string& program) {
    return testing::runProgram({program, "udp", kServer, std::to_string(WhoServer::kPort)});
  };
  {
    service::ServiceClient control(options.socketPath);
    ASSERT_TRUE(control.connected());
    ASSERT_TRUE(control.call({{"op", "subscribe"}}));
    // Saves the profile as enabled and starts it, then skips pushes for other profiles and
    // "connecting" pushes until another status arrives for this id, or until 60 s pass with no
    // push; that status must be "connected". It returns "" only when the save failed; a failed
    // start still returns the id and is caught by the EXPECTs.
    auto startProfile = [&](nevpn::Profile profile, nlohmann::json startOptions) -> std::string {
      profile.enabled = true;
      auto saved = control.call({{"op", "save"}, {"profile", nevpn::profileToJson(profile)}});
      EXPECT_TRUE(saved && (*saved)["ok"] == true);
      if (!saved || (*saved)["ok"] != true) return "";
      std::string id = (*saved)["profile"]["identifier"];
      auto answer = control.call({{"op", "start"}, {"identifier", id}, {"options", startOptions}});
      EXPECT_TRUE(answer && (*answer)["ok"] == true) << (answer ? answer->dump() : "");
      std::optional<nlohmann::json> push;
      while ((push = control.nextPush(60s)) && ((*push)["identifier"] != id || (*push)["status"] == "connecting")) {
      }
      EXPECT_TRUE(push && (*push)["status"] == "connected") << (push ? push->dump() : "no status");
      return id;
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
    bypassProtocol.providerConfiguration = {{"schema", 1}, {"excludedApplications", {*token}}};
    bypass.protocolConfiguration = bypassProtocol;

    // The bypass session is started first and the tunnel second, each one waited on until
    // connected; the password travels only in the start options.
    std::string bypassId = startProfile(bypass, nlohmann::json::object());
    std::string packetId = startProfile(packet, {{"password", gateway.options().users.front().password}});
    ASSERT_FALSE(bypassId.empty());
    ASSERT_FALSE(packetId.empty());

    {
      // Both captures listen in the client namespace before any probe runs. Their scope ends
      // before the sessions stop, which also deletes the capture files.
      Capture onTun(client, kTun, (folder / "tun.pcap").string());
      Capture onVeth(client, "veth0", (folder / "veth.pcap").string());
      ASSERT_TRUE(onTun.listening() && onVeth.listening());
      struct Case {
        const char* name;
        std::string program;
        std::string seen;
      } cases[] = {
          {"the excluded bundle", probe, TestGateway::kClientAddress},
          {"a program outside any bundle", KVR_FLOW_PROBE, kVirtualAddress},
          {"another team's bundle", other + "/Contents/MacOS/Probe", kVirtualAddress},
      };
      // Each program runs once over TCP and once over UDP; only TCP appends " ok" to the address
      // the server saw.
      for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tcp(c.program), std::make_pair(c.seen + " ok", true));
        EXPECT_EQ(udp(c.program), std::make_pair(c.seen, true));
      }
      // Escape attempts: other code using the excluded bundle's name, each
      // seen by the server with the tunnel's address.
      const std::string planted = (folder / "evil.so").string();
      // A copy of a system library serves as the planted library preloaded into the excluded
      // bundle's program; that flow must still show the tunnel's address.
      std::filesystem::copy_file("/lib/x86_64-linux-gnu/libm.so.6", planted);
      const std::string server = kServer, port = std::to_string(WhoServer::kPort);
      const std::string tunnelled = kVirtualAddress;
      struct Escape {
        const char* name;
        std::vector<std::string> command;
        std::string seen;
      } escapes[] = {
          {"a planted library preloaded",
           {"/usr/bin/env", "LD_PRELOAD=" + planted, probe, "tcp", server, port, "1000"},
           tunnelled + " ok"},
          {"the bundle under a plain program's trace", {KVR_FLOW_PROBE, "traced", probe, "udp", server, port}, tunnelled},
          {"a plain program's TCP socket inherited by the bundle",
           {KVR_FLOW_PROBE, "inherit", "tcp", server, port, probe},
           tunnelled + " ok"},
          {"a plain program's UDP socket inherited by the bundle",
           {KVR_FLOW_PROBE, "inherit", "udp", server, port, probe},
           tunnelled},
      };
      // Every escape command must print the tunnel's address, never the client's physical one.
      for (const auto& e : escapes) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(testing::runProgram(e.command), std::make_pair(e.seen, true));
      }
      // A query to the tunnel's DNS server is answered through the tunnel,
      // whoever sends it: the excluded bundle's too, over UDP and TCP.
      const std::string dns = gateway.options().dnsServers.front();
      const std::string answer = gateway.options().dnsAnswer;
      struct Query {
        const char* name;
        std::string program;
        const char* transport;
      } queries[] = {
          {"the excluded bundle over UDP", probe, "udp"},
          {"the excluded bundle over TCP", probe, "tcp"},
          {"a program outside any bundle over UDP", KVR_FLOW_PROBE, "udp"},
      };
      for (const auto& q : queries) {
        SCOPED_TRACE(q.name);
        // Every sender, including the excluded bundle, must get the gateway's answer.
        EXPECT_EQ(testing::runProgram({q.program, "dns", dns, "53", q.transport}), std::make_pair(answer, true));
      }
      // The excluded bundle's other flows stay excluded after its queries.
      EXPECT_EQ(udp(probe), std::make_pair(std::string(TestGateway::kClientAddress), true));
      // Stopping both captures completes their files before the filters below read them.
      onTun.stop();
      onVeth.stop();
      // No query left on the physical link; the tunnel carried them all.
      EXPECT_EQ(onVeth.packets("port 53"), "");
      EXPECT_NE(onTun.packets(std::string("src host ") + kVirtualAddress + " and dst host " + dns + " and udp port 53"), "");
      EXPECT_NE(onTun.packets(std::string("src host ") + kVirtualAddress + " and dst host " + dns + " and tcp port 53"), "");
      // The excluded bundle's packets left in the clear from the physical address...
      EXPECT_NE(onVeth.packets(std::string("src host ") + TestGateway::kClientAddress + " and tcp port " + port), "");
      EXPECT_NE(onVeth.packets(std::string("src host ") + TestGateway::kClientAddress + " and udp port " + port), "");
      // ...and never touched the tunnel device, which carried the others.
      EXPECT_EQ(onTun.packets(std::string("host ") + TestGateway::kClientAddress), "");
      EXPECT_NE(onTun.packets(std::string("src host ") + kVirtualAddress + " and tcp port " + port), "");
      EXPECT_NE(onTun.packets(std::string("src host ") + kVirtualAddress + " and udp port " + port), "");
    }

    // Stops the bypass session and then the tunnel, waiting for each one's "disconnected" push or
    // 60 s without a push.
    for (const auto& id : {bypassId, packetId}) {
      EXPECT_EQ((*control.call({{"op", "stop"}, {"identifier", id}}))["ok"], true);
      std::optional<nlohmann::json> push;
      while ((push = control.nextPush(60s)) && ((*push)["identifier"] != id || (*push)["status"] != "disconnected")) {
      }
      EXPECT_TRUE(push);
    }
    // Nothing of the interception is left; the program takes the physical way.
    platform::proxy::InterceptOptions intercept;
    EXPECT_EQ(run("nft list table inet " + intercept.table + " 2>/dev/null"), "");
    EXPECT_EQ(run("ip rule show pref " + std::to_string(intercept.rulePriority)), "");
    EXPECT_EQ(run("ip route show table " + std::to_string(intercept.routingTable)), "");
    // With both sessions gone, a plain program reaches the server from the client's physical
    // address.
    EXPECT_EQ(tcp(KVR_FLOW_PROBE), std::make_pair(std::string(TestGateway::kClientAddress) + " ok", true));
  }
  // The serving thread is joined before the folder holding its socket and state is removed.
  server.stop();
  serving.join();
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace kvr
