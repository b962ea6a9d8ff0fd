// The VPN dispatcher over both engines on their doubles and a virtual clock:
// the connect's validation (each refusal with its code, before any engine is
// touched), the engine choice, the state merge, the disconnect order, the
// capabilities, the downloads page, the error map and the race of a plain
// and a pass connect.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <memory>
#include <string>
#include <vector>

#include "host/vpn/apple_client_vpn.h"
#include "platform/clock/manual_clock.h"
#include "platform/nevpn/fake_nevpn.h"
#include "platform/nevpn/service_preferences.h"
#include "platform/sysext/fake_system_extension.h"
#include "tests/host_vpn/engine_support.h"

namespace kvr::host {
namespace {

using namespace std::chrono_literals;
using identity::ApplicationIdentity;
using nevpn::FakeVPNPreferences;
using nevpn::Profile;
using nevpn::ProfileKind;
using nevpn::VPNStatus;
using testing::Answer;
using testing::connectMap;
using testing::recorder;
using toolkit::EncodableList;
using toolkit::EncodableMap;
using toolkit::EncodableValue;

// The only path the pass engine's identity double recognises; its token supplies an excluded
// application in the approval test.
const ApplicationIdentity kApp{"com.example.App", "anchor apple", "/Applications/Example.app", "ABCDE12345"};

class DispatcherTest : public ::testing::Test {
 public:
  // Tests call SetUp again to start over mid-test. It replaces the preferences, engines and
  // dispatcher, but installed, presenceTests, opened, pick and tasks keep their values.
  void SetUp() override {
    preferences = FakeVPNPreferences::create();
    wire(preferences);
  }
  // Both engines and the dispatcher over these preferences.
  void wire(std::shared_ptr<nevpn::VPNPreferences> shared) {
    // Both engines get the same preferences, so each sees the other's profiles, as the state merge
    // and the busy checks need. Both run on the manual clock.
    passwords = std::make_shared<secretitem::MemoryPasswordItems>();
    manager = std::make_shared<sysext::FakeExtensionManager>();
    activation = ExtensionActivation::create(manager, clock);
    ApplePassVpn::Environment passEnvironment;
    passEnvironment.preferences = shared;
    passEnvironment.activation = activation;
    passEnvironment.clock = &clock;
    // Only kApp's path yields an identity; any other path gives none.
    passEnvironment.deriveIdentity = [](const std::string& path) -> std::optional<ApplicationIdentity> {
      if (path == kApp.path) return kApp;
      return std::nullopt;
    };
    pass = ApplePassVpn::create(passEnvironment);
    system = KelvoraVpn::create({shared, passwords, &clock});
    AppleClientVpn::Environment environment;
    environment.system = system;
    environment.pass = pass;
    // Reads installed at call time and counts every call, so a test can flip it after wiring and
    // prove the check was never reached.
    environment.isPassInstalled = [this] {
      ++presenceTests;
      return installed;
    };
    environment.openUrl = [this](const QUrl& url) {
      opened.push_back(url);
      return true;
    };
    environment.installedApplications = []() -> QCoro::Task<EncodableList> {
      co_return EncodableList{EncodableMap{{"id", "mac1:x"}, {"name", "X"}, {"path", "/Applications/X.app"}}};
    };
    environment.pickApplication = [this]() -> QCoro::Task<AppleClientVpn::PickOutcome> { co_return pick; };
    dispatcher = std::make_unique<AppleClientVpn>(environment);
    // Lets any work started during construction finish before a test begins.
    clock.settle();
  }

