// The service's request handling without a socket: profiles per user, the
// store on disk, sessions owned by profiles, one tunnel at a time, pushes,
// and hostile requests.
#include "extension/service/service_core.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/service/fake_backend.h"

namespace kvr::service {
namespace {

using namespace std::chrono_literals;

using nevpn::ProfileKind;
using nlohmann::json;
using testing::FakeSessions;

// Each test gets a fresh state folder in the temp directory, named by the process id, and a core
// whose two session factories share one FakeSessions, so started sessions, stops and releases are
// counted across both kinds.
class ServiceCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = std::filesystem::temp_directory_path() / ("kvr-core-" + std::to_string(getpid()));
    // Cleared first so that a store left by an earlier run with the same pid is not loaded.
    std::filesystem::remove_all(folder);
    makeCore();
  }
  void TearDown() override {
    // The core goes first, so its sessions end before the folder it stores to is removed.
    core.reset();
    std::filesystem::remove_all(folder);
  }
  // Also called within a test to stand up a new service over the same folder; the old core is
  // destroyed before the new one reads the store.
  void makeCore() {
    core.reset();
    CoreOptions options;
    options.stateFolder = folder;
    options.version = "9.9";
    options.factories[ProfileKind::packetTunnel] = FakeSessions::factory(sessions);
    options.factories[ProfileKind::appProxy] = FakeSessions::factory(sessions);
    // Records how many backends were released at each call of the hook; the lock is needed because
    // the test reads the vector while polling from its own thread.
    options.backendsReleased = [this] {
      std::lock_guard lock(releasedLock);
      releasedAtHook.push_back(sessions->released.load());
    };
    core = std::make_unique<ServiceCore>(options);
  }

  // A client of the given uid whose pushes are parsed and appended to pushes when given, and
  // dropped otherwise; each push reports success.
  std::shared_ptr<Client> client(uid_t uid, std::vector<json>* pushes = nullptr) {
    auto c = std::make_shared<Client>();
    c->uid = uid;
    c->push = [pushes](const std::string& text) {
      if (pushes) pushes->push_back(json::parse(text));
      return true;
    };
    return c;
  }

  // Sends request as text through the core's handler and parses the answer, just as a socket
  // connection would pass it along.
  json call(const std::shared_ptr<Client>& c, const json& request) {
    auto text = request.dump();
    return json::parse(core->handle(c, text));
  }

  // Built from nevpn types and converted with profileToJson, so the JSON has the shape the core
  // reads back; a packet tunnel with a tunnel provider protocol, enabled unless asked otherwise.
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

  // Fails the test if the save is refused; returns the identifier the core gave or kept.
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
  // How many backends were gone at each call of the release hook.
  std::mutex releasedLock;
  std::vector<int> releasedAtHook;
  std::unique_ptr<ServiceCore> core;
};

// Every text must be answered with ok false and an error carrying a string domain and an integer
// code: bad JSON, JSON that is not an object, a missing or unknown op, fields of the wrong type,
// an empty identifier, a negative or string id, and a byte that is not valid UTF-8.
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

// Runs work on a thread with a stack of stackBytes, as a small service
// thread would have.
void onSmallStack(std::size_t stackBytes, std::function<void()> work) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, stackBytes);
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attributes,
                [](void* argument) -> void* {
                  (*static_cast<std::function<void()>*>(argument))();
                  return nullptr;
                },
                &work),
            0);
  pthread_attr_destroy(&attributes);
  pthread_join(thread, nullptr);
}

