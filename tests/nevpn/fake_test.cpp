// The double must behave as the service does where the engines rely on it:
// answers and notifications on a later turn, the start rules, and the
// control surface that holds or fails the next call.
#include <gtest/gtest.h>

#include "platform/nevpn/fake_nevpn.h"
#include "tests/nevpn/coro_support.h"

namespace kvr::nevpn {
namespace {

using kvr::testing::capture;
using kvr::testing::turn;

// A packet-tunnel profile with an empty TunnelProviderProtocol and its identifier left at the
// default; only enabled varies between callers.
Profile tunnelProfile(bool enabled) {
  Profile profile;
  profile.kind = ProfileKind::packetTunnel;
  profile.localizedDescription = "Kelvora Packet IKEv2";
  profile.enabled = enabled;
  profile.protocolConfiguration = TunnelProviderProtocol{};
  return profile;
}

// Saves the profile and turns the loop so the answer arrives; the check records a failure in the
// calling test if no answer came or it carried an error, and the identifier comes from the
// answer's profile, or is empty when no answer came.
std::string saved(FakeVPNPreferences& preferences, Profile profile) {
  std::optional<SaveResult> result;
  auto task = capture(preferences.saveToPreferences(std::move(profile)), &result);
  turn();
  EXPECT_TRUE(result && !result->error);
  return result ? result->profile.identifier : std::string();
}

TEST(FakePreferences, AnswersOnALaterTurnOnly) {
  auto preferences = FakeVPNPreferences::create();
  std::optional<LoadResult> result;
  auto task = capture(preferences->loadAllFromPreferences(ProfileKind::packetTunnel), &result);
  // Nothing is answered inside the call itself.
  EXPECT_FALSE(result);
  turn();
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->profiles.empty());
}

// Loading returns only profiles of the asked kind, so the saved app proxy is left out, and each
// returned profile is a copy: changing it leaves the stored one enabled.
TEST(FakePreferences, LoadsFreshCopiesOfOneKind) {
  auto preferences = FakeVPNPreferences::create();
  auto id = saved(*preferences, tunnelProfile(true));
  Profile proxy = tunnelProfile(true);
  proxy.kind = ProfileKind::appProxy;
  saved(*preferences, proxy);
  std::optional<LoadResult> result;
  auto task = capture(preferences->loadAllFromPreferences(ProfileKind::packetTunnel), &result);
  turn();
  ASSERT_TRUE(result && result->profiles.size() == 1);
  EXPECT_EQ(result->profiles[0].identifier, id);
  result->profiles[0].enabled = false;
  EXPECT_TRUE(preferences->profiles[id].enabled);
}

TEST(FakePreferences, StartRules) {
  struct Case {
    const char* what;
    bool save;
    bool enabled;
    std::optional<int> code;
  };
  // An identifier never saved gives configurationUnknown, a disabled profile gives
  // configurationDisabled, and an enabled one gives no error.
  const Case cases[] = {
      {"unsaved", false, true, configurationUnknown},
      {"disabled", true, false, configurationDisabled},
      {"enabled", true, true, std::nullopt},
  };
  for (const auto& c : cases) {
    auto preferences = FakeVPNPreferences::create();
    std::string id = c.save ? saved(*preferences, tunnelProfile(c.enabled)) : "none";
    // The outer optional says the call finished; the inner one holds its error, if any.
    std::optional<std::optional<VPNError>> result;
    auto task = capture(preferences->connection(id)->startVPNTunnel({{"password", "pw"}}), &result);
    turn();
    ASSERT_TRUE(result) << c.what;
    EXPECT_EQ(result->has_value() ? std::optional<int>((*result)->code) : std::nullopt, c.code) << c.what;
  }
}

TEST(FakePreferences, StatusReachesObserversOnLaterTurns) {
  auto preferences = FakeVPNPreferences::create();
  auto id = saved(*preferences, tunnelProfile(true));
  auto connection = preferences->connection(id);
  // connection hands out the same object for the same identifier on each call.
  EXPECT_EQ(connection.get(), preferences->connection(id).get());
  EXPECT_EQ(connection->status(), VPNStatus::disconnected);
  std::vector<VPNStatus> seen;
  connection->addStatusObserver([&](VPNStatus status) { seen.push_back(status); });
  std::optional<std::optional<VPNError>> started;
  auto task = capture(connection->startVPNTunnel({}), &started);
  // Status changes caused by the start are pushed on a later turn, not from inside the call.
  EXPECT_TRUE(seen.empty());
  turn();
  // Starting moves through connecting to connected, and the observer sees both.
  EXPECT_EQ(seen, (std::vector<VPNStatus>{VPNStatus::connecting, VPNStatus::connected}));
  EXPECT_EQ(connection->status(), VPNStatus::connected);

  // Ending the session with an error changes the status only on the next turn, and that error is
  // then what fetchLastDisconnectError returns.
  preferences->endSession(id, VPNError{kVPNConnectionErrorDomain, authenticationFailed, ""});
  EXPECT_EQ(connection->status(), VPNStatus::connected);
  turn();
  EXPECT_EQ(connection->status(), VPNStatus::disconnected);
  std::optional<std::optional<VPNError>> last;
  auto fetch = capture(connection->fetchLastDisconnectError(), &last);
  turn();
  ASSERT_TRUE(last && *last);
  EXPECT_EQ((*last)->code, authenticationFailed);
}

TEST(FakePreferences, HeldAndFailedCalls) {
  auto preferences = FakeVPNPreferences::create();
  // The first save is held until releaseHeld; the second is failed by failNextSave and answers on
  // the turn, so a held call does not block later ones.
  preferences->holdNextSave = true;
  std::optional<SaveResult> first, second;
  auto a = capture(preferences->saveToPreferences(tunnelProfile(true)), &first);
  preferences->failNextSave = VPNError{kVPNErrorDomain, configurationReadWriteFailed, ""};
  auto b = capture(preferences->saveToPreferences(tunnelProfile(true)), &second);
  turn();
  EXPECT_FALSE(first);
  ASSERT_TRUE(second && second->error);
  EXPECT_EQ(preferences->heldCount(), 1u);
  preferences->releaseHeld();
  turn();
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->error);
  // Only the released save stored a profile; the failed one stored nothing.
  EXPECT_EQ(preferences->profiles.size(), 1u);
}

TEST(FakePreferences, StopThatDoesNotEnd) {
  auto preferences = FakeVPNPreferences::create();
  auto id = saved(*preferences, tunnelProfile(true));
  std::optional<std::optional<VPNError>> started;
  auto task = capture(preferences->connection(id)->startVPNTunnel({}), &started);
  turn();
  // With stayDisconnecting, a stop leaves the connection disconnecting until the test sets the
  // status itself.
  preferences->stopBehaviour = FakeVPNPreferences::StopBehaviour::stayDisconnecting;
  preferences->connection(id)->stopVPNTunnel();
  turn();
  EXPECT_EQ(preferences->connection(id)->status(), VPNStatus::disconnecting);
  preferences->setStatus(id, VPNStatus::disconnected);
  turn();
  // Disconnected counts as idle.
  EXPECT_TRUE(isIdle(preferences->connection(id)->status()));
}

}  // namespace
}  // namespace kvr::nevpn