  std::shared_ptr<Answer> call(std::string method, EncodableValue arguments = {}) {
    auto answer = std::make_shared<Answer>();
    // The handle coroutine is kept in tasks so it outlives this call. The answer fills in later as
    // the clock settles.
    tasks.push_back(dispatcher->handle({std::move(method), std::move(arguments)}, recorder(answer)));
    return answer;
  }
  std::shared_ptr<Answer> settled(std::string method, EncodableValue arguments = {}) {
    auto answer = call(std::move(method), std::move(arguments));
    // Four settles are enough for the await chains of these requests. A connect that waits on
    // extension activation also needs activateLast.
    for (int i = 0; i < 4; ++i) clock.settle();
    return answer;
  }
  void activateLast() {
    // One settle lets the connect reach the manager. The newest request is then completed, and
    // four more settles let the connect finish.
    clock.settle();
    ASSERT_FALSE(manager->submitted.empty());
    manager->finish(manager->submitted.back(), sysext::RequestResult::completed);
    for (int i = 0; i < 4; ++i) clock.settle();
  }
  std::optional<Profile> profileOf(ProfileKind kind) const {
    // Returns the first profile of that kind in the map's identifier order.
    for (const auto& [id, p] : preferences->profiles) {
      if (p.kind == kind) return p;
    }
    return std::nullopt;
  }
  // A profile of the engine's own already in the preferences, with a status.
  void seed(ProfileKind kind, VPNStatus status) {
    Profile p;
    p.kind = kind;
    // Fixed identifiers let tests end a seeded session by name. The packet profile's server "2."
    // KVR_VPN_DOMAIN is what StateMerge expects back.
    p.identifier = kind == ProfileKind::ikev2 ? "sys" : "pkt";
    p.enabled = true;
    if (kind == ProfileKind::ikev2) {
      p.localizedDescription = kSystemProfileName;
      nevpn::IKEv2Protocol protocol;
      protocol.serverAddress = testing::server();
      p.protocolConfiguration = protocol;
    } else {
      p.localizedDescription = kPacketProfileName;
      nevpn::TunnelProviderProtocol protocol;
      protocol.providerBundleIdentifier = extensionBundleIdentifier();
      protocol.serverAddress = "2." KVR_VPN_DOMAIN;
      protocol.providerConfiguration = packetProviderConfiguration(true);
      p.protocolConfiguration = protocol;
    }
    preferences->profiles[p.identifier] = p;
    preferences->setStatus(p.identifier, status);
    clock.settle();
  }

