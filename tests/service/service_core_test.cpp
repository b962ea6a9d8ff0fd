// The service's request handling without a socket: profiles per user, the
// store on disk, sessions owned by profiles, one tunnel at a time, pushes,
// and hostile requests.
#include "extension/service/service_core.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/service/fake_backend.h"

namespace kvr::service {
namespace {

using nevpn::ProfileKind;
using nlohmann::json;
using testing::FakeSessions;

class ServiceCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = std::filesystem::temp_directory_path() / ("kvr-core-" + std::to_string(getpid()));
    std::filesystem::remove_all(folder);
    makeCore();
  }
  void TearDown() override {
    core.reset();
    std::filesystem::remove_all(folder);
  }
  void makeCore() {
    core.reset();
    CoreOptions options;
    options.stateFolder = folder;
    options.version = "9.9";
    options.factories[ProfileKind::packetTunnel] = FakeSessions::factory(sessions);
    options.factories[ProfileKind::appProxy] = FakeSessions::factory(sessions);
    core = std::make_unique<ServiceCore>(options);
  }

  std::shared_ptr<Client> client(uid_t uid, std::vector<json>* pushes = nullptr) {
    auto c = std::make_shared<Client>();
    c->uid = uid;
    c->push = [pushes](const std::string& text) {
      if (pushes) pushes->push_back(json::parse(text));
      return true;
    };
    return c;
  }

  json call(const std::shared_ptr<Client>& c, const json& request) {
    auto text = request.dump();
    return json::parse(core->handle(c, text));
  }

  static json packetProfile(const std::string& server = "1.vpn.kelvora.example", bool enabled = true) {
    nevpn::Profile profile;
    profile.kind = ProfileKind::packetTunnel;
    profile.localizedDescription = "Kelvora Packet IKEv2";
    profile.enabled = enabled;
    nevpn::TunnelProviderProtocol protocol;
    protocol.serverAddress = server;
    protocol.providerConfiguration = {{"schema", 1}, {"chinaBypass", false}};
    profile.protocolConfiguration = protocol;
    return nevpn::profileToJson(profile);
  }

  std::string save(const std::shared_ptr<Client>& c, json profile) {
    auto answer = call(c, {{"op", "save"}, {"profile", profile}});
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    return answer["profile"]["identifier"].get<std::string>();
  }

  std::string statusOf(const std::shared_ptr<Client>& c, const std::string& identifier) {
    return call(c, {{"op", "status"}, {"identifier", identifier}})["status"];
  }

  std::filesystem::path folder;
  std::shared_ptr<FakeSessions> sessions = std::make_shared<FakeSessions>();
  std::unique_ptr<ServiceCore> core;
};

TEST_F(ServiceCoreTest, MalformedRequestsAreAnsweredWithAnError) {
  auto alice = client(1000);
  const char* cases[] = {
      "", "{", "[]", "5", "\"op\"", "null", R"({"op":1})", R"({"op":"format"})", R"({"op":"loadAll"})",
      R"({"op":"loadAll","kind":3})", R"({"op":"loadAll","kind":"vpn"})", R"({"op":"save"})",
      R"({"op":"save","profile":[]})", R"({"op":"status"})", R"({"op":"status","identifier":7})",
      R"({"op":"start","identifier":""})", R"({"op":"start","identifier":"x","options":[1]})",
      R"({"op":"start","identifier":"x","options":{"password":5}})", R"({"op":"stop","identifier":{}})",
      R"({"op":"hello","id":-1})", R"({"op":"hello","id":"1"})", "{\"op\":\"hello\"\xff}",
  };
  for (const char* text : cases) {
    std::string request = text;
    auto answer = json::parse(core->handle(alice, request));
    EXPECT_EQ(answer["ok"], false) << text;
    EXPECT_TRUE(answer["error"]["domain"].is_string() && answer["error"]["code"].is_number_integer()) << text;
  }
  // The connection's later requests are answered as before.
  auto hello = call(alice, {{"op", "hello"}, {"id", 7}});
  EXPECT_EQ(hello["ok"], true);
  EXPECT_EQ(hello["id"], 7);
  EXPECT_EQ(hello["version"], "9.9");
  EXPECT_EQ(hello["uid"], 1000);
}

