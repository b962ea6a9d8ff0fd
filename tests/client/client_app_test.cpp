// The client app library as the host runs it: loaded by the toolkit's engine,
// talking to a double of the host over the engine's channels and to the
// host's secure-store plugin. The app fetches its catalog from the service,
// so the test runs only in a network namespace of its own, where nothing
// leaves the machine. The app runs on the test's virtual clock; one case
// (RealTime, its own CTest entry) runs the library on the system clock.
#include <gtest/gtest.h>

#include <QLabel>
#include <QNetworkInterface>
#include <QSignalSpy>
#include <memory>

#include "client/client_settings.h"
#include "client/client_store.h"
#include "platform/clock/manual_clock.h"
#include "platform/keychain/memory_secure_store.h"
#include "platform/keychain/secure_store_channel.h"
#include "platform/toolkit/engine_widget.h"
#include "tests/client/host_double.h"

namespace kvr::client {
namespace {

using namespace testing;
using toolkit::EngineWidget;

bool isolated() {
  for (const QNetworkInterface& i : QNetworkInterface::allInterfaces()) {
    if (!(i.flags() & QNetworkInterface::IsLoopBack)) return false;
  }
  return true;
}

class ClientAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!isolated()) GTEST_SKIP() << "needs a network namespace of its own (run through run_isolated.sh)";
    ASSERT_TRUE(keychain::registerSecureStorePlugin(engine->pluginRegistry(), secrets));
    engine->setClock(&clock);
    hostDouble.script("capabilities", {Reply::ok(EncodableMap{{"ikev2", true}, {"reason", "ok"}})});
    hostDouble.script("state", {Reply::ok(EncodableMap{{"state", "disconnected"}})});
    hostDouble.script("desktopState", {Reply::ok()});
    hostDouble.script("appleUpdateState", {Reply::ok(EncodableMap{{"available", false}, {"version", "0.1.3"}})});
    for (const char* method : {"startupEnabled", "startupAutoConnect", "startupLaunch"}) {
      hostDouble.script(method, {Reply::ok(false)});
    }
  }

  QString text(const char* name) const {
    const auto* label = window.findChild<QLabel*>(QString::fromLatin1(name));
    return label ? label->text() : QString();
  }
  // The host's calls but the desktop states, in order.
  std::vector<std::string> calls() const {
    std::vector<std::string> names;
    for (const std::string& m : hostDouble.methods()) {
      if (m != "desktopState") names.push_back(m);
    }
    return names;
  }

  // Stops the app and waits until its library is unloaded; the library
  // leaves no timer behind.
  void unload() {
    QSignalSpy unloaded(engine, &EngineWidget::unloaded);
    engine->unload();
    ASSERT_TRUE(waitUntil([&] { return unloaded.count() == 1; }));
    EXPECT_EQ(clock.pendingTimers(), 0u);
  }

  ManualClock clock;  // outlives the engine and the app
  QWidget window;
  EngineWidget* engine = new EngineWidget(&window);
  std::shared_ptr<keychain::MemorySecureStore> secrets = std::make_shared<keychain::MemorySecureStore>();
  HostDouble hostDouble{engine->messenger()};
};

