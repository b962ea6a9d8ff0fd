// The host's copies of the password never reach freed memory: the secure
// store's write and read calls served by its plugin, and the "connect" call
// the VPN dispatcher hands to the system engine or the pass engine, each
// arriving through the real channel codec from a client end as the client
// app sends it. The freed-block watch (tests/support/wipe) looks into every
// block given back while a case runs, including the host's objects going
// away; the doubles behind the host (store, password items, preferences)
// wipe what they hold, and their last copies are wiped before the host goes.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "host/vpn/apple_client_vpn.h"
#include "platform/clock/manual_clock.h"
#include "platform/keychain/memory_secure_store.h"
#include "platform/keychain/secure_store_channel.h"
#include "platform/nevpn/fake_nevpn.h"
#include "platform/nevpn/wire.h"
#include "platform/sysext/fake_system_extension.h"
#include "platform/text/wipe.h"
#include "tests/host_vpn/engine_support.h"
#include "tests/support/wipe/freed_watch.h"

namespace kvr::host {
namespace {

using namespace std::chrono_literals;
using kvr::testing::freedWhile;
using kvr::testing::kWatchedSecret;
using nevpn::FakeVPNPreferences;
using toolkit::EncodableList;
using toolkit::EncodableMap;
using toolkit::EncodableValue;
using toolkit::LocalMessenger;
using toolkit::MethodCall;
using toolkit::MethodChannel;
using toolkit::MethodResponse;
using toolkit::MethodResult;

constexpr const char* kStoreKey = "settings";

keychain::StoreOptions storeOptions() {
  keychain::StoreOptions options;
  options.accountName = "Kelvora";
  return options;
}

// The host's end of both channels as the window wires them, over doubles,
// and a client end that sends the calls the client app sends.
struct Host {
  Host() {
    LocalMessenger::link(hostEnd, appEnd);
    preferences = FakeVPNPreferences::create();
    passwords = std::make_shared<secretitem::MemoryPasswordItems>();
    manager = std::make_shared<sysext::FakeExtensionManager>();
    activation = ExtensionActivation::create(manager, clock);
    ApplePassVpn::Environment passEnvironment;
    passEnvironment.preferences = preferences;
    passEnvironment.activation = activation;
    passEnvironment.clock = &clock;
    passEnvironment.deriveIdentity = [](const std::string&) { return std::optional<identity::ApplicationIdentity>(); };
    AppleClientVpn::Environment environment;
    environment.system = KelvoraVpn::create({preferences, passwords, &clock});
    environment.pass = ApplePassVpn::create(passEnvironment);
    environment.isPassInstalled = [this] { return installed; };
    environment.openUrl = [](const QUrl&) { return true; };
    environment.installedApplications = []() -> QCoro::Task<EncodableList> { co_return EncodableList{}; };
    environment.pickApplication = []() -> QCoro::Task<AppleClientVpn::PickOutcome> { co_return {}; };
    dispatcher = std::make_unique<AppleClientVpn>(environment);
    plugin = std::make_unique<keychain::SecureStorePlugin>(hostEnd, store);
    vpn = std::make_unique<MethodChannel>(hostEnd, "kelvora/vpn");
    vpn->setMethodCallHandler([this](MethodCall call, MethodResult result) {
      tasks.push_back(dispatcher->handle(std::move(call), std::move(result)));
    });
    run();
  }

  // Runs the event loop and the virtual clock until nothing is left to do.
  void run() {
    for (int i = 0; i < 8; ++i) {
      QCoreApplication::processEvents();
      clock.settle();
    }
  }

  // Sends request as the client app's "connect" and waits for its answer: its code.
  std::string connect() {
    std::optional<MethodResponse> answer;
    EncodableValue call(std::move(request));
    app.invokeMethod("connect", call, [&](MethodResponse r) { answer = std::move(r); });
    // The client end's copy, wiped as the client app's channel does once sent.
    toolkit::wipeTexts(call);
    run();
    if (manager->submitted.size() > activations) {
      // A pass connect waits for the extension's activation.
      activations = manager->submitted.size();
      manager->finish(manager->submitted.back(), sysext::RequestResult::completed);
      run();
    }
    if (!answer) return "<none>";
    if (answer->isSuccess()) return "ok";
    return answer->isError() ? answer->error().code : "not_implemented";
  }

  // Wipes what the doubles still hold, before the host's objects go.
  void wipeDoubles() {
    preferences->releaseHeld();
    run();
    for (auto& [key, value] : store->items) platform::wipe(value);
    for (auto& [reference, value] : passwords->items) platform::wipe(value);
    if (preferences->lastStartOptions) nevpn::wire::wipeTexts(*preferences->lastStartOptions);
  }

  // Whether the last accepted start carried the password to the service.
  bool startCarriedSecret() const {
    const auto& options = preferences->lastStartOptions;
    if (!options || !options->contains("password") || !options->at("password").is_string()) return false;
    return options->at("password").get_ref<const std::string&>() == kWatchedSecret;
  }

