// The engine widget with the demo client library, under Qt's offscreen
// platform: loading, calls both ways on the event loop, plugins, unloading.
#include <gtest/gtest.h>
#include <dlfcn.h>

#include <QLabel>
#include <QSignalSpy>
#include <optional>

#include "platform/toolkit/engine_widget.h"
#include "platform/toolkit/method_channel.h"
#include "tests/client/test_https_server.h"
#include "tests/toolkit/qt_test_support.h"

namespace kvr::toolkit {
namespace {

using qt_test::waitUntil;

// Tests an engine widget that loads the demo client library and carries method calls both ways
// over its messenger on the Qt event loop. Each test gets a fresh fixture: an engine, a
// "demo/client" channel the tests call through, and a "demo/host" channel that records every call
// the app makes. Answers arrive asynchronously, so tests wait for them by running the loop. A test
// must load before asking the client. Unloading answers open calls, unmaps the library and then
// emits unloaded.
const QString kDemoApp = QStringLiteral(KVR_TOOLKIT_DEMO_APP);

// A host-side plugin with one channel.
class StorePlugin final : public Plugin {
 public:
  // Answers "get" with "stored" and anything else with not implemented; the plugin test relays to
  // "demo/store" through the app to reach it.
  explicit StorePlugin(BinaryMessenger& messenger) : channel_(messenger, "demo/store") {
    channel_.setMethodCallHandler([](MethodCall call, MethodResult result) {
      if (call.method == "get") {
        result.success("stored");
      } else {
        result.notImplemented();
      }
    });
  }

 private:
  MethodChannel channel_;
};

// RTLD_NOLOAD yields a handle only when the library is already in the process and never loads it;
// dlclose drops the reference just taken, so the check itself keeps nothing mapped.
bool libraryIsMapped(const QString& path) {
  void* handle = dlopen(path.toLocal8Bit().constData(), RTLD_LAZY | RTLD_NOLOAD);
  if (!handle) return false;
  dlclose(handle);
  return true;
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each call is recorded before it is answered, so tests can check what the app sent and in
    // what order.
    hostChannel.setMethodCallHandler([this](MethodCall call, MethodResult result) {
      hostCalls.push_back(call);
      if (call.method == "whoami") {
        result.success("host");
      } else if (call.method == "refuse") {
        result.error("host_refused", "거부", call.arguments);
      } else {
        result.notImplemented();
      }
    });
  }

  // Runs the loop for up to five seconds; on timeout it returns an invalid response, which then
  // fails any comparison.
  MethodResponse askClient(const std::string& method, const EncodableValue& arguments = {}) {
    return qt_test::askAndWait(clientChannel, method, arguments);
  }

  // Members are built in declaration order, so the engine exists before the channels that take its
  // messenger, and they are destroyed before it.
  EngineWidget engine;
  MethodChannel clientChannel{engine.messenger(), "demo/client"};
  MethodChannel hostChannel{engine.messenger(), "demo/host"};
  std::vector<MethodCall> hostCalls;
};

TEST_F(EngineTest, LoadsTheAppAndExchangesCallsBothWays) {
  ASSERT_EQ(engine.load(kDemoApp, {"--startup"}), EngineWidget::LoadError::None) << engine.errorString().toStdString();
  EXPECT_TRUE(engine.isLoaded());
  auto* label = engine.findChild<QLabel*>(QStringLiteral("demoRoot"));
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->text(), QStringLiteral("데모"));

  EXPECT_TRUE(hostCalls.empty());  // the app's first call arrives on a later turn
  ASSERT_TRUE(waitUntil([&] { return !hostCalls.empty(); }));
  EXPECT_EQ(hostCalls[0], (MethodCall{"started", EncodableList{"--startup"}}));