TEST_F(ServiceCoreTest, ProfilesRoundTripAndStayWithTheirUser) {
  auto alice = client(1000), bob = client(1001);
  auto id = save(alice, packetProfile());
  auto loaded = call(alice, {{"op", "loadAll"}, {"kind", "packetTunnel"}});
  ASSERT_EQ(loaded["profiles"].size(), 1u);
  EXPECT_EQ(loaded["profiles"][0]["profile"]["identifier"], id);
  EXPECT_EQ(loaded["profiles"][0]["status"], "disconnected");
  EXPECT_TRUE(call(alice, {{"op", "loadAll"}, {"kind", "appProxy"}})["profiles"].empty());
  // Bob sees nothing of Alice's, cannot replace, start or stop her profile.
  EXPECT_TRUE(call(bob, {{"op", "loadAll"}, {"kind", "packetTunnel"}})["profiles"].empty());
  auto replaced = packetProfile("2.vpn.kelvora.example");
  replaced["identifier"] = id;
  EXPECT_EQ(call(bob, {{"op", "save"}, {"profile", replaced}})["error"]["code"], nevpn::configurationStale);
  EXPECT_EQ(call(bob, {{"op", "start"}, {"identifier", id}})["error"]["code"], nevpn::configurationUnknown);
  EXPECT_EQ(statusOf(bob, id), "invalid");
  ASSERT_EQ(call(alice, {{"op", "start"}, {"identifier", id}})["ok"], true);
  call(bob, {{"op", "stop"}, {"identifier", id}});
  EXPECT_EQ(statusOf(alice, id), "connected");
  // Alice's replacement keeps the identifier and survives a new service.
  EXPECT_EQ(call(alice, {{"op", "save"}, {"profile", replaced}})["ok"], true);
  makeCore();
  loaded = call(alice, {{"op", "loadAll"}, {"kind", "packetTunnel"}});
  ASSERT_EQ(loaded["profiles"].size(), 1u);
  EXPECT_EQ(loaded["profiles"][0]["profile"]["protocol"]["serverAddress"], "2.vpn.kelvora.example");
  struct stat info {};
  ASSERT_EQ(stat((folder / "1000.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(ServiceCoreTest, NoPasswordIsStored) {
  auto alice = client(1000);
  auto id = save(alice, packetProfile());
  ASSERT_EQ(call(alice, {{"op", "start"}, {"identifier", id}, {"options", {{"password", "s3cret-Pa55"}}}})["ok"], true);
  ASSERT_EQ(sessions->started.size(), 1u);
  EXPECT_EQ(sessions->started[0]->options["password"], "s3cret-Pa55");
  std::ifstream file(folder / "1000.json");
  std::string text((std::istreambuf_iterator<char>(file)), {});
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
}

TEST_F(ServiceCoreTest, ADamagedStoreIsReportedAndKeptAside) {
  auto alice = client(1000);
  save(alice, packetProfile());
  const char* damage[] = {"{", "[]", R"({"version":2,"profiles":[]})", R"({"version":1,"profiles":[{"kind":"x"}]})"};
  for (const char* text : damage) {
    std::ofstream(folder / "1000.json", std::ios::trunc) << text;
    auto loaded = call(alice, {{"op", "loadAll"}, {"kind", "packetTunnel"}});
    EXPECT_EQ(loaded["ok"], false) << text;
    EXPECT_EQ(loaded["error"]["code"], nevpn::profileStoreDamaged) << text;
    EXPECT_TRUE(std::filesystem::exists(folder / "1000.json.damaged")) << text;
    // A new save starts afresh.
    save(alice, packetProfile());
  }
}

TEST_F(ServiceCoreTest, StartRules) {
  auto alice = client(1000);
  auto disabled = save(alice, packetProfile("1.vpn.kelvora.example", false));
  auto bare = packetProfile();
  bare["protocol"] = nullptr;
  auto noProtocol = save(alice, bare);
  nevpn::Profile ikev2;
  ikev2.kind = ProfileKind::ikev2;
  ikev2.enabled = true;
  nevpn::IKEv2Protocol ikev2Protocol;
  ikev2Protocol.serverAddress = "1.vpn.kelvora.example";
  ikev2.protocolConfiguration = ikev2Protocol;
  auto unsupported = save(alice, nevpn::profileToJson(ikev2));
  struct Case {
    std::string identifier;
    const char* domain;
    int code;
  };
  const Case cases[] = {
      {"no-such-profile", nevpn::kVPNErrorDomain, nevpn::configurationUnknown},
      {disabled, nevpn::kVPNErrorDomain, nevpn::configurationDisabled},
      {noProtocol, nevpn::kVPNErrorDomain, nevpn::configurationInvalid},
      {unsupported, nevpn::kServiceErrorDomain, nevpn::unsupportedKind},
  };
  for (const auto& c : cases) {
    auto answer = call(alice, {{"op", "start"}, {"identifier", c.identifier}});
    EXPECT_EQ(answer["error"]["domain"], c.domain) << c.identifier;
    EXPECT_EQ(answer["error"]["code"], c.code) << c.identifier;
  }
  EXPECT_TRUE(sessions->started.empty());
}

// root's IKEv2 client trusts whatever its store trusts: a profile saved over
// the socket may only name one of the service's VPN servers, as the packet
// tunnel's; one stored before the rule is refused at its start.
TEST_F(ServiceCoreTest, IkeProfilesNameOnlyTheServicesServers) {
  auto alice = client(1000);
  const auto ikeProfile = [](const std::string& server) {
    nevpn::Profile profile;
    profile.kind = ProfileKind::ikev2;
    profile.enabled = true;
    nevpn::IKEv2Protocol protocol;
    protocol.serverAddress = server;
    protocol.remoteIdentifier = server;
    profile.protocolConfiguration = protocol;
    return nevpn::profileToJson(profile);
  };
  struct Case {
    const char* server;
    bool saved;
  };
  const Case cases[] = {
      {"1.vpn.kelvora.example", true},       {"123456.vpn.kelvora.example", true},
      {"gateway.example", false},            {"1.vpn.kelvora.example.attacker.example", false},
      {"01.vpn.kelvora.example", false},     {"1.VPN.kelvora.example", false},
      {"", false},                           {"192.0.2.1", false},
      {"1.vpn.kelvora.example\n", false},
  };
  for (const auto& c : cases) {
    auto answer = call(alice, {{"op", "save"}, {"profile", ikeProfile(c.server)}});
    EXPECT_EQ(answer["ok"], c.saved) << c.server;
    if (!c.saved) {
      EXPECT_EQ(answer["error"]["code"], nevpn::configurationInvalid) << c.server;
    }
  }
  EXPECT_EQ(call(alice, {{"op", "loadAll"}, {"kind", "ikev2"}})["profiles"].size(), 2u);

  // A profile stored earlier with a foreign server does not start.
  auto id = save(alice, ikeProfile("7.vpn.kelvora.example"));
  core.reset();
  std::string stored;
  {
    std::ifstream in(folder / "1000.json");
    stored.assign(std::istreambuf_iterator<char>(in), {});
  }
  const std::string server = "\"serverAddress\":\"7.vpn.kelvora.example\"";
  const auto at = stored.find(server);
  ASSERT_NE(at, std::string::npos) << stored;
  stored.replace(at, server.size(), "\"serverAddress\":\"gateway.example\"");
  std::ofstream(folder / "1000.json", std::ios::trunc) << stored;
  makeCore();
  auto answer = call(alice, {{"op", "start"}, {"identifier", id}});
  EXPECT_EQ(answer["error"]["code"], nevpn::configurationInvalid);
  EXPECT_TRUE(sessions->started.empty());
}

TEST_F(ServiceCoreTest, OneTunnelOnTheMachineAtATime) {
  auto alice = client(1000), bob = client(1001);
  auto mine = save(alice, packetProfile());
  auto other = save(alice, packetProfile("2.vpn.kelvora.example"));
  auto bobs = save(bob, packetProfile());
  auto proxy = packetProfile();
  proxy["kind"] = "appProxy";
  auto aliceProxy = save(alice, proxy);
  auto bobProxy = save(bob, proxy);
  ASSERT_EQ(call(alice, {{"op", "start"}, {"identifier", mine}})["ok"], true);
  // Another user is told that it is someone else's tunnel.
  for (auto [c, id, code] : {std::tuple{alice, other, nevpn::tunnelBusy}, std::tuple{bob, bobs, nevpn::otherUsersSession}}) {
    auto answer = call(c, {{"op", "start"}, {"identifier", id}});
    EXPECT_EQ(answer["error"]["code"], code);
    EXPECT_EQ(answer["error"]["domain"], nevpn::kServiceErrorDomain);
  }
  // A second start of the running profile leaves it alone.
  EXPECT_EQ(call(alice, {{"op", "start"}, {"identifier", mine}})["ok"], true);
  EXPECT_EQ(sessions->started.size(), 1u);
  EXPECT_FALSE(sessions->started[0]->stopped);
  // The app proxy runs beside the tunnel, one at a time as well.
  EXPECT_EQ(call(alice, {{"op", "start"}, {"identifier", aliceProxy}})["ok"], true);
  EXPECT_EQ(call(bob, {{"op", "start"}, {"identifier", bobProxy}})["error"]["code"], nevpn::otherUsersSession);
  // Once the tunnel is down another may start.
  call(alice, {{"op", "stop"}, {"identifier", mine}});
  EXPECT_EQ(call(bob, {{"op", "start"}, {"identifier", bobs}})["ok"], true);
}

TEST_F(ServiceCoreTest, StatusIsPushedToEverySubscriberOfThatUser) {
  std::vector<json> first, second, stranger;
  auto a1 = client(1000, &first), a2 = client(1000, &second), b = client(1001, &stranger);
  auto id = save(a1, packetProfile());
  for (auto& c : {a1, a2, b}) EXPECT_EQ(call(c, {{"op", "subscribe"}})["ok"], true);
  call(a1, {{"op", "start"}, {"identifier", id}});
  sessions->started[0]->report(nevpn::VPNStatus::reasserting, std::nullopt);
  sessions->started[0]->report(nevpn::VPNStatus::connected, std::nullopt);
  sessions->started[0]->report(nevpn::VPNStatus::disconnected,
                               nevpn::VPNError{nevpn::kVPNConnectionErrorDomain, nevpn::authenticationFailed, ""});
  std::vector<std::string> expected{"connecting", "connected", "reasserting", "connected", "disconnected"};
  for (auto* pushes : {&first, &second}) {
    std::vector<std::string> seen;
    for (const auto& push : *pushes) {
      EXPECT_EQ(push["event"], "status");
      EXPECT_EQ(push["identifier"], id);
      seen.push_back(push["status"]);
    }
    EXPECT_EQ(seen, expected);
  }
  EXPECT_TRUE(stranger.empty());
  auto status = call(a2, {{"op", "status"}, {"identifier", id}});
  EXPECT_EQ(status["status"], "disconnected");
  EXPECT_EQ(status["lastDisconnectError"]["code"], nevpn::authenticationFailed);
  // A report after the end changes nothing.
  sessions->started[0]->report(nevpn::VPNStatus::connected, std::nullopt);
  EXPECT_EQ(statusOf(a1, id), "disconnected");
}

TEST_F(ServiceCoreTest, ASessionOutlivesItsClient) {
  std::vector<json> pushes;
  auto id = [&] {
    auto first = client(1000);
    auto identifier = save(first, packetProfile());
    call(first, {{"op", "subscribe"}});
    call(first, {{"op", "start"}, {"identifier", identifier}});
    core->removeClient(first);
    return identifier;
  }();
  auto later = client(1000, &pushes);
  EXPECT_EQ(statusOf(later, id), "connected");
  call(later, {{"op", "subscribe"}});
  call(later, {{"op", "stop"}, {"identifier", id}});
  ASSERT_EQ(pushes.size(), 2u);
  EXPECT_EQ(pushes[1]["status"], "disconnected");
  // Stopped by a client: no disconnect error.
  EXPECT_TRUE(call(later, {{"op", "status"}, {"identifier", id}})["lastDisconnectError"].is_null());
}

TEST_F(ServiceCoreTest, StopAllEndsEverySessionAndRefusesNewOnes) {
  auto alice = client(1000), bob = client(1001);
  auto a = save(alice, packetProfile());
  auto proxy = packetProfile();
  proxy["kind"] = "appProxy";
  auto b = save(bob, proxy);
  call(alice, {{"op", "start"}, {"identifier", a}});
  call(bob, {{"op", "start"}, {"identifier", b}});
  EXPECT_EQ(core->activeSessions(), 2u);
  EXPECT_TRUE(core->stopAll(std::chrono::seconds(5)));
  EXPECT_EQ(core->activeSessions(), 0u);
  // Both were asked to stop (and let go once they had).
  EXPECT_EQ(sessions->stops.load(), 2);
  EXPECT_EQ(call(alice, {{"op", "start"}, {"identifier", a}})["error"]["code"], nevpn::serviceUnavailable);
}

TEST_F(ServiceCoreTest, StopAllGivesUpOnASessionThatNeverEnds) {
  sessions->endOnStop = false;
  auto alice = client(1000);
  auto a = save(alice, packetProfile());
  call(alice, {{"op", "start"}, {"identifier", a}});
  EXPECT_FALSE(core->stopAll(std::chrono::milliseconds(1)));
  EXPECT_EQ(statusOf(alice, a), "disconnecting");
  sessions->started[0]->report(nevpn::VPNStatus::disconnected, std::nullopt);
}

}  // namespace
}  // namespace kvr::service
