// The system IKEv2 engine on the preferences double, the password-item double
// and a virtual clock: connect codes in order, generations, pending and busy,
// the stop's 150 ms polls and 15 s limit, disconnects answered together, a
// foreign profile, the state map's "error", and the password item's life.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host/vpn/kelvora_vpn.h"
#include "platform/clock/manual_clock.h"
#include "platform/nevpn/fake_nevpn.h"
#include "tests/host_vpn/engine_support.h"

namespace kvr::host {
namespace {

using namespace std::chrono_literals;
using nevpn::FakeVPNPreferences;
using nevpn::Profile;
using nevpn::ProfileKind;
using nevpn::VPNStatus;
using testing::Answer;
using testing::connectMap;
using testing::recorder;

// Nothing the engine enqueues runs until clock.settle() or clock.advance() is called, so each test
// decides exactly when work and timers proceed.
class SystemEngineTest : public ::testing::Test {
 public:
  void SetUp() override {
    preferences = FakeVPNPreferences::create();
    passwords = std::make_shared<secretitem::MemoryPasswordItems>();
    // The engine keeps a pointer to clock; clock is declared before engine, so it is destroyed
    // after the engine.
    engine = KelvoraVpn::create({preferences, passwords, &clock});
    clock.settle();
  }
  // Only enqueues the method; the answer fills in when the clock is settled. order and id let the
  // recorder note the order in which answers arrive.
  std::shared_ptr<Answer> call(std::string method, toolkit::EncodableValue arguments = {},
                               std::shared_ptr<std::vector<int>> order = {}, int id = 0) {
    auto answer = std::make_shared<Answer>();
    engine->enqueue({std::move(method), std::move(arguments)}, recorder(answer, order, id));
    return answer;
  }
  // Settles twice after enqueuing, the number of rounds the checks made through this helper expect
  // their answer within.
  std::shared_ptr<Answer> settled(std::string method, toolkit::EncodableValue arguments = {}) {
    auto answer = call(std::move(method), std::move(arguments));
    clock.settle();
    clock.settle();
    return answer;
  }
  // Returns the first IKEv2 profile found; once addForeign has run, this may be the foreign one.
  std::optional<Profile> profile() const {
    for (const auto& [id, p] : preferences->profiles) {
      if (p.kind == ProfileKind::ikev2) return p;
    }
    return std::nullopt;
  }
  // An IKEv2 profile under the identifier "other", with its own description and server, which the
  // engine must not take for its own.
  void addForeign() {
    Profile foreign;
    foreign.kind = ProfileKind::ikev2;
    foreign.identifier = "other";
    foreign.localizedDescription = "Someone Else";
    nevpn::IKEv2Protocol protocol;
    protocol.serverAddress = "vpn.other.example";
    foreign.protocolConfiguration = protocol;
    preferences->profiles["other"] = foreign;
  }

