// Activation outcomes against the system-extension double, with the bound
// run on a virtual timer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "host/activation/extension_activation.h"
#include "platform/clock/manual_clock.h"
#include "platform/sysext/fake_system_extension.h"
#include "tests/nevpn/coro_support.h"

namespace kvr::host {
namespace {

using kvr::testing::capture;
using kvr::testing::turn;
using Outcome = ActivationResult::Outcome;

// Used as the identifier of each submitted request and, in the presence test, to name the
// extension's bundle path.
constexpr const char* kIdentifier = "example.kelvora.kelvoraClient.Network";

// A fresh manager double and virtual clock for each activation; activation is declared last, so
// both exist by the time create receives them.
struct Fixture {
  std::shared_ptr<sysext::FakeExtensionManager> manager = std::make_shared<sysext::FakeExtensionManager>();
  ManualClock clock;
  std::shared_ptr<ExtensionActivation> activation = ExtensionActivation::create(manager, clock);
};

// Each way the system can answer maps to one outcome: completion gives completed, completion after
// a reboot and a need for approval both give approval, and an error gives failed with that error
// kept.
TEST(ExtensionActivation, OutcomesOfTheSystemsAnswers) {
  struct Case {
    const char* what;
    std::function<void(sysext::FakeExtensionManager&, const std::shared_ptr<sysext::Request>&)> answer;
    Outcome outcome;
  };
  const Case cases[] = {
      {"completed", [](auto& m, auto& r) { m.finish(r, sysext::RequestResult::completed); }, Outcome::completed},
      {"after a restart", [](auto& m, auto& r) { m.finish(r, sysext::RequestResult::willCompleteAfterReboot); },
       Outcome::approval},
      {"needs approval", [](auto& m, auto& r) { m.needsApproval(r); }, Outcome::approval},
      {"failed", [](auto& m, auto& r) { m.fail(r, {sysext::kSystemExtensionErrorDomain, sysext::unknown, ""}); },
       Outcome::failed},
  };
  for (const auto& c : cases) {
    // A new fixture for each case keeps one case's request and timers out of the next.
    Fixture f;
    std::optional<ActivationResult> result;
    auto task = capture(f.activation->activate(kIdentifier), &result);
    // Starting the activation submits its request at once, before any turn of the loop.
    ASSERT_EQ(f.manager->submitted.size(), 1u);
    EXPECT_EQ(f.manager->submitted[0]->identifier(), kIdentifier);
    c.answer(*f.manager, f.manager->submitted[0]);
    // The answer has been given, but the result arrives only on a later event-loop turn.
    EXPECT_FALSE(result) << c.what;
    turn();
    ASSERT_TRUE(result) << c.what;
    EXPECT_EQ(result->outcome, c.outcome) << c.what;
    EXPECT_EQ(result->error.has_value(), c.outcome == Outcome::failed) << c.what;
    EXPECT_FALSE(f.activation->isPending());
    // Whatever the outcome, the activation is no longer pending and its bound timer is gone.
    EXPECT_EQ(f.clock.pendingTimers(), 0u) << c.what;
  }
}

TEST(ExtensionActivation, SecondActivationWhilePendingIsBusyAndLeavesTheFirst) {
  Fixture f;
  std::optional<ActivationResult> first, second;
  auto a = capture(f.activation->activate(kIdentifier), &first);
  // The second call answers busy without submitting a request, and the first stays pending until
  // the system answers it.
  auto b = capture(f.activation->activate(kIdentifier), &second);
  turn();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->outcome, Outcome::busy);
  EXPECT_FALSE(first);
  EXPECT_EQ(f.manager->submitted.size(), 1u);
  f.manager->finish(f.manager->submitted[0], sysext::RequestResult::completed);
  turn();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->outcome, Outcome::completed);
}

TEST(ExtensionActivation, LateAnswerAboutAnOlderRequestIsIgnored) {
  Fixture f;
  std::optional<ActivationResult> first, second;
  auto a = capture(f.activation->activate(kIdentifier), &first);
  f.manager->needsApproval(f.manager->submitted[0]);
  turn();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->outcome, Outcome::approval);
  auto b = capture(f.activation->activate(kIdentifier), &second);
  // The approval outcome ended the first activation, so this one is not busy and submits a request
  // of its own.
  ASSERT_EQ(f.manager->submitted.size(), 2u);
  // Completing the older request must not settle the newer activation.
  f.manager->finish(f.manager->submitted[0], sysext::RequestResult::completed);
  turn();
  EXPECT_FALSE(second);
  EXPECT_TRUE(f.activation->isPending());
  f.manager->fail(f.manager->submitted[1], {sysext::kSystemExtensionErrorDomain, sysext::extensionNotFound, ""});
  turn();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->outcome, Outcome::failed);
  EXPECT_EQ(second->error->code, sysext::extensionNotFound);
}