// On a 1 MiB stack, requests nested thousands of levels deep must be refused with invalidRequest,
// whether the depth sits in a provider configuration, an on-demand rule or the bare request.
TEST_F(ServiceCoreTest, DeeplyNestedRequestsAreRefusedOnASmallStack) {
  auto alice = client(1000);
  // The fuzzer's case: one 64 KiB save whose configuration is 32,551 nested arrays.
  auto nested = [](std::size_t depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  // objects(2) gives {"a":{"a":1}}.
  auto objects = [](std::size_t depth) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += R"({"a":)";
    return text + "1" + std::string(depth, '}');
  };
  // A save whose profile holds value where the placeholder stands.
  auto saveWith = [&](json profile, const std::string& value) {
    auto text = json{{"op", "save"}, {"profile", std::move(profile)}}.dump();
    return text.replace(text.find("\"@deep@\""), 8, value);
  };
  auto configured = packetProfile();
  configured["protocol"]["providerConfiguration"]["a"] = "@deep@";
  auto ruled = packetProfile();
  ruled["onDemandRules"] = {{{"a", "@deep@"}}};
  struct Case {
    const char* what;
    std::string request;
  };
  const Case cases[] = {
      {"arrays in the configuration", saveWith(configured, nested(32551, '[', ']'))},
      {"objects in a rule", saveWith(ruled, objects(2000))},
      {"a bare request", nested(32000, '[', ']')},
  };
  for (const auto& c : cases) {
    // Each request stays within the message limit, so a refusal comes from its depth and not from
    // its size.
    ASSERT_LE(c.request.size(), nevpn::wire::kMaxMessage) << c.what;
    std::string answer;
    onSmallStack(1 << 20, [&] {
      // The handler gets its own copy of the text on the small thread.
      auto request = c.request;
      answer = core->handle(alice, request);
    });
    auto parsed = json::parse(answer);
    EXPECT_EQ(parsed["ok"], false) << c.what;
    EXPECT_EQ(parsed["error"]["code"], nevpn::invalidRequest) << c.what;
  }
  // Configurations of ordinary depth are kept.
  auto profile = packetProfile();
  profile["protocol"]["providerConfiguration"]["rules"] = {{{"match", {{"domains", {"a.example", "b.example"}}}}}};
  save(alice, profile);
  EXPECT_TRUE(call(alice, {{"op", "loadAll"}, {"kind", "packetTunnel"}})["ok"]);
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
  // A foreign identifier looks like one that is not there: a save with it is stale, a start finds
  // it unknown, and its status is invalid.
  EXPECT_EQ(call(bob, {{"op", "save"}, {"profile", replaced}})["error"]["code"], nevpn::configurationStale);
  EXPECT_EQ(call(bob, {{"op", "start"}, {"identifier", id}})["error"]["code"], nevpn::configurationUnknown);
  EXPECT_EQ(statusOf(bob, id), "invalid");
  ASSERT_EQ(call(alice, {{"op", "start"}, {"identifier", id}})["ok"], true);
  // The stop by uid 1001 is ignored: the profile stays connected.
  call(bob, {{"op", "stop"}, {"identifier", id}});
  EXPECT_EQ(statusOf(alice, id), "connected");
  // Alice's replacement keeps the identifier and survives a new service.
  EXPECT_EQ(call(alice, {{"op", "save"}, {"profile", replaced}})["ok"], true);
  // A new core over the same folder must find the replacement in the store.
  makeCore();
  loaded = call(alice, {{"op", "loadAll"}, {"kind", "packetTunnel"}});
  ASSERT_EQ(loaded["profiles"].size(), 1u);
  EXPECT_EQ(loaded["profiles"][0]["profile"]["protocol"]["serverAddress"], "2.vpn.kelvora.example");
  // The store is one file per uid, readable and writable by its owner only.
  struct stat info {};
  ASSERT_EQ(stat((folder / "1000.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// A password given in a start's options reaches the session but never the store file.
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
  // Damage of every kind: text that is not JSON, the wrong top-level type, a version of the wrong
  // value or type, profiles that are not a list of valid profiles, and a list nested 5000 levels
  // deep.
  const std::string damage[] = {
      "{",
      "[]",
      R"({"version":2,"profiles":[]})",
      R"({"version":1,"profiles":[{"kind":"x"}]})",
      R"({"version":"1","profiles":[]})",
      R"({"version":1.0,"profiles":[]})",
      R"({"version":null,"profiles":[]})",
      R"({"version":1,"profiles":{}})",
      R"({"version":1,"profiles":[[]]})",
      R"({"version":1,"profiles":)" + std::string(5000, '[') + std::string(5000, ']') + "}",
  };
  // The damage reaches the user's next loadAll whichever request came
  // upon it first; the file is kept aside.
  const char* firstRequests[] = {"loadAll", "status", "start", "save"};
  // Ten damages times four first requests give forty rounds; each round removes the last
  // kept-aside file and writes the damaged store afresh.
  for (const auto& text : damage) {
    for (const char* first : firstRequests) {
      SCOPED_TRACE(text.substr(0, 60) + " found by " + first);
      std::filesystem::remove(folder / "1000.json.damaged");
      std::ofstream(folder / "1000.json", std::ios::trunc) << text;
      auto answer = std::string(first) == "save" ? call(alice, {{"op", "save"}, {"profile", packetProfile()}})
                    : std::string(first) == "loadAll"
                        ? call(alice, {{"op", "loadAll"}, {"kind", "packetTunnel"}})
                        : call(alice, {{"op", first}, {"identifier", "some-profile"}});
      // A status finds no profile; the others fail.
      if (std::string(first) != "status") {
        EXPECT_EQ(answer["ok"], false);
      }
      // When the first request was not a loadAll, the damage is kept for the next loadAll; a first
      // loadAll reports it itself.
      if (std::string(first) != "loadAll") {
        auto loaded = call(alice, {{"op", "loadAll"}, {"kind", "packetTunnel"}});
        EXPECT_EQ(loaded["ok"], false);
        EXPECT_EQ(loaded["error"]["code"], nevpn::profileStoreDamaged);
      } else {
        EXPECT_EQ(answer["error"]["code"], nevpn::profileStoreDamaged);
      }
      // The damaged text is moved aside to a .damaged file next to the store.
      EXPECT_TRUE(std::filesystem::exists(folder / "1000.json.damaged"));
      // Reported once; a new save starts afresh.
      EXPECT_EQ(call(alice, {{"op", "loadAll"}, {"kind", "packetTunnel"}})["ok"], true);
      save(alice, packetProfile());
    }
  }
}

TEST_F(ServiceCoreTest, ASaveThatLoadAllCouldNotAnswerIsRefused) {
  auto alice = client(1000);
  // Each such profile carries 12000 filler characters, so a handful of them fill a loadAll answer.
  auto large = [](char fill) {
    auto profile = packetProfile();
    profile["protocol"]["providerConfiguration"]["notes"] = std::string(12000, fill);
    return profile;
  };
  // New profiles until the next would make the answer too large; then a
  // replacement that grows one. Profiles of another kind do not count.
  std::vector<std::string> saved;
  json answer;
  // Saves stop at the first refusal; the test needs at least three accepted before the answer
  // would outgrow a message.
  for (int i = 0; i < 10; ++i) {
    answer = call(alice, {{"op", "save"}, {"profile", large('a')}});
    if (answer["ok"] != true) break;
    saved.push_back(answer["profile"]["identifier"]);
  }
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["error"]["domain"], nevpn::kVPNErrorDomain);
  EXPECT_EQ(answer["error"]["code"], nevpn::configurationInvalid);
  ASSERT_GE(saved.size(), 3u);
  // Replacing a stored profile with one twice its size is refused as well, though the count of
  // profiles stays the same.
  auto grown = large('b');
  grown["identifier"] = saved[0];
  grown["protocol"]["providerConfiguration"]["more"] = std::string(12000, 'c');
  EXPECT_EQ(call(alice, {{"op", "save"}, {"profile", grown}})["ok"], false);
  // An app proxy of the same size is accepted, since only the packet tunnel load answer would
  // grow.
  auto proxy = large('d');
  proxy["kind"] = "appProxy";
  EXPECT_EQ(call(alice, {{"op", "save"}, {"profile", proxy}})["ok"], true);
  // Every answer of the user's loads fits in a message, with the longest
  // status and identifier.
  call(alice, {{"op", "start"}, {"identifier", saved[0]}});
  sessions->started[0]->report(nevpn::VPNStatus::disconnecting, std::nullopt);
  std::string request = json{{"op", "loadAll"}, {"kind", "packetTunnel"}, {"id", UINT64_MAX}}.dump();
  auto text = core->handle(alice, request);
  EXPECT_LE(text.size(), nevpn::wire::kMaxMessage);
  EXPECT_EQ(json::parse(text)["profiles"].size(), saved.size());
}

// Each start fails on one rule: an unknown identifier, a disabled profile, a profile without
// protocol, and a kind without a factory in the service's domain; none of them makes a session.
TEST_F(ServiceCoreTest, StartRules) {
  auto alice = client(1000);
  auto disabled = save(alice, packetProfile("1.vpn.kelvora.example", false));
  auto bare = packetProfile();
  // A profile with no protocol is saved but cannot be started.
  bare["protocol"] = nullptr;
  auto noProtocol = save(alice, bare);
  nevpn::Profile ikev2;
  ikev2.kind = ProfileKind::ikev2;
  ikev2.enabled = true;
  nevpn::IKEv2Protocol ikev2Protocol;
  ikev2Protocol.serverAddress = "1.vpn.kelvora.example";
  ikev2.protocolConfiguration = ikev2Protocol;
  // An IKEv2 profile naming a service server is saved, but the fixture gives its kind no factory.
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
  // Only the two accepted IKEv2 profiles were stored.
  EXPECT_EQ(call(alice, {{"op", "loadAll"}, {"kind", "ikev2"}})["profiles"].size(), 2u);

  // A profile stored earlier with a foreign server does not start.
  auto id = save(alice, ikeProfile("7.vpn.kelvora.example"));
  // The core is destroyed before the file is edited, so the next core reads the edited text.
  core.reset();
  std::string stored;
  {
    std::ifstream in(folder / "1000.json");
    stored.assign(std::istreambuf_iterator<char>(in), {});
  }
  const std::string server = "\"serverAddress\":\"7.vpn.kelvora.example\"";
  const auto at = stored.find(server);
  ASSERT_NE(at, std::string::npos) << stored;
  // The server is changed in the store file itself, past the check that a save makes.
  stored.replace(at, server.size(), "\"serverAddress\":\"gateway.example\"");
  std::ofstream(folder / "1000.json", std::ios::trunc) << stored;
  makeCore();
  auto answer = call(alice, {{"op", "start"}, {"identifier", id}});
  // The check is made again at start, so the foreign server is refused and no session is made.
  EXPECT_EQ(answer["error"]["code"], nevpn::configurationInvalid);
  EXPECT_TRUE(sessions->started.empty());
}

// Only one packet tunnel runs on the machine: the same user's other profile gets tunnelBusy and
// another user gets otherUsersSession, both in the service's domain.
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

// Each subscriber of uid 1000 sees the start's connecting and connected and then the three
// reports, in order; the subscriber of uid 1001 sees nothing.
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
  // The final report's error is kept as the profile's last disconnect error.
  EXPECT_EQ(status["lastDisconnectError"]["code"], nevpn::authenticationFailed);
  // A report after the end changes nothing.
  sessions->started[0]->report(nevpn::VPNStatus::connected, std::nullopt);
  EXPECT_EQ(statusOf(a1, id), "disconnected");
}

// The session keeps running after the client that started it is removed; a later client of the
// same uid sees it and can stop it.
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
  // The stop yields two pushes, the second of them disconnected.
  ASSERT_EQ(pushes.size(), 2u);
  EXPECT_EQ(pushes[1]["status"], "disconnected");
  // Stopped by a client: no disconnect error.
  EXPECT_TRUE(call(later, {{"op", "status"}, {"identifier", id}})["lastDisconnectError"].is_null());
}