  ManualClock clock;
  std::shared_ptr<FakeVPNPreferences> preferences;
  std::shared_ptr<secretitem::MemoryPasswordItems> passwords;
  std::shared_ptr<KelvoraVpn> engine;
};

TEST_F(SystemEngineTest, ConnectStoresItemBeforeSaveWritesProfileAndStartsWithTheSecret) {
  // Holding the save lets the test look at the state between the item's add and the profile's
  // save.
  preferences->holdNextSave = true;
  auto answer = call("connect", connectMap());
  clock.settle();
  // The item exists before the profile is saved.
  ASSERT_EQ(passwords->items.size(), 1u);
  EXPECT_FALSE(profile());
  EXPECT_TRUE(engine->pending());
  EXPECT_EQ(settled("state")->state(), "connecting");
  EXPECT_EQ(settled("state")->field("server"), testing::server());
  // Releasing the save lets the connect go on; two settles are enough to reach the start and the
  // answer.
  preferences->releaseHeld();
  clock.settle();
  clock.settle();
  ASSERT_TRUE(answer->answered());
  EXPECT_EQ(answer->code(), "ok");
  auto saved = profile();
  ASSERT_TRUE(saved);
  ASSERT_TRUE(saved->ikev2());
  const auto& p = *saved->ikev2();
  EXPECT_EQ(saved->localizedDescription, kSystemProfileName);
  EXPECT_TRUE(saved->enabled);
  EXPECT_FALSE(saved->onDemandEnabled);
  EXPECT_EQ(p.serverAddress, testing::server());
  EXPECT_EQ(p.remoteIdentifier, testing::server());
  EXPECT_EQ(p.username, "alice");
  EXPECT_EQ(p.authenticationMethod, 0);
  EXPECT_TRUE(p.useExtendedAuthentication);
  EXPECT_FALSE(p.disableMOBIKE);
  EXPECT_EQ(p.deadPeerDetectionRate, 2);
  EXPECT_TRUE(p.includeAllNetworks);
  EXPECT_FALSE(p.excludeLocalNetworks);
  ASSERT_TRUE(p.passwordReference);
  // The profile's reference names exactly the item in the store.
  EXPECT_EQ(passwords->items.count(secretitem::referenceText(*p.passwordReference)), 1u);
  // The password lives in the item and the start message, never in the profile.
  EXPECT_EQ(nevpn::profileToJson(*saved).dump().find("correct horse"), std::string::npos);
  // Username and password from connectMap() go only into the start options.
  EXPECT_EQ(preferences->lastStartOptions,
            (nlohmann::json{{"username", "alice"}, {"password", "correct horse battery"}}));
  EXPECT_TRUE(engine->connectionRequested());
  EXPECT_EQ(settled("state")->state(), "connected");
  EXPECT_EQ(settled("state")->field("server"), testing::server());
}

TEST_F(SystemEngineTest, ConnectFailuresAndTheirCodes) {
  struct Case {
    const char* what;
    std::function<void(SystemEngineTest&)> arrange;
    std::string code;
    bool itemLeft;
  };
  // One configuration read/write error serves the load, save and start cases, which must still map
  // to different codes.
  const nevpn::VPNError error{nevpn::kVPNErrorDomain, nevpn::configurationReadWriteFailed, "no"};
  const Case cases[] = {
      {"invalid request", [](SystemEngineTest&) {}, "invalid_configuration", false},
      {"load fails", [error](SystemEngineTest& t) { t.preferences->failNextLoad = error; }, "vpn_permission_required",
       false},
      {"old item cannot be deleted", [](SystemEngineTest& t) { t.passwords->failRemove = true; },
       "secure_storage_unavailable", false},
      {"add fails", [](SystemEngineTest& t) { t.passwords->failAdd = true; }, "secure_storage_unavailable", false},
      {"add without reference", [](SystemEngineTest& t) { t.passwords->addWithoutReference = true; },
       "secure_storage_unavailable", false},
      {"save refused", [error](SystemEngineTest& t) { t.preferences->failNextSave = error; }, "vpn_consent_denied",
       false},
      {"start refused", [error](SystemEngineTest& t) { t.preferences->failNextStart = error; }, "engine_failure",
       false},
      {"foreign profile", [](SystemEngineTest& t) { t.addForeign(); }, "engine_busy", false},
      {"another user's tunnel runs",
       [](SystemEngineTest& t) {
         t.preferences->failNextStart = nevpn::VPNError{nevpn::kServiceErrorDomain, nevpn::otherUsersSession, ""};
       },
       "vpn_in_use_by_another_user", false},
  };
  for (const auto& c : cases) {
    // SetUp runs again for each case, replacing the preferences, the items and the engine with
    // fresh ones.
    SetUp();
    c.arrange(*this);
    // Only the "invalid request" case uses connectMap(true); every other case sends the usual
    // arguments.
    auto arguments = std::string(c.what) == "invalid request" ? toolkit::EncodableValue(connectMap(true))
                                                                : toolkit::EncodableValue(connectMap());
    auto answer = settled("connect", arguments);
    clock.settle();
    ASSERT_TRUE(answer->answered()) << c.what;
    EXPECT_EQ(answer->code(), c.code) << c.what;
    // The empty-store check is skipped when removal is made to fail.
    if (!c.itemLeft && !passwords->failRemove) {
      EXPECT_TRUE(passwords->items.empty()) << c.what;
    }
    // After any failure the engine must neither stay pending nor keep a connection request.
    EXPECT_FALSE(engine->pending()) << c.what;
    EXPECT_FALSE(engine->connectionRequested()) << c.what;
  }
}

TEST_F(SystemEngineTest, SecondConnectWhilePendingIsBusyAndInvalidOnesTouchNothing) {
  // The held load keeps the first connect pending so the second one arrives while it runs.
  preferences->holdNextLoad = true;
  auto first = call("connect", connectMap());
  clock.settle();
  auto second = settled("connect", connectMap());
  EXPECT_EQ(second->code(), "engine_busy");
  // Taken after the busy refusal: neither the first connect finishing nor the later refusals may
  // change the generation.
  const auto generation = engine->generation();
  preferences->releaseHeld();
  clock.settle();
  clock.settle();
  EXPECT_EQ(first->code(), "ok");
  EXPECT_EQ(engine->generation(), generation);
  // The tunnel is up: a new connect finds the profile busy.
  EXPECT_EQ(settled("connect", connectMap())->code(), "engine_busy");
  // An invalid request is refused before any load of the preferences, so the load count stays the
  // same.
  const int loads = preferences->loads;
  EXPECT_EQ(settled("connect", toolkit::EncodableMap{})->code(), "invalid_configuration");
  EXPECT_EQ(preferences->loads, loads);
}

TEST_F(SystemEngineTest, DisconnectDuringSaveCancelsThenStopsThenAnswers) {
  auto order = std::make_shared<std::vector<int>>();
  preferences->holdNextSave = true;
  // ids 1 and 2 record whether the connect's answer comes before the disconnect's.
  auto connect = call("connect", connectMap(), order, 1);
  clock.settle();
  auto disconnect = call("disconnect", {}, order, 2);
  clock.settle();
  // A connect that a disconnect superseded reads as disconnecting, without a load.
  const int loads = preferences->loads;
  EXPECT_EQ(settled("state")->state(), "disconnecting");
  EXPECT_EQ(preferences->loads, loads);
  preferences->releaseHeld();
  clock.settle();
  clock.settle();
  ASSERT_TRUE(connect->answered());
  EXPECT_EQ(connect->code(), "request_cancelled");
  // One virtual second lets the stop's polls see the tunnel down and answer the disconnect.
  clock.advance(1s);
  ASSERT_TRUE(disconnect->answered());
  EXPECT_EQ(disconnect->code(), "ok");
  EXPECT_EQ(*order, (std::vector<int>{1, 2}));
  // After the cancel the item is gone and the profile is kept but disabled, with no password
  // reference.
  EXPECT_TRUE(passwords->items.empty());
  ASSERT_TRUE(profile());
  EXPECT_FALSE(profile()->enabled);
  EXPECT_FALSE(profile()->ikev2()->passwordReference);
}

// Password items whose reads of the secret wait until the test lets them go.
class HeldResolveItems final : public secretitem::PasswordItems {
 public:
  // Wraps the memory items: remove and add pass straight through, only resolve is held.
  explicit HeldResolveItems(std::shared_ptr<secretitem::MemoryPasswordItems> items) : items_(std::move(items)) {}
  QCoro::Task<secretitem::DeleteResult> remove() override { return items_->remove(); }
  QCoro::Task<std::optional<secretitem::Reference>> add(std::string password) override {
    return items_->add(std::move(password));
  }
  // Counts each read, then waits on release before reading the secret from the wrapped items.
  QCoro::Task<std::optional<std::string>> resolve(secretitem::Reference reference) override {
    ++resolves;
    nevpn::Answer<bool> go = release;
    co_await go;
    auto read = items_->resolve(std::move(reference));
    co_return co_await read;
  }
  nevpn::Answer<bool> release;
  int resolves = 0;