  const EncodableValue state = EncodableMap{{"state", "connected"}, {"server", "12.vpn.kelvora.example"}};
  struct Case {
    const char* method;
    EncodableValue arguments;
    MethodResponse expected;
  };
  // "twice" expects only "first" because the app's second answer does not reach the host. "drop"
  // gets not implemented although the app never answers. With no handler on "demo/nobody", relay
  // turns not implemented into the error "relay_not_implemented" with no message or details.
  const Case cases[] = {
      {"echo", state, MethodResponse::success(state)},
      {"fail", 5, MethodResponse::failure({"demo_failure", "실패했습니다", 5})},
      {"twice", {}, MethodResponse::success("first")},
      {"drop", {}, MethodResponse::notImplemented()},
      {"later", {}, MethodResponse::success("later")},
      {"arguments", {}, MethodResponse::success(EncodableList{"--startup"})},
      {"unknown", {}, MethodResponse::notImplemented()},
      {"relay", EncodableMap{{"channel", "demo/host"}, {"method", "whoami"}}, MethodResponse::success("host")},
      {"relay", EncodableMap{{"channel", "demo/host"}, {"method", "refuse"}, {"arguments", true}},
       MethodResponse::failure({"host_refused", "거부", true})},
      {"relay", EncodableMap{{"channel", "demo/nobody"}, {"method", "x"}},
       MethodResponse::failure({"relay_not_implemented", std::nullopt, {}})},
  };
  for (const Case& c : cases) EXPECT_EQ(askClient(c.method, c.arguments), c.expected) << c.method;
  // Three calls: "started" and the two relays to "demo/host"; the relay to "demo/nobody" never
  // reaches hostChannel.
  ASSERT_EQ(hostCalls.size(), 3u);
  EXPECT_EQ(hostCalls[1], (MethodCall{"whoami", {}}));
  EXPECT_EQ(hostCalls[2], (MethodCall{"refuse", true}));
}

TEST_F(EngineTest, PassesNoArgumentsWhenTheHostGivesNone) {
  ASSERT_EQ(engine.load(kDemoApp), EngineWidget::LoadError::None);
  EXPECT_EQ(askClient("arguments"), MethodResponse::success(EncodableList{}));
}

TEST_F(EngineTest, PluginsRegisterOnceByNameAndServeTheApp) {
  PluginRegistry& registry = engine.pluginRegistry();
  PluginRegistrar* registrar = registry.registrarForPlugin("demo.store");
  ASSERT_NE(registrar, nullptr);
  // A second request for the same name returns null, so each plugin name registers once.
  EXPECT_EQ(registry.registrarForPlugin("demo.store"), nullptr);
  EXPECT_EQ(&registrar->messenger(), &engine.messenger());
  EXPECT_EQ(registrar->view(), &engine);
  registrar->addPlugin(std::make_unique<StorePlugin>(registrar->messenger()));

  ASSERT_EQ(engine.load(kDemoApp), EngineWidget::LoadError::None);
  EXPECT_EQ(askClient("hasPlugin", "demo.store"), MethodResponse::success(true));
  EXPECT_EQ(askClient("hasPlugin", "demo.other"), MethodResponse::success(false));
  EXPECT_EQ(askClient("relay", EncodableMap{{"channel", "demo/store"}, {"method", "get"}}),
            MethodResponse::success("stored"));
  // A plugin registered after the start is seen too.
  ASSERT_NE(registry.registrarForPlugin("demo.late"), nullptr);
  EXPECT_EQ(askClient("hasPlugin", "demo.late"), MethodResponse::success(true));
}

TEST_F(EngineTest, UnloadStopsTheAppAnswersItsOpenCallsAndUnmapsTheLibrary) {
  QSignalSpy unloaded(&engine, &EngineWidget::unloaded);
  ASSERT_EQ(engine.load(kDemoApp), EngineWidget::LoadError::None);
  ASSERT_TRUE(libraryIsMapped(kDemoApp));

  std::optional<MethodResponse> held;
  clientChannel.invokeMethod("hold", {}, [&](MethodResponse r) { held = std::move(r); });
  EXPECT_EQ(askClient("echo", 1), MethodResponse::success(1));  // "hold" has reached the app by now
  EXPECT_FALSE(held.has_value());

  engine.unload();
  EXPECT_FALSE(engine.isLoaded());
  EXPECT_EQ(engine.findChild<QLabel*>(QStringLiteral("demoRoot")), nullptr);
  // The held result and the unloaded signal both arrive after unload() returns, so the test waits
  // on the loop for them.
  ASSERT_TRUE(waitUntil([&] { return held.has_value() && unloaded.count() == 1; }));
  EXPECT_TRUE(held->isNotImplemented());
  EXPECT_FALSE(libraryIsMapped(kDemoApp));
  // With the app gone, nothing handles "demo/client" any more.
  EXPECT_TRUE(askClient("echo", 1).isNotImplemented());

  // And it loads again.
  hostCalls.clear();
  // hostCalls was cleared, so index 0 is the new instance's "started" carrying the new arguments.
  ASSERT_EQ(engine.load(kDemoApp, {"again"}), EngineWidget::LoadError::None);
  EXPECT_EQ(askClient("echo", 2), MethodResponse::success(2));
  ASSERT_TRUE(waitUntil([&] { return !hostCalls.empty(); }));
  EXPECT_EQ(hostCalls[0], (MethodCall{"started", EncodableList{"again"}}));
}

