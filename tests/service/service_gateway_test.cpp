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
#include "tests/service/service_gateway_fixture.h"
#include "tests/support/gateway/test_gateway.h"
#include "tests/support/memory/memory_scan.h"
#include "tests/support/shell/shell.h"

extern char** environ;

using namespace std::chrono_literals;
using kvr::testing::GatewayOptions;
using kvr::testing::TestGateway;

namespace kvr::service {
namespace {

using ServiceGatewayTest = kvr::testing::ServiceGatewayFixture;
using kvr::testing::kPassword;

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
