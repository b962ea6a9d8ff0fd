// KelvoraNetwork itself, run as a program in the client namespace of a real
// test gateway: a session through the host-side preferences, the service
// killed both ways mid-session, and no copy of the password left in its
// memory after a stop. Traffic stays inside the test's own namespaces.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <filesystem>
#include <fstream>
#include <thread>

#include <kelvora/build_settings.h>

#include "extension/service/service.h"
#include "platform/nevpn/service_preferences.h"
#include "tests/nevpn/coro_support.h"
#include "tests/support/gateway/test_gateway.h"
#include "tests/support/memory/memory_scan.h"
#include "tests/support/shell/shell.h"

extern char** environ;

using namespace std::chrono_literals;
using kvr::testing::GatewayOptions;
using kvr::testing::TestGateway;

namespace kvr::service {
namespace {

constexpr const char* kPassword = "Zq7-gateway-pass-4711";

class ServiceGatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = TestGateway::unavailableReason()) GTEST_SKIP() << "real gateway unavailable: " << *reason;
    GatewayOptions options;
    options.users = {{"alice", kPassword}};
    gateway = std::make_unique<TestGateway>(options);
    folder = std::filesystem::temp_directory_path() / ("kvr-service-gw-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    socketPath = (folder / "run" / "network.sock").string();
    // The service resolves the gateway's name, and manages a resolv.conf of the namespace's own.
    machineResolver = fileText("/etc/resolv.conf");
    hostsFolder = gateway->writeClientEtc();
  }

  void TearDown() override {
    if (service > 0) {
      kill(service, SIGKILL);
      waitpid(service, nullptr, 0);
    }
    if (gateway) kvr::testing::shellOutput("ip netns exec " + gateway->clientNamespace() + " true");
    EXPECT_EQ(fileText("/etc/resolv.conf"), machineResolver) << "the machine's resolver file changed";
    gateway.reset();
    std::filesystem::remove_all(hostsFolder);
    std::filesystem::remove_all(folder);
  }

  std::string inClient(const std::string& command) {
    return kvr::testing::shellOutput("ip netns exec " + gateway->clientNamespace() + " " + command);
  }

  // Starts the service program in the client namespace and waits until it answers.
  void startService() {
    std::vector<std::string> args{"ip", "netns", "exec", gateway->clientNamespace(), "env",
                                  "SSL_CERT_FILE=" + gateway->caFile(), KVR_SERVICE_PROGRAM, "--socket", socketPath,
                                  "--state", (folder / "state").string()};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    ASSERT_EQ(posix_spawnp(&service, "ip", nullptr, nullptr, argv.data(), environ), 0);
    for (int attempt = 0; attempt < 1000; ++attempt) {
      ServiceClient client(socketPath);
      if (client.connected() && client.call({{"op", "hello"}})) return;
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "the service never answered";
  }

  // The service's exit status once it has ended.
  int waitService() {
    int status = 0;
    waitpid(service, &status, 0);
    service = -1;
    return status;
  }

  nevpn::Profile packetProfile() {
    nevpn::Profile profile;
    profile.kind = nevpn::ProfileKind::packetTunnel;
    profile.localizedDescription = "Kelvora Packet IKEv2";
    profile.enabled = true;
    nevpn::TunnelProviderProtocol protocol;
    protocol.providerBundleIdentifier = std::string(KVR_REVERSE_DOMAIN_PREFIX) + ".kelvoraClient.Network";
    protocol.serverAddress = gateway->serverName();
    protocol.username = "alice";
    protocol.providerConfiguration = {{"schema", 1}, {"chinaBypass", true}};
    protocol.enforceRoutes = true;
    profile.protocolConfiguration = protocol;
    return profile;
  }

  // Starts a session through the service's socket and waits until it is connected.
  std::string connectedSession(ServiceClient& client) {
    auto saved = client.call({{"op", "save"}, {"profile", nevpn::profileToJson(packetProfile())}});
    EXPECT_TRUE(saved && (*saved)["ok"] == true);
    if (!saved || (*saved)["ok"] != true) return {};
    std::string id = (*saved)["profile"]["identifier"];
    client.call({{"op", "subscribe"}});
    auto started = client.call({{"op", "start"}, {"identifier", id}, {"options", {{"password", kPassword}}}});
    EXPECT_TRUE(started && (*started)["ok"] == true);
    std::optional<nlohmann::json> push;
    while ((push = client.nextPush(60s)) && (*push)["status"] == "connecting") {
    }
    EXPECT_TRUE(push && (*push)["status"] == "connected") << (push ? push->dump() : "no status");
    return id;
  }

  // What a session leaves on the machine: TUN devices, rules, routes.
  std::string tunnelDevices() { return inClient("ip -o link show type tun"); }
  std::string tunnelRules() {
    return inClient("sh -c \"ip -4 rule show; ip -6 rule show\" | grep -E '^1928[4-6]:' || true");
  }
  std::string tunnelRoutes() { return inClient("sh -c \"ip -4 route show table 19286; ip -6 route show table 19286\""); }

  bool dnsAnswered(std::uint16_t id) { return gateway->dnsAnswered(id); }

  std::unique_ptr<TestGateway> gateway;
  std::filesystem::path folder, hostsFolder;
  std::string machineResolver;

  static std::string fileText(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string socketPath;
  pid_t service = -1;
};

// Runs the event loop until done() or a bounded number of rounds.
template <typename Done>
bool turnUntil(Done done, std::chrono::seconds limit = 60s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < end) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  }
  return done();
}