// A gate that holds whoever waits at it until it is opened.
struct Gate {
  // set_value may be called once only, so each gate holds a single waiter; a second wait would
  // throw.
  std::promise<void> reached;
  std::promise<void> opened;
  std::shared_future<void> open = opened.get_future().share();
  void wait() {
    reached.set_value();
    open.wait();
  }
};

// While a start is held inside the session's start, other requests, including a status and a
// refused start, are answered, and a stop is accepted and carried out once the start completes.
TEST_F(ServiceCoreTest, ASlowStartHoldsUpNoOtherRequest) {
  auto alice = client(1000), bob = client(1001);
  auto id = save(alice, packetProfile());
  auto bobs = save(bob, packetProfile());
  auto gate = std::make_shared<Gate>();
  sessions->whileStarting = [gate] { gate->wait(); };
  auto starting = std::async(std::launch::async, [&] { return call(alice, {{"op", "start"}, {"identifier", id}}); });
  // Waiting until the start is held makes sure the other requests overlap it.
  ASSERT_EQ(gate->reached.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // Every other request is answered meanwhile, and a stop is kept for later.
  auto others = std::async(std::launch::async, [&] {
    EXPECT_EQ(call(bob, {{"op", "hello"}})["ok"], true);
    EXPECT_EQ(call(bob, {{"op", "subscribe"}})["ok"], true);
    EXPECT_EQ(call(bob, {{"op", "loadAll"}, {"kind", "packetTunnel"}})["ok"], true);
    EXPECT_EQ(statusOf(alice, id), "connecting");
    EXPECT_EQ(call(bob, {{"op", "start"}, {"identifier", bobs}})["error"]["code"], nevpn::otherUsersSession);
    EXPECT_EQ(call(alice, {{"op", "stop"}, {"identifier", id}})["ok"], true);
  });
  // The gate is opened even when the wait timed out, so both threads can finish.
  bool answered = others.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(answered) << "a request waited for the start";
  gate->opened.set_value();
  others.wait();
  EXPECT_EQ(starting.get()["ok"], true);
  // The stop asked for during the start was carried out after it.
  EXPECT_EQ(statusOf(alice, id), "disconnected");
  // The stop ran exactly once, after the start.
  EXPECT_EQ(sessions->stops.load(), 1);
}

// A session whose backend is not made, or that is stopped while being made, is never started and
// never pushes a status.
TEST_F(ServiceCoreTest, ASessionThatIsNotMadeOrStoppedWhileMadeNeverShows) {
  std::vector<json> pushes;
  auto alice = client(1000, &pushes);
  auto id = save(alice, packetProfile());
  call(alice, {{"op", "subscribe"}});
  // No backend: the start is refused and nothing was pushed.
  sessions->beforeMaking = [] { return false; };
  auto refused = call(alice, {{"op", "start"}, {"identifier", id}});
  EXPECT_EQ(refused["error"]["code"], nevpn::connectionFailed);
  EXPECT_EQ(statusOf(alice, id), "disconnected");
  EXPECT_TRUE(pushes.empty());
  // Stopped while its backend is made: it is never started.
  auto gate = std::make_shared<Gate>();
  sessions->beforeMaking = [gate] {
    gate->wait();
    return true;
  };
  auto starting = std::async(std::launch::async, [&] { return call(alice, {{"op", "start"}, {"identifier", id}}); });
  ASSERT_EQ(gate->reached.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto other = save(alice, packetProfile("2.vpn.kelvora.example"));
  // While the backend is being made the tunnel slot is already taken.
  EXPECT_EQ(call(alice, {{"op", "start"}, {"identifier", other}})["error"]["code"], nevpn::tunnelBusy);
  EXPECT_EQ(call(alice, {{"op", "stop"}, {"identifier", id}})["ok"], true);
  gate->opened.set_value();
  EXPECT_EQ(starting.get()["ok"], true);
  ASSERT_EQ(sessions->started.size(), 1u);
  // report stays empty, which shows the session was never started.
  EXPECT_FALSE(sessions->started[0]->report) << "a stopped session was started";
  EXPECT_EQ(statusOf(alice, id), "disconnected");
  EXPECT_TRUE(pushes.empty());
  // And the tunnel is free again.
  sessions->beforeMaking = nullptr;
  EXPECT_EQ(call(alice, {{"op", "start"}, {"identifier", other}})["ok"], true);
}

// The first push after blockNext is set blocks at the gate inside a request; a report from the
// running tunnel on another thread must return within 10 seconds, and its status is applied when
// the blocked request lets go.
TEST_F(ServiceCoreTest, AReportNeverWaitsForTheCoresLock) {
  // A subscriber whose push blocks holds the core's lock meanwhile (as a
  // slow request would); a running session's report must not wait for it.
  auto gate = std::make_shared<Gate>();
  std::atomic<bool> blockNext{false};
  auto slow = std::make_shared<Client>();
  slow->uid = 1000;
  slow->push = [&](const std::string&) {
    // exchange clears the flag, so only one push blocks.
    if (blockNext.exchange(false)) gate->wait();
    return true;
  };
  auto alice = client(1000);
  auto tunnel = save(alice, packetProfile());
  auto proxy = packetProfile();
  proxy["kind"] = "appProxy";
  auto other = save(alice, proxy);
  call(slow, {{"op", "subscribe"}});
  ASSERT_EQ(call(alice, {{"op", "start"}, {"identifier", tunnel}})["ok"], true);
  blockNext = true;
  // Starting the app proxy pushes its status to the slow subscriber, which holds that request at
  // the gate.
  auto holder = std::async(std::launch::async, [&] { return call(alice, {{"op", "start"}, {"identifier", other}}); });
  ASSERT_EQ(gate->reached.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto reported = std::async(std::launch::async, [&] {
    sessions->started[0]->report(nevpn::VPNStatus::reasserting, std::nullopt);
  });
  bool returned = reported.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(returned) << "the report waited for the lock";
  gate->opened.set_value();
  reported.wait();
  EXPECT_EQ(holder.get()["ok"], true);
  // The holder applied it as it let go.
  EXPECT_EQ(statusOf(alice, tunnel), "reasserting");
}

// A session is released whether it is stopped, fails on its own or ends inside its start, and the
// release hook runs once per release.
TEST_F(ServiceCoreTest, AnEndedSessionIsLetGoAtOnce) {
  auto alice = client(1000);
  auto id = save(alice, packetProfile());
  // Polls for up to ten seconds until count sessions were released, then returns the count seen.
  auto waitReleased = [&](int count) {
    for (int i = 0; i < 1000 && sessions->released.load() < count; ++i) std::this_thread::sleep_for(10ms);
    return sessions->released.load();
  };
  // However it ends: stopped, failed on its own, or inside its start.
  ASSERT_EQ(call(alice, {{"op", "start"}, {"identifier", id}})["ok"], true);
  call(alice, {{"op", "stop"}, {"identifier", id}});
  EXPECT_EQ(waitReleased(1), 1);
  ASSERT_EQ(call(alice, {{"op", "start"}, {"identifier", id}})["ok"], true);
  sessions->started[1]->report(nevpn::VPNStatus::disconnected,
                               nevpn::VPNError{nevpn::kVPNConnectionErrorDomain, nevpn::serverDead, ""});
  EXPECT_EQ(waitReleased(2), 2);
  EXPECT_EQ(call(alice, {{"op", "status"}, {"identifier", id}})["lastDisconnectError"]["code"], nevpn::serverDead);
  // The session reports disconnected from inside its start, so it ends before the start answers.
  sessions->whileStarting = [&] {
    sessions->started.back()->report(nevpn::VPNStatus::disconnected, std::nullopt);
  };
  ASSERT_EQ(call(alice, {{"op", "start"}, {"identifier", id}})["ok"], true);
  EXPECT_EQ(waitReleased(3), 3);
  EXPECT_EQ(statusOf(alice, id), "disconnected");
  // The hook (the service gives the freed memory back there) runs once
  // the core has let go of each of them.
  std::size_t calls = 0;
  // Polls up to ten seconds for three calls of the hook.
  for (int i = 0; i < 1000 && calls < 3; ++i) {
    {
      std::lock_guard lock(releasedLock);
      calls = releasedAtHook.size();
    }
    if (calls < 3) std::this_thread::sleep_for(10ms);
  }
  EXPECT_GE(calls, 3u);
}

// stopAll ends both sessions within its time limit, each stopped once, and later starts are
// refused with serviceUnavailable.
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

// With sessions that ignore a stop, stopAll gives up after its 1 ms limit and the session stays
// disconnecting; the final report ends it before the fixture destroys the core.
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