 private:
  std::shared_ptr<secretitem::MemoryPasswordItems> items_;
};

// A disconnect during the connect's later waits (the secret's read-back, the
// start) cancels the connect; the tunnel is not started once the disconnect came.
TEST_F(SystemEngineTest, DisconnectDuringTheSecretsReadOrTheStartCancelsTheConnect) {
  // holdStart chooses where the connect waits when the disconnect arrives; starts is how many
  // tunnel starts the fake then expects to have counted.
  struct Case {
    const char* what;
    bool holdStart;
    int starts;
  };
  // Case one holds the read of the secret, so no start is reached (0); case two lets the read pass
  // and holds the start instead (1).
  const Case cases[] = {{"reading the secret back", false, 0}, {"starting the tunnel", true, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    auto held = std::make_shared<HeldResolveItems>(passwords);
    // The engine is rebuilt after SetUp so that it reads secrets through the held items.
    engine = KelvoraVpn::create({preferences, held, &clock});
    clock.settle();
    preferences->holdNextStart = c.holdStart;
    // With the start held, release is set up front so the read of the secret does not block.
    if (c.holdStart) held->release.set(true);
    auto order = std::make_shared<std::vector<int>>();
    auto connect = call("connect", connectMap(), order, 1);
    clock.settle();
    clock.settle();
    // Both cases have read the secret once; only the start case has an operation held in the fake.
    ASSERT_EQ(held->resolves, 1);
    ASSERT_EQ(preferences->heldCount(), c.holdStart ? 1u : 0u);
    EXPECT_EQ(settled("state")->field("server"), testing::server());
    auto disconnect = call("disconnect", {}, order, 2);
    clock.settle();
    // Everything held is let go only after the disconnect has been enqueued.
    held->release.set(true);
    preferences->releaseHeld();
    clock.settle();
    clock.settle();
    ASSERT_TRUE(connect->answered());
    EXPECT_EQ(connect->code(), "request_cancelled");
    clock.advance(1s);
    ASSERT_TRUE(disconnect->answered());
    EXPECT_EQ(disconnect->code(), "ok");
    EXPECT_EQ(*order, (std::vector<int>{1, 2}));
    EXPECT_EQ(preferences->starts, c.starts);
    // The profile must end idle and disabled, with the item removed.
    EXPECT_TRUE(nevpn::isIdle(preferences->status(profile()->identifier)));
    EXPECT_TRUE(passwords->items.empty());
    EXPECT_FALSE(profile()->enabled);
    EXPECT_FALSE(engine->connectionRequested());
  }
}

TEST_F(SystemEngineTest, StatePollsEveryHundredFiftyMillisecondsAndGivesUpAtFifteenSeconds) {
  ASSERT_EQ(settled("connect", connectMap())->code(), "ok");
  // The fake ignores the stop, so the profile never goes down and the stop must give up.
  preferences->stopBehaviour = FakeVPNPreferences::StopBehaviour::ignore;
  auto order = std::make_shared<std::vector<int>>();
  auto first = call("disconnect", {}, order, 1);
  clock.settle();
  // Two disconnects are queued and answered together with the same code, in the order they came.
  auto second = call("disconnect", {}, order, 2);
  clock.settle();
  EXPECT_EQ(settled("state")->state(), "disconnecting");
  // 14,850 ms is one poll short of the limit: 100 polls of 150 ms make 15 s, so the next 150 ms
  // ends the stop.
  clock.advance(14'850ms);
  EXPECT_FALSE(first->answered());
  clock.advance(150ms);
  ASSERT_TRUE(first->answered());
  EXPECT_EQ(first->code(), "stop_incomplete");
  EXPECT_EQ(second->code(), "stop_incomplete");
  EXPECT_EQ(*order, (std::vector<int>{1, 2}));
  // stop_incomplete leaves the profile enabled and the item in place.
  EXPECT_TRUE(profile()->enabled);
  EXPECT_EQ(passwords->items.size(), 1u);
  // The tunnel goes down later: the next disconnect finishes the job.
  preferences->setStatus(profile()->identifier, VPNStatus::disconnected);
  clock.settle();
  auto third = call("disconnect");
  clock.advance(1s);
  EXPECT_EQ(third->code(), "ok");
  EXPECT_FALSE(profile()->enabled);
  EXPECT_TRUE(passwords->items.empty());
}

TEST_F(SystemEngineTest, StopSeesTheProfileDownAtAPoll) {
  ASSERT_EQ(settled("connect", connectMap())->code(), "ok");
  // The fake stays in disconnecting until the test sets the status itself.
  preferences->stopBehaviour = FakeVPNPreferences::StopBehaviour::stayDisconnecting;
  auto answer = call("disconnect");
  // 3 s are exactly 20 polls of 150 ms, so the next poll falls at 3150 ms; 149 ms and then 1 ms
  // reach it.
  clock.advance(3s);
  EXPECT_FALSE(answer->answered());
  preferences->setStatus(profile()->identifier, VPNStatus::disconnected);
  clock.advance(149ms);
  clock.advance(1ms);
  clock.settle();
  ASSERT_TRUE(answer->answered());
  EXPECT_EQ(answer->code(), "ok");
}

TEST_F(SystemEngineTest, DisconnectWithNothingSavedAnswersNull) {
  auto answer = settled("disconnect");
  clock.settle();
  EXPECT_EQ(answer->code(), "ok");
  // With no profile saved, the disconnect answers ok without saving anything.
  EXPECT_EQ(preferences->saves, 0);
}

TEST_F(SystemEngineTest, DisconnectWithoutAReachableServiceHasNothingToStop) {
  struct Case {
    const char* what;
    std::function<void(FakeVPNPreferences&)> arrange;
    std::string code;
    std::size_t itemsLeft;
  };
  // An unreachable service counts as nothing to stop and the item is removed; unreadable
  // preferences give stop_incomplete and the item stays.
  const Case cases[] = {
      {"service unreachable", [](FakeVPNPreferences& p) { p.unreachable = true; }, "ok", 0},
      {"preferences unreadable",
       [](FakeVPNPreferences& p) {
         p.failNextLoad = nevpn::VPNError{nevpn::kVPNErrorDomain, nevpn::configurationReadWriteFailed, ""};
       },
       "stop_incomplete", 1},
  };
  for (const auto& c : cases) {
    SetUp();
    ASSERT_EQ(settled("connect", connectMap())->code(), "ok") << c.what;
    ASSERT_EQ(passwords->items.size(), 1u) << c.what;
    c.arrange(*preferences);
    auto answer = settled("disconnect");
    clock.settle();
    ASSERT_TRUE(answer->answered()) << c.what;
    EXPECT_EQ(answer->code(), c.code) << c.what;
    EXPECT_EQ(passwords->items.size(), c.itemsLeft) << c.what;
    EXPECT_FALSE(engine->pending()) << c.what;
  }
  // A connect still needs the service.
  preferences->unreachable = true;
  EXPECT_EQ(settled("connect", connectMap())->code(), "vpn_permission_required");
}

TEST_F(SystemEngineTest, ForeignProfileReadsUnknownAndCannotBeStopped) {
  addForeign();
  auto state = settled("state");
  // A foreign profile reads as unknown with no server, cannot be stopped, and keeps its
  // description.
  EXPECT_EQ(state->state(), "unknown");
  EXPECT_EQ(state->field("server"), "<none>");
  EXPECT_EQ(settled("disconnect")->code(), "stop_incomplete");
  EXPECT_EQ(preferences->profiles["other"].localizedDescription, "Someone Else");
}

TEST_F(SystemEngineTest, DroppedTunnelReportsTheErrorUntilTheNextDisconnect) {
  struct Case {
    std::optional<nevpn::VPNError> lastError;
    const char* error;
  };
  // Only authenticationFailed in the connection error domain maps to authentication_failed; the
  // same code in another domain, or no error at all, reads as remote_disconnected.
  const Case cases[] = {
      {nevpn::VPNError{nevpn::kVPNConnectionErrorDomain, nevpn::authenticationFailed, ""}, "authentication_failed"},
      {nevpn::VPNError{nevpn::kVPNConnectionErrorDomain, nevpn::serverNotResponding, ""}, "remote_disconnected"},
      {nevpn::VPNError{nevpn::kVPNErrorDomain, nevpn::authenticationFailed, ""}, "remote_disconnected"},
      {std::nullopt, "remote_disconnected"},
  };
  for (const auto& c : cases) {
    SetUp();
    ASSERT_EQ(settled("connect", connectMap())->code(), "ok");
    // The fake ends the session without any call through the engine; only its observer can react.
    preferences->endSession(profile()->identifier, c.lastError);
    clock.settle();
    // The observer removed the item though nobody called.
    EXPECT_TRUE(passwords->items.empty()) << c.error;
    auto state = settled("state");
    EXPECT_EQ(state->state(), "disconnected");
    EXPECT_EQ(state->field("error"), c.error);
    EXPECT_EQ(state->field("server"), testing::server());
    EXPECT_EQ(settled("disconnect")->code(), "ok");
    clock.settle();
    EXPECT_EQ(settled("state")->field("error"), "<none>");
  }
}

TEST_F(SystemEngineTest, PingAndUnknownMethods) {
  auto ping = settled("ping");
  EXPECT_EQ(ping->code(), "ok");
  // ping answers ok with an "unavailable" outcome.
  EXPECT_EQ(ping->field("outcome"), "unavailable");
  EXPECT_EQ(settled("installWindowsUpdate")->code(), "not_implemented");
  // Method names are case-sensitive: "Ping" is not "ping".
  EXPECT_EQ(settled("Ping")->code(), "not_implemented");
}

}  // namespace
}  // namespace kvr::host
