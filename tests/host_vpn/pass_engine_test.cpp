// The pass engine on the preferences double, the activation double and a
// virtual clock: the connect's steps and their order, what crosses to the
// extension, refusals, the failure exit, the deadline, stops during each
// wait, and state reads.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <kelvora/build_settings.h>

#include <memory>
#include <string>
#include <vector>

#include "host/vpn/apple_pass_vpn.h"
#include "platform/clock/manual_clock.h"
#include "platform/nevpn/fake_nevpn.h"
#include "platform/sysext/fake_system_extension.h"

namespace kvr::host {
namespace {

using namespace std::chrono_literals;
using identity::ApplicationIdentity;
using nevpn::FakeVPNPreferences;
using nevpn::Profile;
using nevpn::ProfileKind;
using nevpn::VPNStatus;

// How an awaited operation ended.
struct Outcome {
  // Set only after capture or captureState has stored a result. An empty result with done false
  // means the awaited task is still suspended on the clock or on a held call.
  bool done = false;
  std::string result;  // "ok", a PassError name, "cancelled", "system:<code>", "other"
};

// Runs the engine's task to its end and records how it ended in the shared Outcome, which the test
// keeps reading after this coroutine is parked in tasks. The catch order matters: PassFailure
// gives its error name and cancellation gives "cancelled". A SystemFailure gives "system:" plus
// its code, so code 8 becomes "system:8". Any other exception gives "other".
QCoro::Task<void> capture(QCoro::Task<void> task, std::shared_ptr<Outcome> out) {
  try {
    co_await task;
    out->result = "ok";
  } catch (const PassFailure& failure) {
    out->result = toString(failure.error());
  } catch (const CancellationError&) {
    out->result = "cancelled";
  } catch (const SystemFailure& failure) {
    out->result = "system:" + std::to_string(failure.error().code);
  } catch (...) {
    out->result = "other";
  }
  out->done = true;
}

// Like capture, but for state(): the map is written only when the read returns. There is no
// SystemFailure branch, so a system failure during a read is recorded as "other".
QCoro::Task<void> captureState(QCoro::Task<toolkit::EncodableMap> task, std::shared_ptr<toolkit::EncodableMap> out,
                               std::shared_ptr<Outcome> outcome) {
  try {
    *out = co_await task;
    outcome->result = "ok";
  } catch (const PassFailure& failure) {
    outcome->result = toString(failure.error());
  } catch (const CancellationError&) {
    outcome->result = "cancelled";
  } catch (...) {
    outcome->result = "other";
  }
  outcome->done = true;
}

// Identities the deriveIdentity double can find on disk. Their tokens fill the proxy's
// excludedApplications, and the refusal cases copy kApp and change one field to make a mismatch.
const ApplicationIdentity kApp{"com.example.App", "anchor apple", "/Applications/Example.app", "ABCDE12345"};
const ApplicationIdentity kOther{"org.example.Other", "anchor apple", "/Applications/Other.app", "ZYXWV98765"};

class PassEngineTest : public ::testing::Test {
 public:
  // Table-driven tests call this again for each case. It replaces the preferences, manager,
  // activation and engine, but keeps clock, onDisk, derivations and tasks as they were.
  void SetUp() override {
    preferences = FakeVPNPreferences::create();
    manager = std::make_shared<sysext::FakeExtensionManager>();
    activation = ExtensionActivation::create(manager, clock);
    ApplePassVpn::Environment environment;
    environment.preferences = preferences;
    environment.activation = activation;
    environment.clock = &clock;
    // Stands in for reading an application's identity from its path. It counts each call and
    // returns the on-disk identity with that path, or nullopt as if the application had been
    // removed.
    environment.deriveIdentity = [this](const std::string& path) -> std::optional<ApplicationIdentity> {
      ++derivations;
      for (const auto& app : onDisk) {
        if (app.path == path) return app;
      }
      return std::nullopt;
    };
    engine = ApplePassVpn::create(environment);
  }

  // The server is "1." joined at compile time with the build's domain macro. The task is kept in
  // tasks so it stays alive, and it moves on only as the test settles or advances the clock.
  std::shared_ptr<Outcome> connect(bool china = true, std::vector<std::string> tokens = {},
                                   std::string password = "correct horse battery") {
    auto out = std::make_shared<Outcome>();
    tasks.push_back(capture(engine->connect("1." KVR_VPN_DOMAIN, "alice", password, china, tokens), out));
    return out;
  }
  std::shared_ptr<Outcome> stop() {
    auto out = std::make_shared<Outcome>();
    tasks.push_back(capture(engine->stop(), out));
    return out;
  }
  // Settles twice so that a read needing more than one round of pending work can finish. The
  // result goes to stateOutcome so a test can check a refused read, whose map stays empty.
  toolkit::EncodableMap state() {
    auto map = std::make_shared<toolkit::EncodableMap>();
    auto outcome = std::make_shared<Outcome>();
    tasks.push_back(captureState(engine->state(), map, outcome));
    clock.settle();
    clock.settle();
    EXPECT_TRUE(outcome->done);
    stateOutcome = outcome->result;
    return *map;
  }
  // Answers the last activation request with completed.
  void activate() {
    // The first settle lets the connect reach the point where it submits an activation request.
    // The ASSERT returns only from this helper when nothing was submitted. The last settle lets
    // the connect resume after the completed answer.
    clock.settle();
    ASSERT_FALSE(manager->submitted.empty());
    manager->finish(manager->submitted.back(), sysext::RequestResult::completed);
    clock.settle();
  }
  // Matches on the displayed name and returns the first hit in map order. When two profiles share
  // the name, this is whichever identifier sorts first.
  std::optional<Profile> profileNamed(const std::string& name) const {
    for (const auto& [id, profile] : preferences->profiles) {
      if (profile.localizedDescription == name) return profile;
    }
    return std::nullopt;
  }
  // Dereferences the optional from token(). Used only with kApp and kOther.
  static std::string token(const ApplicationIdentity& app) { return *app.token(); }

