// System IKEv2 profiles run by the service through the machine's charon
// (Debian's charon in the client namespace of a real test gateway): saved,
// started with the password in the start's options, reported, stopped; a
// refused password is the last disconnect error; and such a tunnel holds
// the machine's routes like any other.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "extension/service/ike_session.h"
#include "extension/service/service.h"
#include "tests/service/fake_backend.h"
#include "tests/support/client_charon/client_charon.h"
#include "tests/support/gateway/test_gateway.h"
#include "tests/support/probe/send_probe.h"
#include "tests/support/shell/shell.h"

extern char** environ;

using namespace std::chrono_literals;

namespace kvr::service {
namespace {

// Runs the service in-process on its own thread, with IKEv2 profiles handed to the real session
// factory against the client namespace's charon and packet-tunnel profiles handed to fakes, so a
// test can check that a refused start never reached a packet session.
class ServiceIkeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = kvr::testing::TestGateway::unavailableReason()) GTEST_SKIP() << *reason;
    gateway = std::make_unique<kvr::testing::TestGateway>();
    charon = std::make_unique<kvr::testing::ClientCharon>(*gateway);
    folder = std::filesystem::temp_directory_path() / ("kvr-service-ike-" + std::to_string(getpid()));
    // The folder is named by pid, so anything left there by an earlier run with the same pid is
    // removed before the service creates its socket and state.
    std::filesystem::remove_all(folder);
    ServiceOptions options;
    options.socketPath = (folder / "network.sock").string();
    options.core.stateFolder = folder / "state";
    vici::SessionOptions vici;
    vici.helperPath = KVR_VICI_HELPER;
    vici.viciUri = charon->viciUri();
    // One factory per profile kind; the IKEv2 one reaches charon through the helper program at the
    // vici URI of the client-side charon.
    options.core.factories[nevpn::ProfileKind::ikev2] = ikeSessionFactory(vici);
    options.core.factories[nevpn::ProfileKind::packetTunnel] = testing::FakeSessions::factory(fakes);
    socketPath = options.socketPath;
    server = std::make_unique<Service>(options);
    // Listening comes before the serving thread starts, so clients made in the tests find the
    // socket already bound.
    ASSERT_TRUE(server->listen());
    // run() blocks on this thread until TearDown calls stop().
    serving = std::thread([this] { server->run(); });
  }
  void TearDown() override {
    // server is only set when SetUp got past the skip; stop() must come before join(), or join()
    // would wait on a run() that never returns.
    if (server) {
      server->stop();
      serving.join();
      server.reset();
    }
    std::filesystem::remove_all(folder);
  }

  std::string save(ServiceClient& client, nevpn::Profile profile) {
    auto saved = client.call({{"op", "save"}, {"profile", nevpn::profileToJson(profile)}});
    EXPECT_TRUE(saved && (*saved)["ok"] == true);
    // value() with a default yields an empty identifier rather than throwing when the reply lacks
    // one.
    return saved ? (*saved)["profile"].value("identifier", "") : "";
  }

  nevpn::Profile ikeProfile() {
    nevpn::Profile profile;
    profile.kind = nevpn::ProfileKind::ikev2;
    profile.localizedDescription = "Kelvora IKEv2";
    profile.enabled = true;
    nevpn::IKEv2Protocol protocol;
    // Server address and remote identifier are both the gateway's name; extended authentication
    // takes the password from each start's options.
    protocol.serverAddress = protocol.remoteIdentifier = gateway->serverName();
    protocol.useExtendedAuthentication = true;
    protocol.username = "alice";
    protocol.passwordReference = std::vector<std::uint8_t>{1, 2, 3};
    // Including all networks is what makes the service hold IPv6 in the third test.
    protocol.includeAllNetworks = true;
    profile.protocolConfiguration = protocol;
    return profile;
  }

  // The statuses pushed until the session settles (connected or disconnected).
  std::string settle(ServiceClient& client) {
    std::optional<nlohmann::json> push;
    // Transitional statuses are skipped; a 90-second silence ends the loop and yields "none", so a
    // stalled session fails the assertion instead of hanging.
    while ((push = client.nextPush(90s)) && ((*push)["status"] == "connecting" || (*push)["status"] == "disconnecting")) {
    }
    return push ? (*push)["status"].get<std::string>() : "none";
  }

  // The helper processes whose parent is parent.
  static std::vector<pid_t> helpersOf(pid_t parent) {
    std::vector<pid_t> found;
    std::error_code error;
    // The error_code overloads keep the scan from throwing; a process that ends mid-scan simply
    // fails the executable comparison and is skipped.
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
      std::error_code ignored;
      if (std::filesystem::read_symlink(entry.path() / "exe", ignored) !=
          std::filesystem::weakly_canonical(KVR_VICI_HELPER, ignored))
        continue;
      std::ifstream stat(entry.path() / "stat");
      std::string text((std::istreambuf_iterator<char>(stat)), {});
      // The command name in stat sits in parentheses and may hold spaces or ')', so fields are
      // read after the last ')': for "812 (helper x) S 640 ..." state is S and the parent is 640.
      auto close = text.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(text.substr(close + 1));
      std::string state;
      pid_t ppid = 0;
      rest >> state >> ppid;
      // Zombies have already exited and are only awaiting their parent's wait, so they do not
      // count as lingering.
      if (ppid == parent && state != "Z") found.push_back(static_cast<pid_t>(std::stol(entry.path().filename().string())));
    }
    return found;
  }

  std::string inClient(const std::string& command) {
    return kvr::testing::shellOutput("ip netns exec " + gateway->clientNamespace() + " " + command);
  }

  std::unique_ptr<kvr::testing::TestGateway> gateway;
  std::unique_ptr<kvr::testing::ClientCharon> charon;
  std::shared_ptr<testing::FakeSessions> fakes = std::make_shared<testing::FakeSessions>();
  std::filesystem::path folder;
  std::string socketPath;
  std::unique_ptr<Service> server;
  std::thread serving;
};