TEST(ExtensionActivation, AnswersWithATimeOutWhenTheBoundIsReached) {
  Fixture f;
  std::optional<ActivationResult> result;
  auto task = capture(f.activation->activate(kIdentifier), &result);
  // One millisecond short of the bound, nothing has been answered.
  f.clock.advance(ExtensionActivation::kBound - std::chrono::milliseconds(1));
  EXPECT_FALSE(result);
  f.clock.advance(std::chrono::milliseconds(1));
  // The turn delivers the timed-out answer.
  turn();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->outcome, Outcome::failed);
  EXPECT_EQ(result->error->code, sysext::timedOut);
  // The system's answer after the bound changes nothing, and a new activation can start.
  f.manager->finish(f.manager->submitted[0], sysext::RequestResult::completed);
  turn();
  EXPECT_FALSE(f.activation->isPending());
  std::optional<ActivationResult> next;
  auto again = capture(f.activation->activate(kIdentifier), &next);
  EXPECT_TRUE(f.activation->isPending());
  // The second request has a bound of its own, counted from its start.
  f.clock.advance(ExtensionActivation::kBound - std::chrono::milliseconds(1));
  // By now 2 × kBound − 1 ms have passed since the first start; if the bound were counted from
  // that start, this activation would already have timed out.
  turn();
  EXPECT_FALSE(next);
  f.manager->finish(f.manager->submitted[1], sysext::RequestResult::completed);
  turn();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->outcome, Outcome::completed);
}

// An authentication the user types while the system starts the service is
// not cut short by the bound; the bound starts anew once the user is done.
TEST(ExtensionActivation, TheBoundWaitsWhileTheUserIsAsked) {
  Fixture f;
  std::optional<ActivationResult> result;
  auto task = capture(f.activation->activate(kIdentifier), &result);
  const auto& request = *f.manager->submitted[0];
  // Half the bound passes before the user is asked.
  f.clock.advance(ExtensionActivation::kBound / 2);
  f.activation->requestAwaitsUser(request, true);
  // Thirty whole bounds pass while the user is asked, and they end nothing.
  f.clock.advance(ExtensionActivation::kBound * 30);
  turn();
  EXPECT_FALSE(result) << "the user is still typing";
  f.activation->requestAwaitsUser(request, false);
  // After the user is done, kBound − 1 ms gives no answer even though kBound/2 had already passed
  // before, so the bound restarts from zero rather than resuming.
  f.clock.advance(ExtensionActivation::kBound - std::chrono::milliseconds(1));
  turn();
  EXPECT_FALSE(result);
  f.clock.advance(std::chrono::milliseconds(1));
  turn();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->error->code, sysext::timedOut);
  // A word about a request no longer pending starts nothing.
  f.activation->requestAwaitsUser(request, false);
  EXPECT_EQ(f.clock.pendingTimers(), 0u);
}

TEST(ExtensionActivation, ReplacesWhateverTheVersions) {
  Fixture f;
  std::optional<ActivationResult> result;
  auto task = capture(f.activation->activate(kIdentifier), &result);
  // The installed version is newer than, the same as, and older than the offered one, and the
  // activation picks replace each time.
  for (auto [installed, offered] : {std::pair{"2", "1"}, std::pair{"1", "1"}, std::pair{"1", "2"}}) {
    *f.manager->lastAction = sysext::ReplacementAction::cancel;
    f.manager->askReplacement(f.manager->submitted[0], {kIdentifier, installed, installed}, {kIdentifier, offered, offered});
    turn();
    EXPECT_EQ(*f.manager->lastAction, sysext::ReplacementAction::replace);
  }
  // Answering replacement questions does not settle the activation.
  EXPECT_FALSE(result);
  // The bound ends the activation the system never answered.
  f.clock.advance(ExtensionActivation::kBound);
  turn();
  EXPECT_TRUE(result);
}

// Presence goes by what stands at extensionBundlePath(identifier) inside the bundle: a file or a
// directory counts, another identifier's path does not, and a symlink counts only if its target
// exists.
TEST(PassPresence, AnythingAtTheExtensionsPathCounts) {
  // The process id keeps runs in different processes apart, and the whole parent directory is
  // removed at the end.
  auto bundle = std::filesystem::temp_directory_path() / ("kvr-presence-" + std::to_string(getpid())) / "Kelvora.app";
  std::filesystem::create_directories(bundle / "Contents/Library/SystemExtensions");
  // The SystemExtensions directory exists, but it holds no entry for the identifier yet.
  EXPECT_FALSE(isPassInstalled(bundle, kIdentifier));
  auto path = bundle / extensionBundlePath(kIdentifier);
  // A one-byte regular file is enough to count.
  std::ofstream(path).put('x');
  EXPECT_TRUE(isPassInstalled(bundle, kIdentifier));
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  EXPECT_TRUE(isPassInstalled(bundle, kIdentifier));
  EXPECT_FALSE(isPassInstalled(bundle, "example.kelvora.other"));
  // A link counts by what it leads to: a dangling one is no extension.
  std::filesystem::remove(path);
  std::filesystem::create_directory_symlink(bundle / "gone", path);
  EXPECT_FALSE(isPassInstalled(bundle, kIdentifier));
  std::filesystem::create_directory(bundle / "gone");
  EXPECT_TRUE(isPassInstalled(bundle, kIdentifier));
  std::filesystem::remove_all(bundle.parent_path());
}

}  // namespace
}  // namespace kvr::host