  // Declared first, so it is destroyed last, after the engines and dispatcher that hold its
  // address.
  ManualClock clock;
  std::shared_ptr<FakeVPNPreferences> preferences;
  std::shared_ptr<secretitem::MemoryPasswordItems> passwords;
  std::shared_ptr<sysext::FakeExtensionManager> manager;
  std::shared_ptr<ExtensionActivation> activation;
  std::shared_ptr<ApplePassVpn> pass;
  std::shared_ptr<KelvoraVpn> system;
  std::unique_ptr<AppleClientVpn> dispatcher;
  bool installed = true;
  int presenceTests = 0;
  std::vector<QUrl> opened;
  AppleClientVpn::PickOutcome pick;
  // Holds every started handle coroutine until the fixture is destroyed.
  std::vector<QCoro::Task<>> tasks;
};

TEST_F(DispatcherTest, ConnectRefusalsBeforeAnyEngineIsTouched) {
  EncodableList many;
  // 129 tokens, one more than the 128 accepted in the next test.
  for (int i = 0; i < 129; ++i) many.push_back("mac1:t" + std::to_string(i));
  EncodableMap sixKeys = connectMap();
  // connectMap has five keys, so this makes a sixth.
  sixKeys.insert("extra", 1);
  EncodableMap noChina = connectMap();
  noChina.erase(EncodableValue("chinaBypass"));
  EncodableMap intKey = connectMap();
  intKey.insert(7, true);
  struct Case {
    const char* what;
    EncodableValue arguments;
  };
  const Case cases[] = {
      {"no argument", EncodableValue()},
      {"empty map", EncodableMap{}},
      {"a list", EncodableList{"x"}},
      {"non-text key", intKey},
      {"chinaBypass missing", noChina},
      {"chinaBypass 0", EncodableMap{{"server", testing::server()}, {"username", "alice"}, {"password", "pw"},
                                     {"chinaBypass", 0}, {"excludedApplications", EncodableList{}}}},
      {"excluded not a list", EncodableMap{{"server", testing::server()}, {"username", "alice"}, {"password", "pw"},
                                           {"chinaBypass", true}, {"excludedApplications", "mac1:x"}}},
      {"excluded item not text", connectMap(true, EncodableList{"mac1:x", 5})},
      {"129 tokens", connectMap(true, many)},
      {"two equal tokens", connectMap(true, EncodableList{"mac1:x", "mac1:x"})},
      {"sixth key", sixKeys},
      {"server outside the rule (pass)", EncodableMap{{"server", "01." KVR_VPN_DOMAIN}, {"username", "alice"},
                                                      {"password", "pw"}, {"chinaBypass", true},
                                                      {"excludedApplications", EncodableList{}}}},
      {"server outside the rule (plain)", EncodableMap{{"server", "1." KVR_VPN_DOMAIN "\n"}, {"username", "alice"},
                                                       {"password", "pw"}, {"chinaBypass", false},
                                                       {"excludedApplications", EncodableList{}}}},
      {"blank user", EncodableMap{{"server", testing::server()}, {"username", " \t"}, {"password", "pw"},
                                  {"chinaBypass", true}, {"excludedApplications", EncodableList{}}}},
  };
  // Each case runs on a fresh fixture. An unchanged load count and no presence test show that
  // validation refused the connect before either engine or the extension check ran.
  for (const auto& c : cases) {
    SetUp();
    const int loads = preferences->loads;
    auto answer = settled("connect", c.arguments);
    ASSERT_TRUE(answer->answered()) << c.what;
    EXPECT_EQ(answer->code(), "invalid_configuration") << c.what;
    EXPECT_EQ(presenceTests, 0) << c.what;
    EXPECT_EQ(preferences->loads, loads) << c.what;
  }
}

TEST_F(DispatcherTest, PassOptionsWithoutTheExtensionAreUnavailableWithoutReadingStates) {
  EncodableList tokens;
  // 128 tokens stay within the count limit, so with chinaBypass false the excluded applications
  // alone make this a pass connect.
  for (int i = 0; i < 128; ++i) tokens.push_back("mac1:t" + std::to_string(i));
  struct Case {
    const char* what;
    EncodableMap arguments;
  };
  const Case cases[] = {
      {"china", connectMap(true)},
      {"128 tokens pass the count", connectMap(false, tokens)},
  };
  for (const auto& c : cases) {
    SetUp();
    installed = false;
    const int loads = preferences->loads;
    auto answer = settled("connect", c.arguments);
    EXPECT_EQ(answer->code(), "pass_engine_unavailable") << c.what;
    // An unchanged load count shows the refusal came before any state was read.
    EXPECT_EQ(preferences->loads, loads) << c.what;
  }
}

TEST_F(DispatcherTest, EngineChoice) {
  // A pass option: the pass engine saves the packet-tunnel profile.
  auto passConnect = call("connect", connectMap(true));
  // The pass connect waits on extension activation, so it needs activateLast before it answers.
  activateLast();
  EXPECT_EQ(passConnect->code(), "ok");
  EXPECT_TRUE(profileOf(ProfileKind::packetTunnel));
  EXPECT_FALSE(profileOf(ProfileKind::ikev2));
  auto stopped = call("disconnect");
  clock.advance(2s);
  EXPECT_EQ(stopped->code(), "ok");

  // Plain: the system engine saves its profile; no activation.
  const auto activations = manager->submitted.size();
  auto plain = settled("connect", connectMap(false));
  clock.settle();
  EXPECT_EQ(plain->code(), "ok");
  EXPECT_TRUE(profileOf(ProfileKind::ikev2));
  // The unchanged count shows a plain connect submits no activation request.
  EXPECT_EQ(manager->submitted.size(), activations);
}

TEST_F(DispatcherTest, BusyEnginesRefuseTheOtherKindOfConnect) {
  // A pass tunnel that is still connecting blocks a plain connect before the system profile is
  // saved.
  seed(ProfileKind::packetTunnel, VPNStatus::connecting);
  EXPECT_EQ(settled("connect", connectMap(false))->code(), "engine_busy");
  EXPECT_FALSE(profileOf(ProfileKind::ikev2));

  SetUp();
  seed(ProfileKind::ikev2, VPNStatus::connected);
  // A connected system tunnel blocks a pass connect before any activation is submitted.
  EXPECT_EQ(settled("connect", connectMap(true))->code(), "engine_busy");
  EXPECT_TRUE(manager->submitted.empty());
}

TEST_F(DispatcherTest, StateMerge) {
  struct Case {
    const char* what;
    std::optional<VPNStatus> pass;    // nothing: no pass profile
    std::optional<VPNStatus> system;  // nothing: no system profile
    std::string state;
    std::string server;
  };
  const Case cases[] = {
      {"nothing anywhere", std::nullopt, std::nullopt, "disconnected", "<none>"},
      {"pass connecting wins even over a system tunnel", VPNStatus::connecting, VPNStatus::connected, "connecting",
       "2." KVR_VPN_DOMAIN},
      {"pass down, system up", VPNStatus::disconnected, VPNStatus::connected, "connected", testing::server()},
      {"both down: the system map", VPNStatus::disconnected, VPNStatus::disconnected, "disconnected",
       testing::server()},
  };
  for (const auto& c : cases) {
    SetUp();
    if (c.pass) seed(ProfileKind::packetTunnel, *c.pass);
    if (c.system) seed(ProfileKind::ikev2, *c.system);
    auto answer = settled("state");
    EXPECT_EQ(answer->state(), c.state) << c.what;
    EXPECT_EQ(answer->field("server"), c.server) << c.what;
  }
}

TEST_F(DispatcherTest, PassErrorReplacesTheSystemError) {
  // The pass tunnel was seen up and dropped by itself.
  seed(ProfileKind::packetTunnel, VPNStatus::connected);
  EXPECT_EQ(settled("state")->state(), "connected");
  // The pass session ends with no error, i.e. it dropped by itself.
  preferences->endSession("pkt", std::nullopt);
  clock.settle();
  // The system engine's own session then failed the user's authentication.
  ASSERT_EQ(settled("connect", connectMap(false))->code(), "ok");
  preferences->endSession(profileOf(ProfileKind::ikev2)->identifier,
                          nevpn::VPNError{nevpn::kVPNConnectionErrorDomain, nevpn::authenticationFailed, ""});
  clock.settle();
  auto answer = settled("state");
  EXPECT_EQ(answer->state(), "disconnected");
  // The pass drop, reported as remote_disconnected, outranks the later authentication failure,
  // while the server is still the system's.
  EXPECT_EQ(answer->field("error"), "remote_disconnected");
  EXPECT_EQ(answer->field("server"), testing::server());
}

TEST_F(DispatcherTest, DisconnectStopsPassThenSystem) {
  ASSERT_EQ(settled("connect", connectMap(false))->code(), "ok");
  auto answer = settled("disconnect");
  clock.advance(1s);
  EXPECT_EQ(answer->code(), "ok");
  EXPECT_FALSE(profileOf(ProfileKind::ikev2)->enabled);

  // A pass stop that fails leaves the system engine alone.
  SetUp();
  ASSERT_EQ(settled("connect", connectMap(false))->code(), "ok");
  // The next load fails, so the pass engine's stop fails first. Then the stop count is unchanged
  // and the system profile stays enabled, showing the system engine was never reached.
  preferences->failNextLoad = nevpn::VPNError{nevpn::kVPNErrorDomain, nevpn::configurationReadWriteFailed, "no"};
  const int stops = preferences->stops;
  auto failed = settled("disconnect");
  clock.advance(1s);
  EXPECT_EQ(failed->code(), "pass_engine_unavailable");
  EXPECT_EQ(preferences->stops, stops);
  EXPECT_TRUE(profileOf(ProfileKind::ikev2)->enabled);
}

TEST_F(DispatcherTest, DisconnectWithBothEnginesDownAnswersNull) {
  auto answer = settled("disconnect");
  clock.advance(1s);
  EXPECT_EQ(answer->code(), "ok");
}

TEST_F(DispatcherTest, UnreachableServiceHasNothingToDisconnectButRefusesConnects) {
  ASSERT_EQ(settled("connect", connectMap(false))->code(), "ok");
  // The plain connect saved exactly one password item.
  ASSERT_EQ(passwords->items.size(), 1u);
  // The service went away: with it every session it ran.
  preferences->unreachable = true;
  auto answer = settled("disconnect");
  clock.advance(1s);
  EXPECT_EQ(answer->code(), "ok");
  // Disconnecting while the service is unreachable still answers ok and removes the saved password
  // item.
  EXPECT_TRUE(passwords->items.empty());
  // Connects still need the service (the pass engine's state read comes first).
  EXPECT_EQ(settled("connect", connectMap(false))->code(), "pass_engine_unavailable");
  EXPECT_EQ(settled("connect", connectMap(true))->code(), "pass_engine_unavailable");
}

TEST_F(DispatcherTest, AbsentServiceSocketHasNothingToDisconnect) {
  // Nothing listens on a socket path inside a new empty directory, so the real service preferences
  // can't reach a service.
  QTemporaryDir directory;
  ASSERT_TRUE(directory.isValid());
  wire(nevpn::ServiceVPNPreferences::create(directory.filePath("KelvoraNetwork.sock").toStdString()));
  auto answer = settled("disconnect");
  clock.advance(1s);
  EXPECT_EQ(answer->code(), "ok");
  EXPECT_EQ(settled("connect", connectMap(false))->code(), "pass_engine_unavailable");
  EXPECT_EQ(settled("state")->code(), "pass_engine_unavailable");
}

TEST_F(DispatcherTest, PlainAndPassConnectInFlightNeverBothProceed) {
  // The plain connect waits for the pass engine's state read ...
  preferences->holdNextLoad = true;
  auto plain = call("connect", connectMap(false));
  clock.settle();
  // ... while a pass connect arrives: refused, nothing started.
  auto passConnect = settled("connect", connectMap(true));
  EXPECT_EQ(passConnect->code(), "engine_busy");
  preferences->releaseHeld();
  // Six settles let the released plain connect finish; no activation or packet profile shows the
  // refused pass connect started nothing.
  for (int i = 0; i < 6; ++i) clock.settle();
  EXPECT_EQ(plain->code(), "ok");
  EXPECT_TRUE(manager->submitted.empty());
  EXPECT_FALSE(profileOf(ProfileKind::packetTunnel));

  // The other way round: a pass connect waiting for its activation keeps a
  // plain connect out.
  SetUp();
  auto second = call("connect", connectMap(true));
  // Two settles bring the pass connect to its activation request, where it waits.
  clock.settle();
  clock.settle();
  ASSERT_EQ(manager->submitted.size(), 1u);
  auto third = settled("connect", connectMap(false));
  EXPECT_EQ(third->code(), "engine_busy");
  EXPECT_FALSE(profileOf(ProfileKind::ikev2));
  activateLast();
  EXPECT_EQ(second->code(), "ok");
}

TEST_F(DispatcherTest, Capabilities) {
  auto with = settled("capabilities");
  EXPECT_EQ(with->value(),
            EncodableValue(EncodableMap{{"ikev2", true},
                                        {"chinaBypass", true},
                                        {"applicationBypass", true},
                                        {"reason", "앱별 직접 연결은 TCP·UDP IPv4를 지원하며, 시스템 DNS는 VPN 경로를 유지합니다."}}));
  // installed is read on each call, so the same dispatcher now reports the pass options as off.
  installed = false;
  auto without = settled("capabilities");
  EXPECT_EQ(without->value(), EncodableValue(EncodableMap{{"ikev2", true},
                                                          {"chinaBypass", false},
                                                          {"applicationBypass", false},
                                                          {"reason", "패스 확장이 설치되지 않았습니다."}}));
}

TEST_F(DispatcherTest, DownloadsPageIsHttpsOnTheWebHost) {
  // The url argument is not what opens; the page is built from KVR_WEB_HOST.
  auto answer = settled("openDownloads", EncodableMap{{"url", "https://elsewhere.example/"}});
  EXPECT_EQ(answer->value(), EncodableValue(true));
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].toString().toStdString(), std::string("https://") + KVR_WEB_HOST + "/downloads/");
}