TEST_F(ServiceIkeTest, ConnectsHoldsTheRoutesAndStops) {
  ServiceClient client(socketPath);
  auto id = save(client, ikeProfile());
  client.call({{"op", "subscribe"}});
  auto started = client.call({{"op", "start"}, {"identifier", id}, {"options", {{"password", "correct horse battery"}}}});
  ASSERT_TRUE(started && (*started)["ok"] == true);
  ASSERT_EQ(settle(client), "connected");
  EXPECT_NE(gateway->swanctl({"--list-sas"}).find("ESTABLISHED"), std::string::npos);

  // A bare packet-tunnel profile is enough to save; starting it while the IKEv2 tunnel is up must
  // be refused with tunnelBusy before any fake session starts.
  nevpn::Profile packet;
  packet.enabled = true;
  packet.protocolConfiguration = nevpn::TunnelProviderProtocol{};
  auto other = save(client, packet);
  auto refused = client.call({{"op", "start"}, {"identifier", other}});
  EXPECT_EQ((*refused)["error"]["code"], nevpn::tunnelBusy);
  EXPECT_TRUE(fakes->started.empty());

  ASSERT_EQ((*client.call({{"op", "stop"}, {"identifier", id}}))["ok"], true);
  ASSERT_EQ(settle(client), "disconnected");
  auto status = client.call({{"op", "status"}, {"identifier", id}});
  // A stop that was asked for leaves no last disconnect error.
  EXPECT_TRUE((*status)["lastDisconnectError"].is_null());
  EXPECT_EQ(gateway->swanctl({"--list-sas"}).find("ESTABLISHED"), std::string::npos);
  // The connection the service loaded into charon under its derived name is unloaded on stop.
  EXPECT_EQ(charon->swanctl({"--list-conns"}).find(ikeConnectionName(0, id)), std::string::npos);
}