  // One manual clock is given to the engine by pointer and to the activation at creation. No timer
  // or deadline fires unless the test settles or advances it.
  ManualClock clock;
  std::shared_ptr<FakeVPNPreferences> preferences;
  std::shared_ptr<sysext::FakeExtensionManager> manager;
  std::shared_ptr<ExtensionActivation> activation;
  std::shared_ptr<ApplePassVpn> engine;
  std::vector<ApplicationIdentity> onDisk{kApp, kOther};
  int derivations = 0;
  // Owns every captured coroutine for the fixture's lifetime, so none is destroyed while still
  // suspended.
  std::vector<QCoro::Task<void>> tasks;
  std::string stateOutcome;
};

// The first start is the proxy's. Holding it stops the connect after both profiles are saved, so
// their contents can be checked while only one start has happened.
TEST_F(PassEngineTest, ConnectWritesPacketFirstThenStartsProxyThenTunnel) {
  preferences->holdNextStart = true;  // the proxy's start
  auto out = connect(true, {token(kApp), token(kOther)});
  activate();
  clock.settle();

  auto packet = profileNamed(kPacketProfileName);
  auto proxy = profileNamed(kProxyProfileName);
  ASSERT_TRUE(packet && proxy);
  EXPECT_EQ(preferences->starts, 1);  // the proxy's, held; the tunnel not yet
  EXPECT_EQ(packet->kind, ProfileKind::packetTunnel);
  ASSERT_TRUE(packet->tunnelProvider());
  const auto& tunnel = *packet->tunnelProvider();
  EXPECT_EQ(tunnel.providerBundleIdentifier, extensionBundleIdentifier());
  EXPECT_EQ(tunnel.serverAddress, "1." KVR_VPN_DOMAIN);
  EXPECT_EQ(tunnel.username, "alice");
  // nlohmann objects keep their keys sorted, so the dump is stable and schema comes after
  // chinaBypass.
  EXPECT_EQ(tunnel.providerConfiguration.dump(), R"({"chinaBypass":true,"schema":1})");
  EXPECT_TRUE(tunnel.providerConfiguration["schema"].is_number_integer());
  EXPECT_FALSE(tunnel.includeAllNetworks);
  EXPECT_TRUE(tunnel.enforceRoutes);
  EXPECT_TRUE(packet->enabled);
  EXPECT_FALSE(packet->onDemandEnabled);
  EXPECT_TRUE(packet->onDemandRules.empty());
  // The password is in no profile.
  EXPECT_EQ(nevpn::profileToJson(*packet).dump().find("correct horse"), std::string::npos);

  ASSERT_TRUE(proxy->tunnelProvider());
  EXPECT_EQ(proxy->kind, ProfileKind::appProxy);
  // The proxy profile uses its own name as the server address and carries no username.
  EXPECT_EQ(proxy->tunnelProvider()->serverAddress, kProxyProfileName);
  EXPECT_FALSE(proxy->tunnelProvider()->username.has_value());
  EXPECT_EQ(proxy->tunnelProvider()->providerConfiguration,
            (nlohmann::json{{"schema", 1}, {"excludedApplications", {token(kApp), token(kOther)}}}));
  EXPECT_TRUE(proxy->enabled);
  // The connect is still waiting on the held proxy start.
  EXPECT_FALSE(out->done);

  preferences->releaseHeld();
  clock.settle();
  // Releasing the proxy start lets the tunnel start follow. Two settles give both steps their
  // round.
  clock.settle();
  ASSERT_TRUE(out->done);
  EXPECT_EQ(out->result, "ok");
  EXPECT_EQ(preferences->starts, 2);
  EXPECT_EQ(preferences->lastStartOptions, (nlohmann::json{{"password", "correct horse battery"}}));
  EXPECT_TRUE(engine->requested());
  EXPECT_TRUE(engine->deadlineArmed());
  // Epoch counts connects that got past the refusals. A refused connect leaves it at 0, as the
  // refusal test checks.
  EXPECT_EQ(engine->epoch(), 1);
}

// A connect with one excluded application creates the proxy profile. After a stop, a connect with
// no applications must leave that proxy saved but disabled, and the packet profile must carry
// chinaBypass false.
TEST_F(PassEngineTest, ConnectWithoutApplicationsDisablesAnOldProxyBeforeTheTunnelStarts) {
  auto first = connect(false, {token(kApp)});
  activate();
  clock.settle();
  ASSERT_TRUE(first->done);
  ASSERT_EQ(first->result, "ok");
  auto stopped = stop();
  // One second covers every wait of the stop.
  clock.advance(1s);
  ASSERT_EQ(stopped->result, "ok");

  auto second = connect(false, {});
  activate();
  clock.settle();
  ASSERT_EQ(second->result, "ok");
  auto proxy = profileNamed(kProxyProfileName);
  ASSERT_TRUE(proxy);
  EXPECT_FALSE(proxy->enabled);
  EXPECT_EQ(profileNamed(kPacketProfileName)->tunnelProvider()->providerConfiguration.dump(),
            R"({"chinaBypass":false,"schema":1})");
}

// Each case is refused before any load or activation request: a token that does not parse, a
// broken token in second place (so every token is checked), an application no longer on disk, a
// different team, or a different requirement. Each must give "configuration" with nothing loaded,
// submitted or counted.
TEST_F(PassEngineTest, RefusalsBeforePreparingChangeNothing) {
  struct Case {
    const char* what;
    std::vector<std::string> tokens;
    std::function<void(PassEngineTest&)> arrange;
  };
  ApplicationIdentity resigned = kApp;
  resigned.team = "QQQQQ11111";
  ApplicationIdentity otherRequirement = kApp;
  otherRequirement.requirement = "anchor apple generic";
  const Case cases[] = {
      {"token that does not parse", {"mac1:@@@"}, {}},
      {"second token broken", {token(kApp), "nonsense"}, {}},
      {"application removed", {token(kApp)}, [](PassEngineTest& t) { t.onDisk.clear(); }},
      {"re-signed by another team", {token(kApp)}, [resigned](PassEngineTest& t) { t.onDisk = {resigned}; }},
      {"other requirement", {token(kApp)},
       [otherRequirement](PassEngineTest& t) { t.onDisk = {otherRequirement}; }},
  };
  for (const auto& c : cases) {
    // onDisk keeps the previous case's value. Each case that depends on it sets it in arrange.
    SetUp();
    if (c.arrange) c.arrange(*this);
    auto out = connect(true, c.tokens);
    clock.settle();
    ASSERT_TRUE(out->done) << c.what;
    EXPECT_EQ(out->result, "configuration") << c.what;
    EXPECT_EQ(preferences->loads, 0) << c.what;
    EXPECT_TRUE(manager->submitted.empty()) << c.what;
    EXPECT_FALSE(engine->preparing()) << c.what;
    EXPECT_EQ(engine->epoch(), 0) << c.what;
  }
}

// Holding the first load keeps the first connect in preparing. A second connect is then refused as
// busy without a second load.
TEST_F(PassEngineTest, SecondConnectWhileAnyFlagIsSetIsBusy) {
  preferences->holdNextLoad = true;
  auto first = connect();
  clock.settle();
  ASSERT_TRUE(engine->preparing());
  auto second = connect();
  clock.settle();
  EXPECT_EQ(second->result, "busy");
  EXPECT_EQ(preferences->loads, 1);

  // While a stop waits for the held connect: busy too.
  auto stopping = stop();
  clock.settle();
  // A stop waiting for the held connect also makes a connect busy.
  auto third = connect();
  clock.settle();
  EXPECT_EQ(third->result, "busy");
  preferences->releaseHeld();
  // Once the load is released, the first connect ends cancelled within 100 ms, and the stop then
  // finishes within a second.
  clock.advance(100ms);
  EXPECT_EQ(first->result, "cancelled");
  clock.advance(1s);
  EXPECT_EQ(stopping->result, "ok");
}

// The double connects the tunnel by itself, so the first connect leaves an active session. A
// second connect is busy before any new activation request, which keeps submitted at one.
TEST_F(PassEngineTest, OwnProfileNotStoppedMakesConnectBusyWithoutActivation) {
  auto first = connect();
  activate();
  clock.settle();
  ASSERT_EQ(first->result, "ok");
  // The tunnel is up (the double connects it on its own).
  auto second = connect();
  clock.settle();
  clock.settle();
  EXPECT_EQ(second->result, "busy");
  EXPECT_EQ(manager->submitted.size(), 1u);
  EXPECT_FALSE(engine->preparing());
}

// Approval needed and completion after a reboot both end as "approval". A failure ends as
// "system:" with its code, here 8. None of the three may save a profile.
TEST_F(PassEngineTest, ActivationOutcomes) {
  struct Case {
    const char* what;
    std::function<void(sysext::FakeExtensionManager&, const std::shared_ptr<sysext::Request>&)> answer;
    std::string result;
  };
  const Case cases[] = {
      {"approval", [](auto& m, auto& r) { m.needsApproval(r); }, "approval"},
      {"after restart", [](auto& m, auto& r) { m.finish(r, sysext::RequestResult::willCompleteAfterReboot); },
       "approval"},
      {"system failure",
       [](auto& m, auto& r) { m.fail(r, nevpn::VPNError{sysext::kSystemExtensionErrorDomain, 8, "bad"}); },
       "system:8"},
  };
  for (const auto& c : cases) {
    SetUp();
    auto out = connect();
    clock.settle();
    ASSERT_EQ(manager->submitted.size(), 1u) << c.what;
    auto request = manager->submitted.back();
    c.answer(*manager, request);
    clock.settle();
    clock.settle();
    ASSERT_TRUE(out->done) << c.what;
    EXPECT_EQ(out->result, c.result) << c.what;
    EXPECT_EQ(preferences->saves, 0) << c.what;
    EXPECT_FALSE(engine->preparing()) << c.what;
    // A late answer about the same request changes nothing.
    manager->finish(request, sysext::RequestResult::completed);
    clock.settle();
    EXPECT_EQ(preferences->saves, 0) << c.what;
  }
}

// A stop is issued while the connect waits on a held first load, on an unanswered activation, or
// on a held packet save. Each time the connect must end cancelled without starting anything.
TEST_F(PassEngineTest, StopDuringEachWaitCancelsTheConnect) {
  struct Case {
    const char* what;
    std::function<void(PassEngineTest&)> hold;
    std::function<void(PassEngineTest&)> release;
  };
  const Case cases[] = {
      {"first load", [](PassEngineTest& t) { t.preferences->holdNextLoad = true; },
       [](PassEngineTest& t) { t.preferences->releaseHeld(); }},
      {"activation", [](PassEngineTest&) {},
       [](PassEngineTest& t) { t.manager->finish(t.manager->submitted.back(), sysext::RequestResult::completed); }},
      {"packet save",
       [](PassEngineTest& t) {
         // The packet save comes after activation, so this case also answers the activation,
         // below, before stopping.
         t.preferences->holdNextSave = true;
       },
       [](PassEngineTest& t) { t.preferences->releaseHeld(); }},
  };
  for (const auto& c : cases) {
    SetUp();
    c.hold(*this);
    auto out = connect();
    clock.settle();
    if (std::string(c.what) == "packet save") activate();
    auto stopping = stop();
    clock.advance(200ms);
    EXPECT_FALSE(out->done) << c.what;
    // Calls state() twice, each a separate read. While the connect is still held, both must report
    // disconnecting.
    EXPECT_EQ(state().find("state")->ifString() ? *state().find("state")->ifString() : "", "disconnecting")
        << c.what;
    c.release(*this);
    // Releasing the held step lets the connect reach its next check and end cancelled within 100
    // ms.
    clock.advance(100ms);
    ASSERT_TRUE(out->done) << c.what;
    EXPECT_EQ(out->result, "cancelled") << c.what;
    clock.advance(1s);
    EXPECT_EQ(stopping->result, "ok") << c.what;
    EXPECT_EQ(preferences->starts, 0) << c.what;
    // The packet profile exists only if its save happened. If it does, it must be left disabled.
    if (auto packet = profileNamed(kPacketProfileName)) {
      EXPECT_FALSE(packet->enabled) << c.what;
    }
  }
}

// The stop's wait for a held connect ends between 14.95 and 15.05 seconds as "timeout". Cancelling
// is cleared but preparing stays set, so reads still say connecting until the connect itself ends.
TEST_F(PassEngineTest, StopGivesUpAfterFifteenSecondsWhileTheConnectIsHeld) {
  preferences->holdNextLoad = true;
  auto out = connect();
  clock.settle();
  ASSERT_TRUE(engine->preparing());
  auto stopping = stop();
  clock.advance(14'950ms);
  EXPECT_FALSE(stopping->done);
  clock.advance(100ms);
  ASSERT_TRUE(stopping->done);
  EXPECT_EQ(stopping->result, "timeout");
  EXPECT_FALSE(engine->cancelling());
  EXPECT_TRUE(engine->preparing());
  EXPECT_EQ(*state().find("state")->ifString(), "connecting");
  // The connect ends at its next check.
  preferences->releaseHeld();
  clock.settle();
  clock.settle();
  // The connect still ends cancelled when the load returns, even though the stop has already given
  // up.
  EXPECT_EQ(out->result, "cancelled");
  EXPECT_FALSE(engine->preparing());
}

// An activation request that is never answered ends the connect between 9.9 and 10.1 seconds with
// the activation's timedOut code. The stop that waited for it then finishes, and nothing was
// saved.
TEST_F(PassEngineTest, ActivationThatNeverAnswersEndsAtItsBoundAndTheStopGoesOn) {
  auto out = connect();
  clock.settle();
  ASSERT_EQ(manager->submitted.size(), 1u);
  auto stopping = stop();
  clock.advance(9'900ms);
  EXPECT_FALSE(out->done);
  EXPECT_FALSE(stopping->done);
  clock.advance(200ms);
  ASSERT_TRUE(out->done);
  EXPECT_EQ(out->result, "system:" + std::to_string(sysext::timedOut));
  clock.advance(1s);
  EXPECT_EQ(stopping->result, "ok");
  EXPECT_EQ(preferences->saves, 0);
}

TEST_F(PassEngineTest, FailedTunnelStartCleansUpWhileStateSaysConnecting) {
  // With stayDisconnecting, the proxy's session stops at disconnecting during cleanup, which keeps
  // the failure exit waiting.
  preferences->stopBehaviour = FakeVPNPreferences::StopBehaviour::stayDisconnecting;
  preferences->holdNextStart = true;  // the proxy's start
  auto failing = connect(true, {token(kApp)});
  activate();
  clock.settle();
  ASSERT_EQ(preferences->heldCount(), 1u);
  // Set only after the proxy's start is held, so this failure hits the tunnel's start.
  preferences->failNextStart = nevpn::VPNError{nevpn::kVPNErrorDomain, nevpn::connectionFailed, "refused"};
  preferences->releaseHeld();
  clock.settle();
  clock.settle();
  // While cleanup waits on the proxy, the connect is unfinished and a read still reports
  // connecting.
  EXPECT_FALSE(failing->done);
  EXPECT_TRUE(engine->cleaning());
  EXPECT_EQ(*state().find("state")->ifString(), "connecting");
  auto proxy = profileNamed(kProxyProfileName);
  ASSERT_TRUE(proxy);
  EXPECT_EQ(preferences->status(proxy->identifier), VPNStatus::disconnecting);
  // Once the proxy reports disconnected, cleanup can finish within 200 ms. The connect then ends
  // with the tunnel's error code, both profiles disabled, and requested and the deadline cleared.
  preferences->setStatus(proxy->identifier, VPNStatus::disconnected);
  clock.advance(200ms);
  ASSERT_TRUE(failing->done);
  EXPECT_EQ(failing->result, "system:" + std::to_string(nevpn::connectionFailed));
  EXPECT_FALSE(profileNamed(kPacketProfileName)->enabled);
  EXPECT_FALSE(profileNamed(kProxyProfileName)->enabled);
  EXPECT_FALSE(engine->requested());
  EXPECT_FALSE(engine->deadlineArmed());
}

TEST_F(PassEngineTest, DeadlineCleansUpAfterExactlyFortyFiveSeconds) {
  // stayConnecting keeps the tunnel connecting, so only the deadline can end it.
  preferences->startBehaviour = FakeVPNPreferences::StartBehaviour::stayConnecting;
  auto out = connect();
  activate();
  clock.settle();
  ASSERT_EQ(out->result, "ok");
  // At 44.9 seconds nothing has happened. The deadline fires at 45.0, and the extra 200 ms covers
  // its cleanup.
  clock.advance(44'900ms);
  EXPECT_TRUE(profileNamed(kPacketProfileName)->enabled);
  EXPECT_EQ(preferences->stops, 0);
  clock.advance(100ms);
  clock.advance(200ms);
  EXPECT_GE(preferences->stops, 1);
  EXPECT_FALSE(profileNamed(kPacketProfileName)->enabled);
  // After the deadline, a read reports disconnected with remote_disconnected and still names the
  // server that was used.
  auto answer = state();
  EXPECT_EQ(*answer.find("state")->ifString(), "disconnected");
  ASSERT_TRUE(answer.find("error"));
  EXPECT_EQ(*answer.find("error")->ifString(), "remote_disconnected");
  EXPECT_EQ(*answer.find("server")->ifString(), "1." KVR_VPN_DOMAIN);
}

// A read that finds the tunnel connected disarms the deadline, so a minute later the packet
// profile is still enabled.
TEST_F(PassEngineTest, FullyConnectedStateReadCancelsTheDeadline) {
  auto out = connect();
  activate();
  clock.settle();
  clock.settle();
  ASSERT_EQ(out->result, "ok");
  EXPECT_TRUE(engine->deadlineArmed());
  auto answer = state();
  EXPECT_EQ(*answer.find("state")->ifString(), "connected");
  EXPECT_FALSE(engine->deadlineArmed());
  clock.advance(60s);
  EXPECT_TRUE(profileNamed(kPacketProfileName)->enabled);
}

// Two own profiles of one kind (left by an older build, or by a lost answer)
// neither stop nor block the engine: the running one, else the enabled one,
// else the first is used, and the others' sessions are stopped.
TEST_F(PassEngineTest, TwoOwnProfilesOfOneKindAreResolved) {
  // Choice order: a running profile, else an enabled one, else the first, where p1 sorts before
  // p2. In "both running", p1 is kept because it comes first.
  struct Case {
    const char* what;
    bool firstEnabled, secondEnabled;
    VPNStatus firstStatus, secondStatus;
    std::string kept;
    std::string state;
  };
  const Case cases[] = {
      {"both idle and disabled", false, false, VPNStatus::disconnected, VPNStatus::disconnected, "p1", "disconnected"},
      {"the second enabled", false, true, VPNStatus::disconnected, VPNStatus::disconnected, "p2", "disconnected"},
      {"the second running", true, true, VPNStatus::disconnected, VPNStatus::connected, "p2", "connected"},
      {"both running", true, true, VPNStatus::connected, VPNStatus::connected, "p1", "connected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    Profile own;
    own.kind = ProfileKind::packetTunnel;
    own.localizedDescription = kPacketProfileName;
    nevpn::TunnelProviderProtocol protocol;
    protocol.providerBundleIdentifier = extensionBundleIdentifier();
    protocol.serverAddress = "1." KVR_VPN_DOMAIN;
    // The same configuration a connect writes with chinaBypass false, so both copies count as own
    // profiles.
    protocol.providerConfiguration = packetProviderConfiguration(false);
    own.protocolConfiguration = protocol;
    // Both copies are identical except for their identifiers.
    for (const char* id : {"p1", "p2"}) {
      preferences->profiles[id] = own;
      preferences->profiles[id].identifier = id;
    }
    preferences->profiles["p1"].enabled = c.firstEnabled;
    preferences->profiles["p2"].enabled = c.secondEnabled;
    preferences->setStatus("p1", c.firstStatus);
    preferences->setStatus("p2", c.secondStatus);
    // Delivers the status changes before the read.
    clock.settle();
    auto answer = state();
    ASSERT_EQ(stateOutcome, "ok");
    EXPECT_EQ(*answer.find("state")->ifString(), c.state);
    const std::string other = c.kept == "p1" ? "p2" : "p1";
    // Whichever profile was not chosen must have its session stopped by the read.
    EXPECT_TRUE(nevpn::isIdle(preferences->status(other))) << "the other session is stopped";
    auto stopping = stop();
    clock.advance(1s);
    EXPECT_EQ(stopping->result, "ok");
    // The stop disables the kept profile.
    EXPECT_FALSE(preferences->profiles[c.kept].enabled);
    auto out = connect();
    activate();
    clock.settle();
    EXPECT_EQ(out->result, "ok");
    int enabled = 0;
    for (const auto& [id, p] : preferences->profiles) enabled += p.enabled ? 1 : 0;
    // The following connect saves over one copy and leaves the other disabled, so there are still
    // two profiles and one of them enabled.
    EXPECT_EQ(enabled, 1) << "the connect saves over one of them";
    EXPECT_EQ(preferences->profiles.size(), 2u);
  }
}

// A save that reached the service but whose answer (or read-back) was lost
// fails the connect; the failure exit never saves an unsaved copy again, so
// the service keeps one own profile of each kind and the engine goes on.
TEST_F(PassEngineTest, ALostAnswerNeverDuplicatesAProfile) {
  // lostSave and lostLoad are 1-based positions, and 0 leaves that kind of call alone. With a
  // proxy, save 2 is the proxy's. Loads 1 and 2 are the two initial loads, 3 is the packet
  // read-back and 4 the proxy read-back.
  struct Case {
    const char* what;
    bool withProxy;
    int lostSave;  // counted from the connect's first save
    int lostLoad;  // counted from the connect's first load
  };
  // A connect loads twice (both kinds), then reads each save back once.
  const Case cases[] = {
      {"the packet profile's save answer", false, 1, 0},
      {"the packet profile's read-back", false, 0, 3},
      {"the proxy's save answer", true, 2, 0},
      {"the proxy's read-back", true, 0, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    const std::vector<std::string> tokens =
        c.withProxy ? std::vector<std::string>{token(kApp)} : std::vector<std::string>{};
    // A fresh double starts at zero saves, so for "the proxy's save answer" this loses the answer
    // to save 2.
    if (c.lostSave) preferences->loseAnswerOfSave = preferences->saves + c.lostSave;
    if (c.lostLoad) preferences->loseAnswerOfLoad = preferences->loads + c.lostLoad;
    auto failed = connect(true, tokens);
    activate();
    clock.advance(1s);
    ASSERT_TRUE(failed->done);
    // The lost answer fails the connect with the read-write error. The profile count shows the
    // failure exit did not save a second copy.
    EXPECT_EQ(failed->result, "system:" + std::to_string(nevpn::configurationReadWriteFailed));
    const std::size_t expected = c.withProxy ? 2u : 1u;
    EXPECT_EQ(preferences->profiles.size(), expected);
    for (const auto& [id, profile] : preferences->profiles) EXPECT_FALSE(profile.enabled) << id;

    // The engine, and one after a relaunch, reads, connects and stops as before.
    for (int relaunch = 0; relaunch < 2; ++relaunch) {
      // The second round builds a new engine on the same preferences, as after a relaunch. Its
      // deriveIdentity returns kApp for any path.
      if (relaunch) {
        ApplePassVpn::Environment environment;
        environment.preferences = preferences;
        environment.activation = activation;
        environment.clock = &clock;
        environment.deriveIdentity = [this](const std::string&) { return std::optional<ApplicationIdentity>(kApp); };
        engine = ApplePassVpn::create(environment);
      }
      EXPECT_EQ(*state().find("state")->ifString(), "disconnected");
      auto out = connect(true, tokens);
      activate();
      clock.settle();
      EXPECT_EQ(out->result, "ok");
      EXPECT_EQ(*state().find("state")->ifString(), "connected");
      auto stopping = stop();
      clock.advance(1s);
      EXPECT_EQ(stopping->result, "ok");
      EXPECT_EQ(preferences->profiles.size(), expected);
    }
  }
}

// A profile with the engine's name but another provider bundle and server is not the engine's. The
// read reports only disconnected, and the connect leaves that profile exactly as it was.
TEST_F(PassEngineTest, ForeignProfilesAreIgnored) {
  Profile foreign;
  foreign.kind = ProfileKind::packetTunnel;
  foreign.identifier = "f1";
  foreign.localizedDescription = kPacketProfileName;
  nevpn::TunnelProviderProtocol protocol;
  protocol.providerBundleIdentifier = "org.other.Network";
  protocol.serverAddress = "elsewhere";
  foreign.protocolConfiguration = protocol;
  preferences->profiles["f1"] = foreign;
  auto answer = state();
  EXPECT_EQ(answer, (toolkit::EncodableMap{{"state", "disconnected"}}));
  auto out = connect();
  activate();
  clock.settle();
  EXPECT_EQ(out->result, "ok");
  EXPECT_EQ(preferences->profiles["f1"], foreign);
}

// The new engine starts with requested false. A read that finds the tunnel connected sets it, so a
// later end of the session is reported as remote_disconnected.
TEST_F(PassEngineTest, RelaunchedEngineReadingAConnectedTunnelRemembersItWasRequested) {
  auto out = connect();
  activate();
  clock.settle();
  ASSERT_EQ(out->result, "ok");
  // A new engine, as after a relaunch of the host, finds the tunnel up.
  ApplePassVpn::Environment environment;
  environment.preferences = preferences;
  environment.activation = activation;
  environment.clock = &clock;
  engine = ApplePassVpn::create(environment);
  EXPECT_FALSE(engine->requested());
  EXPECT_EQ(*state().find("state")->ifString(), "connected");
  EXPECT_TRUE(engine->requested());
  // Ends the session with no reason, as if the tunnel had stopped on its own.
  preferences->endSession(profileNamed(kPacketProfileName)->identifier, std::nullopt);
  clock.settle();
  auto answer = state();
  EXPECT_EQ(*answer.find("state")->ifString(), "disconnected");
  EXPECT_EQ(*answer.find("error")->ifString(), "remote_disconnected");
  // After the user's stop the error is gone.
  auto stopping = stop();
  clock.advance(1s);
  EXPECT_EQ(stopping->result, "ok");
  EXPECT_FALSE(state().find("error"));
}

// Only authenticationFailed in the connection error domain becomes authentication_failed. The same
// code in another domain, any other reason, or no reason becomes remote_disconnected.
TEST_F(PassEngineTest, ATunnelThatEndsByItselfTellsARefusedUserApart) {
  struct Case {
    const char* what;
    std::optional<nevpn::VPNError> last;
    const char* error;
  };
  const Case cases[] = {
      {"the gateway refused the user", nevpn::VPNError{nevpn::kVPNConnectionErrorDomain, nevpn::authenticationFailed, ""},
       "authentication_failed"},
      {"the gateway never answered", nevpn::VPNError{nevpn::kVPNConnectionErrorDomain, nevpn::serverNotResponding, ""},
       "remote_disconnected"},
      {"the certificate was refused",
       nevpn::VPNError{nevpn::kVPNConnectionErrorDomain, nevpn::serverCertificateInvalid, ""}, "remote_disconnected"},
      {"code 8 of another domain", nevpn::VPNError{nevpn::kVPNErrorDomain, nevpn::authenticationFailed, ""},
       "remote_disconnected"},
      {"no reason", std::nullopt, "remote_disconnected"},
  };
  // There is no SetUp per case. Each case connects again on the engine the previous case stopped.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto out = connect();
    activate();
    clock.settle();
    ASSERT_EQ(out->result, "ok");
    preferences->endSession(profileNamed(kPacketProfileName)->identifier, c.last);
    clock.settle();
    auto answer = state();
    EXPECT_EQ(*answer.find("state")->ifString(), "disconnected");
    ASSERT_TRUE(answer.find("error"));
    EXPECT_EQ(*answer.find("error")->ifString(), c.error);
    // The user's stop clears it.
    auto stopping = stop();
    clock.advance(1s);
    ASSERT_EQ(stopping->result, "ok");
    EXPECT_FALSE(state().find("error"));
  }
}

// Another user's tunnel on the machine is named as such, not as an engine failure.
TEST_F(PassEngineTest, AnotherUsersTunnelRefusesTheConnectAsSuch) {
  // The service's otherUsersSession failure on a start must end the connect as "otherUser" and
  // leave requested cleared.
  preferences->failNextStart = nevpn::VPNError{nevpn::kServiceErrorDomain, nevpn::otherUsersSession, "other user"};
  auto out = connect();
  activate();
  // Up to ten rounds of settling plus 200 ms give the failure exit time to finish.
  for (int i = 0; i < 10 && !out->done; ++i) {
    clock.settle();
    clock.advance(200ms);
  }
  ASSERT_TRUE(out->done);
  EXPECT_EQ(out->result, "otherUser");
  EXPECT_FALSE(engine->requested());
}

// A user the network service does not admit is asked for approval, for the
// state read that every poll and connect makes first as for the others.
TEST_F(PassEngineTest, TheServicesRefusalOfTheUserAsksForApproval) {
  // accessDenied on the first load turns a state read, a connect and a stop into "approval".
  const nevpn::VPNError denied{nevpn::kServiceErrorDomain, nevpn::accessDenied, "not allowed"};
  struct Case {
    const char* what;
    std::function<std::string(PassEngineTest&)> run;
  };
  const Case cases[] = {
      {"state read",
       [](PassEngineTest& t) {
         t.state();
         return t.stateOutcome;
       }},
      {"connect",
       [](PassEngineTest& t) {
         auto out = t.connect();
         t.clock.settle();
         t.clock.settle();
         return out->result;
       }},
      {"stop",
       [](PassEngineTest& t) {
         auto out = t.stop();
         t.clock.settle();
         t.clock.settle();
         return out->result;
       }},
  };
  for (const auto& c : cases) {
    SetUp();
    preferences->failNextLoad = denied;
    EXPECT_EQ(c.run(*this), "approval") << c.what;
  }
  // Other failures of the service stay what they are.
  SetUp();
  // invalidRequest from the same service is not turned into approval, and the read ends as
  // "other".
  preferences->failNextLoad = nevpn::VPNError{nevpn::kServiceErrorDomain, nevpn::invalidRequest, ""};
  state();
  EXPECT_EQ(stateOutcome, "other");
}

TEST_F(PassEngineTest, StopWithoutAReachableServiceHasNothingToStop) {
  struct Case {
    const char* what;
    std::function<void(FakeVPNPreferences&)> arrange;
    std::string stop;
  };
  // With the service unreachable, a stop has nothing to do and succeeds. With the preferences
  // unreadable, it reports the read-write error. Neither case cleans, cancels or saves.
  const Case cases[] = {
      {"service unreachable", [](FakeVPNPreferences& p) { p.unreachable = true; }, "ok"},
      {"preferences unreadable",
       [](FakeVPNPreferences& p) {
         p.failNextLoad = nevpn::VPNError{nevpn::kVPNErrorDomain, nevpn::configurationReadWriteFailed, ""};
       },
       "system:" + std::to_string(nevpn::configurationReadWriteFailed)},
  };
  for (const auto& c : cases) {
    SetUp();
    c.arrange(*preferences);
    auto stopped = stop();
    clock.settle();
    clock.settle();
    ASSERT_TRUE(stopped->done) << c.what;
    EXPECT_EQ(stopped->result, c.stop) << c.what;
    EXPECT_FALSE(engine->cleaning()) << c.what;
    EXPECT_FALSE(engine->cancelling()) << c.what;
    EXPECT_EQ(preferences->saves, 0) << c.what;
  }
  // After a poll has read the profiles, a stopped service still has
  // nothing to stop: its sessions ended with it.
  for (const bool withProxy : {false, true}) {
    SCOPED_TRACE(withProxy ? "with the proxy" : "packet tunnel only");
    SetUp();
    auto out = connect(true, withProxy ? std::vector<std::string>{token(kApp)} : std::vector<std::string>{});
    activate();
    clock.settle();
    ASSERT_EQ(out->result, "ok");
    EXPECT_EQ(*state().find("state")->ifString(), "connected");
    // Even after a read has seen the tunnel connected, an unreachable service makes the stop
    // succeed with no saves.
    preferences->unreachable = true;
    const int saves = preferences->saves;
    auto stopped = stop();
    clock.settle();
    clock.settle();
    ASSERT_TRUE(stopped->done);
    EXPECT_EQ(stopped->result, "ok");
    EXPECT_EQ(preferences->saves, saves);
    EXPECT_FALSE(engine->cleaning());
    EXPECT_FALSE(engine->cancelling());
  }
  // A connect still needs the service.
  SetUp();
  // A connect is not excused like a stop and fails with serviceUnavailable.
  preferences->unreachable = true;
  auto out = connect();
  clock.settle();
  clock.settle();
  EXPECT_EQ(out->result, "system:" + std::to_string(nevpn::serviceUnavailable));
}

// With ignore, stop requests leave statuses alone, so each case shows what a read decides from the
// two statuses. A mismatch of one connected and one disconnected reads as disconnecting and sends
// exactly one stop. Any other pair sends none.
TEST_F(PassEngineTest, HalfUpPairIsTornDownByStateReads) {
  auto out = connect(false, {token(kApp)});
  activate();
  clock.settle();
  clock.settle();
  ASSERT_EQ(out->result, "ok");
  auto packet = profileNamed(kPacketProfileName);
  auto proxy = profileNamed(kProxyProfileName);
  struct Case {
    VPNStatus packet;
    VPNStatus proxy;
    const char* state;
  };
  const Case cases[] = {
      {VPNStatus::connected, VPNStatus::connected, "connected"},
      {VPNStatus::connected, VPNStatus::connecting, "connecting"},
      {VPNStatus::disconnecting, VPNStatus::disconnecting, "connecting"},
      {VPNStatus::connected, VPNStatus::disconnected, "disconnecting"},
      {VPNStatus::disconnected, VPNStatus::connected, "disconnecting"},
  };
  for (const auto& c : cases) {
    preferences->stopBehaviour = FakeVPNPreferences::StopBehaviour::ignore;
    preferences->setStatus(packet->identifier, c.packet);
    preferences->setStatus(proxy->identifier, c.proxy);
    clock.settle();
    const int stopsBefore = preferences->stops;
    EXPECT_EQ(*state().find("state")->ifString(), c.state) << static_cast<int>(c.packet) << "/"
                                                            << static_cast<int>(c.proxy);
    // Only the cases that read disconnecting are expected to add a stop.
    const bool tornDown = std::string(c.state) == "disconnecting";
    EXPECT_EQ(preferences->stops - stopsBefore, tornDown ? 1 : 0);
  }
}

}  // namespace
}  // namespace kvr::host