  ManualClock clock;
  LocalMessenger hostEnd;
  LocalMessenger appEnd;
  std::shared_ptr<keychain::MemorySecureStore> store = std::make_shared<keychain::MemorySecureStore>();
  std::shared_ptr<FakeVPNPreferences> preferences;
  std::shared_ptr<secretitem::MemoryPasswordItems> passwords;
  std::shared_ptr<sysext::FakeExtensionManager> manager;
  std::shared_ptr<ExtensionActivation> activation;
  std::unique_ptr<AppleClientVpn> dispatcher;
  std::unique_ptr<keychain::SecureStorePlugin> plugin;
  std::unique_ptr<MethodChannel> vpn;
  std::vector<QCoro::Task<>> tasks;
  bool installed = true;
  EncodableMap request;  // the next connect's arguments
  std::string value;     // the next store write's value
  std::size_t activations = 0;
  keychain::ChannelSecureStore client{appEnd};
  MethodChannel app{appEnd, "kelvora/vpn"};
};

// Runs a store call of the client end to its end.
template <class T>
T finish(Host& host, QCoro::Task<T> task) {
  std::optional<T> out;
  auto watcher = [](QCoro::Task<T> t, std::optional<T>* into) -> QCoro::Task<> { *into = co_await t; };
  QCoro::Task<> running = watcher(std::move(task), &out);
  host.run();
  EXPECT_TRUE(out.has_value());
  return out ? std::move(*out) : T{};
}

// The connect map of the client app with the watched password; made before
// the watch starts.
EncodableMap secretConnect(bool china = false) {
  return kvr::host::testing::connectMap(china, {}, std::string(kWatchedSecret));
}

TEST(HostWipeTest, TheWatchCountsACopyFreedUnwiped) {
  EXPECT_EQ(freedWhile([] { std::string copy(kWatchedSecret); }), 1);
  EXPECT_EQ(freedWhile([] { std::u32string copy(kWatchedSecret.begin(), kWatchedSecret.end()); }), 1);
}

TEST(HostWipeTest, NoPathLeavesThePasswordInFreedMemory) {
  struct Case {
    const char* name;
    std::function<void(Host&)> prepare;  // outside the watch
    std::function<void(Host&)> run;      // one path of the host, checked to have done its work
  };
  const auto plain = [](Host& h) { h.request = secretConnect(); };
  const auto china = [](Host& h) { h.request = secretConnect(true); };
  const auto refuseStart = [](Host& h) {
    h.preferences->failNextStart = nevpn::VPNError{nevpn::kVPNErrorDomain, nevpn::connectionFailed, "no"};
  };
  const std::vector<Case> cases = {
      {"secure store write", [](Host& h) { h.value = std::string(kWatchedSecret); },
       [](Host& h) {
         EXPECT_FALSE(finish(h, h.client.write(kStoreKey, std::move(h.value), storeOptions())));
         EXPECT_EQ((h.store->items[{"Kelvora", kStoreKey}]), kWatchedSecret);
       }},
      {"secure store write refused",
       [](Host& h) {
         h.value = std::string(kWatchedSecret);
         h.store->failure = keychain::StoreError::locked;
       },
       [](Host& h) {
         EXPECT_EQ(finish(h, h.client.write(kStoreKey, std::move(h.value), storeOptions())),
                   keychain::StoreError::locked);
       }},
      {"secure store write without a key", [](Host& h) { h.value = std::string(kWatchedSecret); },
       [](Host& h) {
         EXPECT_EQ(finish(h, h.client.write("", std::move(h.value), storeOptions())), keychain::StoreError::failed);
       }},
      {"secure store read", [](Host& h) { h.store->items[{"Kelvora", kStoreKey}] = std::string(kWatchedSecret); },
       [](Host& h) {
         keychain::ReadResult read = finish(h, h.client.read(kStoreKey, storeOptions()));
         EXPECT_TRUE(read.value && *read.value == kWatchedSecret);
         if (read.value) platform::wipe(*read.value);
       }},
      {"plain connect started by the system engine", plain,
       [](Host& h) {
         EXPECT_EQ(h.connect(), "ok");
         EXPECT_TRUE(h.startCarriedSecret());
       }},
      {"plain connect whose start the service refuses",
       [&](Host& h) {
         plain(h);
         refuseStart(h);
       },
       [](Host& h) { EXPECT_EQ(h.connect(), "engine_failure"); }},
      {"plain connect whose secret item cannot be kept",
       [&](Host& h) {
         plain(h);
         h.passwords->failAdd = true;
       },
       [](Host& h) { EXPECT_EQ(h.connect(), "secure_storage_unavailable"); }},
      {"pass connect started by the pass engine", china,
       [](Host& h) {
         EXPECT_EQ(h.connect(), "ok");
         EXPECT_TRUE(h.startCarriedSecret());
       }},
      {"pass connect without the extension",
       [&](Host& h) {
         china(h);
         h.installed = false;
       },
       [](Host& h) { EXPECT_EQ(h.connect(), "pass_engine_unavailable"); }},
      {"pass connect whose start the service refuses",
       [&](Host& h) {
         china(h);
         refuseStart(h);
       },
       [](Host& h) { EXPECT_NE(h.connect(), "ok"); }},
      {"connect without chinaBypass",
       [&](Host& h) {
         plain(h);
         h.request.erase(EncodableValue("chinaBypass"));
       },
       [](Host& h) { EXPECT_EQ(h.connect(), "invalid_configuration"); }},
      {"connect with an extra key",
       [&](Host& h) {
         plain(h);
         h.request.insert("extra", 1);
       },
       [](Host& h) { EXPECT_EQ(h.connect(), "invalid_configuration"); }},
      {"connect to a server outside the rule",
       [&](Host& h) {
         plain(h);
         h.request.set("server", "example.org");
       },
       [](Host& h) { EXPECT_EQ(h.connect(), "invalid_configuration"); }},
      {"connect while the system engine is busy",
       [&](Host& h) {
         h.preferences->holdNextSave = true;
         h.app.invokeMethod("connect", EncodableValue(kvr::host::testing::connectMap()), {});
         h.run();
         china(h);
       },
       [](Host& h) { EXPECT_EQ(h.connect(), "engine_busy"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto host = std::make_unique<Host>();
    c.prepare(*host);
    EXPECT_EQ(freedWhile([&] {
                c.run(*host);
                host->wipeDoubles();
                host.reset();
              }),
              0);
  }
}

}  // namespace
}  // namespace kvr::host