TEST_F(ServiceGatewayTest, APacketTunnelThroughTheHostSideLayer) {
  startService();
  auto preferences = nevpn::ServiceVPNPreferences::create(socketPath);
  std::optional<nevpn::SaveResult> saved;
  auto save = kvr::testing::capture(preferences->saveToPreferences(packetProfile()), &saved);
  ASSERT_TRUE(turnUntil([&] { return saved.has_value(); }));
  ASSERT_FALSE(saved->error) << saved->error->message;
  std::optional<nevpn::LoadResult> loaded;
  auto load = kvr::testing::capture(preferences->loadAllFromPreferences(nevpn::ProfileKind::packetTunnel), &loaded);
  ASSERT_TRUE(turnUntil([&] { return loaded.has_value(); }));
  ASSERT_EQ(loaded->profiles.size(), 1u);
  EXPECT_EQ(loaded->profiles[0], saved->profile);
  auto connection = preferences->connection(saved->profile.identifier);
  EXPECT_EQ(connection->status(), nevpn::VPNStatus::disconnected);

  std::vector<nevpn::VPNStatus> seen;
  connection->addStatusObserver([&](nevpn::VPNStatus status) { seen.push_back(status); });
  std::optional<std::optional<nevpn::VPNError>> started;
  auto start = kvr::testing::capture(connection->startVPNTunnel({{"password", kPassword}}), &started);
  ASSERT_TRUE(turnUntil([&] { return started.has_value(); }));
  ASSERT_FALSE(*started) << (*started)->message;
  ASSERT_TRUE(turnUntil([&] { return connection->status() == nevpn::VPNStatus::connected || nevpn::isIdle(connection->status()); }));
  ASSERT_EQ(connection->status(), nevpn::VPNStatus::connected);
  EXPECT_EQ(seen.front(), nevpn::VPNStatus::connecting);
  EXPECT_TRUE(dnsAnswered(0x4c01));
  EXPECT_NE(tunnelRules(), "");

  connection->stopVPNTunnel();
  ASSERT_TRUE(turnUntil([&] { return connection->status() == nevpn::VPNStatus::disconnected; }));
  EXPECT_EQ(seen.back(), nevpn::VPNStatus::disconnected);
  EXPECT_EQ(tunnelDevices(), "");
  EXPECT_EQ(tunnelRules(), "");
  EXPECT_EQ(tunnelRoutes(), "");
  std::optional<std::optional<nevpn::VPNError>> last;
  auto fetch = kvr::testing::capture(connection->fetchLastDisconnectError(), &last);
  ASSERT_TRUE(turnUntil([&] { return last.has_value(); }));
  EXPECT_FALSE(*last);

  // The service's memory holds no copy of the password once the session is over.
  const auto found = kvr::testing::findSecretInMemory(service, kPassword);
  EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);

  kill(service, SIGTERM);
  EXPECT_EQ(waitService(), 0);
}

TEST_F(ServiceGatewayTest, SigtermStopsEverySessionCleanly) {
  startService();
  ServiceClient client(socketPath);
  auto id = connectedSession(client);
  ASSERT_NE(tunnelDevices(), "");
  ASSERT_NE(tunnelRoutes(), "");
  kill(service, SIGTERM);
  // The subscribed client hears the session end before the service goes.
  std::optional<nlohmann::json> push;
  while ((push = client.nextPush(60s)) && (*push)["status"] != "disconnected") {
  }
  EXPECT_TRUE(push);
  int status = waitService();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(tunnelDevices(), "");
  EXPECT_EQ(tunnelRules(), "");
  EXPECT_EQ(tunnelRoutes(), "");
  // The gateway was told: it holds no SA of ours any more.
  EXPECT_EQ(gateway->swanctl({"--list-sas"}).find("alice"), std::string::npos);
}

TEST_F(ServiceGatewayTest, AfterSigkillTheNextStartCleansUp) {
  startService();
  {
    ServiceClient client(socketPath);
    connectedSession(client);
  }
  ASSERT_NE(tunnelRules(), "");
  kill(service, SIGKILL);
  waitService();
  // What the killed service left behind is still there...
  EXPECT_NE(tunnelRules(), "");
  EXPECT_NE(tunnelRoutes(), "");
  // ...until the service starts again.
  startService();
  EXPECT_EQ(tunnelDevices(), "");
  EXPECT_EQ(tunnelRules(), "");
  EXPECT_EQ(tunnelRoutes(), "");
  // And it serves a new session as before.
  ServiceClient client(socketPath);
  connectedSession(client);
  EXPECT_TRUE(dnsAnswered(0x4c02));
  kill(service, SIGTERM);
  EXPECT_EQ(waitService(), 0);
  EXPECT_EQ(tunnelRules(), "");
}

}  // namespace
}  // namespace kvr::service
