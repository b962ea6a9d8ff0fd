// System IKEv2 profiles run by the service through the machine's charon
// (Debian's charon in the client namespace of a real test gateway): saved,
// started with the password in the start's options, reported, stopped; a
// refused password is the last disconnect error; and such a tunnel holds
// the machine's routes like any other.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "extension/service/ike_session.h"
#include "extension/service/service.h"
#include "tests/service/fake_backend.h"
#include "tests/support/client_charon/client_charon.h"
#include "tests/support/gateway/test_gateway.h"

using namespace std::chrono_literals;

namespace kvr::service {
namespace {

class ServiceIkeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = kvr::testing::TestGateway::unavailableReason()) GTEST_SKIP() << *reason;
    gateway = std::make_unique<kvr::testing::TestGateway>();
    charon = std::make_unique<kvr::testing::ClientCharon>(*gateway);
    folder = std::filesystem::temp_directory_path() / ("kvr-service-ike-" + std::to_string(getpid()));
    std::filesystem::remove_all(folder);
    ServiceOptions options;
    options.socketPath = (folder / "network.sock").string();
    options.core.stateFolder = folder / "state";
    vici::SessionOptions vici;
    vici.helperPath = KVR_VICI_HELPER;
    vici.viciUri = charon->viciUri();
    options.core.factories[nevpn::ProfileKind::ikev2] = ikeSessionFactory(vici);
    options.core.factories[nevpn::ProfileKind::packetTunnel] = testing::FakeSessions::factory(fakes);
    socketPath = options.socketPath;
    server = std::make_unique<Service>(options);
    ASSERT_TRUE(server->listen());
    serving = std::thread([this] { server->run(); });
  }
  void TearDown() override {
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
    return saved ? (*saved)["profile"].value("identifier", "") : "";
  }

  nevpn::Profile ikeProfile() {
    nevpn::Profile profile;
    profile.kind = nevpn::ProfileKind::ikev2;
    profile.localizedDescription = "Kelvora IKEv2";
    profile.enabled = true;
    nevpn::IKEv2Protocol protocol;
    protocol.serverAddress = protocol.remoteIdentifier = gateway->serverName();
    protocol.useExtendedAuthentication = true;
    protocol.username = "alice";
    protocol.passwordReference = std::vector<std::uint8_t>{1, 2, 3};
    protocol.includeAllNetworks = true;
    profile.protocolConfiguration = protocol;
    return profile;
  }

  // The statuses pushed until the session settles (connected or disconnected).
  std::string settle(ServiceClient& client) {
    std::optional<nlohmann::json> push;
    while ((push = client.nextPush(90s)) && ((*push)["status"] == "connecting" || (*push)["status"] == "disconnecting")) {
    }
    return push ? (*push)["status"].get<std::string>() : "none";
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
  EXPECT_TRUE((*status)["lastDisconnectError"].is_null());
  EXPECT_EQ(gateway->swanctl({"--list-sas"}).find("ESTABLISHED"), std::string::npos);
  EXPECT_EQ(charon->swanctl({"--list-conns"}).find(ikeConnectionName(0, id)), std::string::npos);
}

TEST_F(ServiceIkeTest, ARefusedPasswordIsTheLastDisconnectError) {
  ServiceClient client(socketPath);
  auto id = save(client, ikeProfile());
  client.call({{"op", "subscribe"}});
  client.call({{"op", "start"}, {"identifier", id}, {"options", {{"password", "wrong horse battery"}}}});
  ASSERT_EQ(settle(client), "disconnected");
  auto status = client.call({{"op", "status"}, {"identifier", id}});
  EXPECT_EQ((*status)["lastDisconnectError"]["domain"], nevpn::kVPNConnectionErrorDomain);
  EXPECT_EQ((*status)["lastDisconnectError"]["code"], nevpn::authenticationFailed);
}

}  // namespace
}  // namespace kvr::service