TEST_F(ServiceIkeTest, ARefusedPasswordIsTheLastDisconnectError) {
  ServiceClient client(socketPath);
  auto id = save(client, ikeProfile());
  client.call({{"op", "subscribe"}});
  client.call({{"op", "start"}, {"identifier", id}, {"options", {{"password", "wrong horse battery"}}}});
  ASSERT_EQ(settle(client), "disconnected");
  auto status = client.call({{"op", "status"}, {"identifier", id}});
  // The refused password reaches the client as authenticationFailed in the VPN connection error
  // domain.
  EXPECT_EQ((*status)["lastDisconnectError"]["domain"], nevpn::kVPNConnectionErrorDomain);
  EXPECT_EQ((*status)["lastDisconnectError"]["code"], nevpn::authenticationFailed);
  // The failed session's helper does not linger.
  for (int i = 0; i < 100 && !helpersOf(getpid()).empty(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(helpersOf(getpid()).empty());
  EXPECT_EQ(charon->swanctl({"--list-conns"}).find(ikeConnectionName(0, id)), std::string::npos);
}

// The service program in the client namespace: while a connection that
// includes all networks is up, IPv6 is held (charon's selectors capture
// IPv4 only); killed with its helper, as systemd ends the unit's processes,
// it leaves the connection and its SA in charon until its next start.
TEST_F(ServiceIkeTest, IPv6IsHeldAndAKilledServiceLeavesNothingInCharonAfterItsNextStart) {
  const std::string cl = gateway->clientNamespace();
  // Each step is chained with &&, and "|| echo failed" turns any failing step into output, so
  // empty output means every address and route was added.
  ASSERT_EQ(kvr::testing::shellOutput("ip -n " + gateway->gatewayNamespace() + " -6 addr add 2001:db8:1::1/64 dev veth0 nodad && ip -n " +
                                      cl + " -6 addr add 2001:db8:1::2/64 dev veth0 nodad && ip -n " + cl +
                                      " -6 route add default via 2001:db8:1::1 dev veth0 || echo failed"),
            "");
  const auto realSocket = (folder / "real.sock").string();
  pid_t service = -1;
  // Kills and reaps the spawned service on every way out of the test body; it holds pid by
  // reference, so after the test reaps the service itself (pid -1) it does nothing.
  struct Reap {
    pid_t& pid;
    ~Reap() {
      if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
  } reap{service};
  auto startService = [&] {
    std::vector<std::string> args{"ip", "netns", "exec", cl, KVR_SERVICE_PROGRAM, "--socket", realSocket, "--state",
                                  (folder / "real-state").string(), "--vici", charon->viciUri(), "--vici-helper",
                                  KVR_VICI_HELPER};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    ASSERT_EQ(posix_spawnp(&service, "ip", nullptr, nullptr, argv.data(), environ), 0);
    // Polls hello for up to 2000 × 10 ms, about 20 seconds, before giving up.
    for (int attempt = 0; attempt < 2000; ++attempt) {
      ServiceClient probe(realSocket);
      if (probe.connected() && probe.call({{"op", "hello"}})) return;
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "the service never answered";
  };
  startService();
  std::string name;
  {
    ServiceClient client(realSocket);
    auto id = save(client, ikeProfile());
    name = ikeConnectionName(0, id);
    client.call({{"op", "subscribe"}});
    client.call({{"op", "start"}, {"identifier", id}, {"options", {{"password", "correct horse battery"}}}});
    ASSERT_EQ(settle(client), "connected");
  }
  auto block = inClient("nft list table inet kelvora_system_ike");
  // The counter of the IPv6 hold starts at zero, so the reading after the probes counts exactly
  // them.
  EXPECT_NE(block.find("counter packets 0"), std::string::npos) << block;
  // The probes run on a thread that enters the client's network namespace, leaving the test thread
  // in its own; one probe is unbound and one bound to veth0.
  std::thread([&] {
    int ns = open(("/var/run/netns/" + cl).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(setns(ns, CLONE_NEWNET), 0);
    close(ns);
    EXPECT_TRUE(kvr::testing::sendProbe({kvr::testing::ProbeKind::udp, AF_INET6, "2001:db8:2::9", 7201}));
    EXPECT_TRUE(kvr::testing::sendProbe({kvr::testing::ProbeKind::udp, AF_INET6, "2001:db8:2::9", 7201, "veth0"}));
  }).join();
  block = inClient("nft list table inet kelvora_system_ike");
  // A count of 2 means both IPv6 datagrams, bound or not, were caught by the hold.
  EXPECT_NE(block.find("counter packets 2"), std::string::npos) << block;

  auto helpers = helpersOf(service);
  // The service has one helper for the session; both are killed, and the connection and its SA
  // must then still be in charon.
  ASSERT_EQ(helpers.size(), 1u);
  kill(service, SIGKILL);
  for (pid_t helper : helpers) kill(helper, SIGKILL);
  waitpid(service, nullptr, 0);
  service = -1;
  EXPECT_NE(charon->swanctl({"--list-conns"}).find(name), std::string::npos);
  EXPECT_NE(charon->swanctl({"--list-sas"}).find(name), std::string::npos);

  startService();
  // The next start removes the leftover connection and SA from charon and all nft tables before it
  // answers hello.
  EXPECT_EQ(charon->swanctl({"--list-conns"}).find(name), std::string::npos);
  EXPECT_EQ(charon->swanctl({"--list-sas"}).find(name), std::string::npos);
  EXPECT_EQ(inClient("nft list tables"), "");
  // A SIGTERM with nothing running must end the service with exit status 0.
  kill(service, SIGTERM);
  int status = 0;
  waitpid(service, &status, 0);
  service = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace kvr::service