TEST_F(ClientAppTest, StartsWithTheStoredSettingsAndTheHostsStateAndStopsCleanly) {
  const ClientSettings settings(std::string("user"), "pw", std::nullopt, false, true, {});
  secrets->items[{keychain::kDefaultAccountName, kSettingsKey}] = settings.toJsonText();
  ASSERT_EQ(engine->load(QStringLiteral(KVR_CLIENT_APP)), EngineWidget::LoadError::None) << engine->errorString().toStdString();
  // The catalog cannot be fetched here: its notice shows once the start is done.
  ASSERT_TRUE(waitUntil([&] { return hostDouble.count("startupLaunch") == 1; }));
  ASSERT_TRUE(waitUntil([&] { return text("bannerText").contains(QStringLiteral("서버 목록을 가져오지 못했습니다")); }))
      << text("bannerText").toStdString();
  EXPECT_EQ(text("stateText"), QStringLiteral("연결되지 않음"));
  EXPECT_EQ(secrets->reads, 1);
  EXPECT_EQ(secrets->writes, 0);
  // The start-up order; a desktop state follows every change.
  EXPECT_EQ(calls(), (std::vector<std::string>{"appleUpdateState", "capabilities", "state", "startupEnabled",
                                               "startupAutoConnect", "startupLaunch"}));
  EXPECT_GE(hostDouble.count("desktopState"), 1);

  // The poll asks once a second of the app's time, and only then.
  clock.settle();
  EXPECT_GT(clock.pendingTimers(), 0u) << "the app's timers run on another clock";
  const int asked = hostDouble.count("state");
  clock.advance(std::chrono::milliseconds(900));
  EXPECT_EQ(hostDouble.count("state"), asked);
  clock.advance(std::chrono::milliseconds(100));
  ASSERT_TRUE(waitUntil([&] { return hostDouble.count("state") == asked + 1; }));
  clock.settle();
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(waitUntil([&] { return hostDouble.count("state") == asked + 2; }));
  clock.settle();

  // Stopped between two polls: no poll after the stop.
  unload();
  const int atStop = hostDouble.count("state");
  clock.advance(std::chrono::seconds(5));
  EXPECT_EQ(hostDouble.count("state"), atStop);
}

TEST_F(ClientAppTest, ALockedKeyringIsShownAndNothingIsWritten) {
  secrets->failure = keychain::StoreError::locked;
  ASSERT_EQ(engine->load(QStringLiteral(KVR_CLIENT_APP)), EngineWidget::LoadError::None);
  ASSERT_TRUE(waitUntil([&] { return hostDouble.count("startupLaunch") == 1; }));
  const auto* guard = window.findChild<QLabel*>(QStringLiteral("unreadableNotice"));
  ASSERT_TRUE(guard);
  EXPECT_FALSE(guard->isHidden());
  EXPECT_EQ(secrets->reads, 1);
  EXPECT_EQ(secrets->writes, 0);
  unload();
}

// The library goes while its calls to the host wait for answers (the poll's
// state, the login item's switch): the operations waiting for them end
// before the library's code is unloaded, and nothing of them stays (the
// sanitizer build's leak check sees what would).
TEST_F(ClientAppTest, CallsStillWaitingWhenTheLibraryGoesEndWithIt) {
  hostDouble.script("state", {Reply::held()});
  hostDouble.script("startupEnabled", {Reply::held()});
  ASSERT_EQ(engine->load(QStringLiteral(KVR_CLIENT_APP)), EngineWidget::LoadError::None);
  ASSERT_TRUE(waitUntil([&] { return hostDouble.count("state") == 1; }));
  unload();
  // Answers that come now reach nobody.
  hostDouble.releaseAll(Reply::ok(EncodableMap{{"state", "disconnected"}}));
  clock.advance(std::chrono::seconds(5));
  EXPECT_EQ(hostDouble.count("startupLaunch"), 0);
}

// The library as the host ships it, on the system clock: it polls the host
// every second in real time and stops polling when it stops.
TEST_F(ClientAppTest, RealTimePollOnTheSystemClock) {
  engine->setClock(nullptr);
  ASSERT_EQ(engine->load(QStringLiteral(KVR_CLIENT_APP)), EngineWidget::LoadError::None);
  ASSERT_TRUE(waitUntil([&] { return hostDouble.count("startupLaunch") == 1; }));
  const int asked = hostDouble.count("state");
  ASSERT_TRUE(waitUntil([&] { return hostDouble.count("state") >= asked + 2; }));
  QSignalSpy unloaded(engine, &EngineWidget::unloaded);
  engine->unload();
  ASSERT_TRUE(waitUntil([&] { return unloaded.count() == 1; }));
  const int atStop = hostDouble.count("state");
  QTest::qWait(1500);
  EXPECT_EQ(hostDouble.count("state"), atStop);
}

}  // namespace
}  // namespace kvr::client