TEST_F(EngineTest, UnloadDuringAFetchEndsTheFetchBeforeTheLibraryGoes) {
  const testing::TlsTestPki pki = testing::makeTlsTestPki({QStringLiteral("localhost")}, {"127.0.0.1"});
  testing::TestHttpsServer hanging(pki, [](const QByteArray&) { return testing::Answer{{}, true}; });
  QSignalSpy unloaded(&engine, &EngineWidget::unloaded);
  ASSERT_EQ(engine.load(kDemoApp), EngineWidget::LoadError::None);

  std::optional<MethodResponse> fetched;
  const std::string url = "https://127.0.0.1:" + std::to_string(hanging.port()) + "/slow";
  clientChannel.invokeMethod("fetch", EncodableMap{{"url", url}, {"anchors", pki.ca.toPem().toStdString()}},
                             [&](MethodResponse r) { fetched = std::move(r); });
  // The fetch is in flight once the server has its request; unloading before that point would not
  // exercise cancellation.
  ASSERT_TRUE(waitUntil([&] { return hanging.requests.size() == 1; }));
  EXPECT_FALSE(fetched.has_value());

  engine.unload();
  // The exchange ended inside the stop, with its connection; then the library went.
  ASSERT_TRUE(waitUntil([&] { return fetched.has_value() && unloaded.count() == 1 && hanging.closedByPeer == 1; }));
  // "cancelled" because the app's destructor cancels its exchanges before the engine unmaps the
  // library.
  EXPECT_EQ(*fetched, MethodResponse::success("cancelled"));
  EXPECT_FALSE(libraryIsMapped(kDemoApp));
  // Runs the events still posted before the fixture and server are destroyed.
  qt_test::spinOnce();
}

TEST_F(EngineTest, ReportsWhyALoadFailed) {
  // A missing file fails to load; libm loads but has no app entry point.
  EXPECT_EQ(engine.load(QStringLiteral("/nonexistent/libApp.so")), EngineWidget::LoadError::LibraryNotLoadable);
  EXPECT_FALSE(engine.errorString().isEmpty());
  EXPECT_EQ(engine.load(QStringLiteral("libm.so.6")), EngineWidget::LoadError::NoEntryPoint);
  EXPECT_FALSE(engine.isLoaded());

  QSignalSpy unloaded(&engine, &EngineWidget::unloaded);
  // The entry returns null for "--refuse"; the engine still emits unloaded once for the failed
  // attempt.
  EXPECT_EQ(engine.load(kDemoApp, {"--refuse"}), EngineWidget::LoadError::EntryFailed);
  EXPECT_FALSE(engine.isLoaded());
  EXPECT_TRUE(waitUntil([&] { return unloaded.count() == 1; }));

  ASSERT_EQ(engine.load(kDemoApp), EngineWidget::LoadError::None);
  EXPECT_EQ(engine.load(kDemoApp), EngineWidget::LoadError::AlreadyLoaded);
  EXPECT_EQ(askClient("echo", "ok"), MethodResponse::success("ok"));
  // The rejected second load left only the first instance's label.
  EXPECT_EQ(engine.findChildren<QLabel*>().size(), 1);
}

TEST(EngineWidgetPath, DefaultLibrarySitsBesideTheExecutable) {
  EXPECT_TRUE(EngineWidget::defaultLibraryPath().endsWith(QStringLiteral("/libApp.so")));
}

}  // namespace
}  // namespace kvr::toolkit