TEST_F(DispatcherTest, ApplicationsAndPicker) {
  auto list = settled("installedApplications");
  ASSERT_TRUE(list->value().ifList());
  EXPECT_EQ(list->value().ifList()->size(), 1u);
  // The three outcomes: the first answers null, the second (with no map) is a configuration error,
  // and a given map comes back as the answer.
  pick = {true, std::nullopt};
  EXPECT_TRUE(settled("pickApplication")->value().isNull());
  pick = {false, std::nullopt};
  EXPECT_EQ(settled("pickApplication")->code(), "invalid_configuration");
  pick = {false, EncodableMap{{"id", "mac1:y"}, {"name", "Y"}, {"path", "/Applications/Y.app"}}};
  EXPECT_EQ(settled("pickApplication")->field("name"), "Y");
}

TEST_F(DispatcherTest, OtherNamesGoToTheSystemEngine) {
  EXPECT_EQ(settled("ping")->field("outcome"), "unavailable");
  EXPECT_EQ(settled("installWindowsUpdate")->code(), "not_implemented");
  // Names are matched by case, so "Connect" isn't the connect method.
  EXPECT_EQ(settled("Connect")->code(), "not_implemented");
}

TEST(ErrorMap, EveryFailureHasOneCode) {
  struct Case {
    std::exception_ptr failure;
    const char* code;
  };
  const Case cases[] = {
      {std::make_exception_ptr(CancellationError()), "request_cancelled"},
      {std::make_exception_ptr(PassFailure(PassError::configuration)), "invalid_configuration"},
      {std::make_exception_ptr(PassFailure(PassError::unavailable)), "pass_engine_unavailable"},
      {std::make_exception_ptr(PassFailure(PassError::busy)), "engine_busy"},
      {std::make_exception_ptr(PassFailure(PassError::timeout)), "stop_incomplete"},
      {std::make_exception_ptr(PassFailure(PassError::approval)), "system_extension_approval_required"},
      {std::make_exception_ptr(PassFailure(PassError::otherUser)), "vpn_in_use_by_another_user"},
      {std::make_exception_ptr(SystemFailure(nevpn::VPNError{nevpn::kVPNErrorDomain, 5, "x"})),
       "pass_engine_unavailable"},
      {std::make_exception_ptr(std::runtime_error("unexpected")), "pass_engine_unavailable"},
      {std::make_exception_ptr(42), "pass_engine_unavailable"},
  };
  // Anything not a known pass or cancellation failure, including a system error, a
  // std::runtime_error and a thrown int, maps to pass_engine_unavailable.
  for (const auto& c : cases) EXPECT_EQ(errorCode(c.failure), c.code);
}

TEST_F(DispatcherTest, ApprovalNeededReachesTheChannelAsItsCode) {
  // One excluded application token makes this a pass connect, so it needs extension activation.
  auto answer = call("connect", connectMap(true, EncodableList{*kApp.token()}));
  clock.settle();
  clock.settle();
  ASSERT_EQ(manager->submitted.size(), 1u);
  // The manager reports that the request needs approval instead of completing it.
  manager->needsApproval(manager->submitted.back());
  for (int i = 0; i < 4; ++i) clock.settle();
  EXPECT_EQ(answer->code(), "system_extension_approval_required");
}

}  // namespace
}  // namespace kvr::host
