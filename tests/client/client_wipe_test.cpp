// The client's copies of the password never reach freed memory: the
// settings' JSON text written to and read from the host's secure store, the
// connect request, and the controller's saves and connects. The freed-block
// watch (tests/support/wipe) looks into every block given back while a case
// runs; the host's side of each channel is a handler of this test that wipes
// what it decoded, as the host does.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <qcoro/qcorotask.h>

#include "client/client_controller.h"
#include "client/client_native.h"
#include "client/client_store.h"
#include "platform/clock/manual_clock.h"
#include "platform/keychain/secure_store_channel.h"
#include "platform/text/wipe.h"
#include "tests/client/client_fixture.h"
#include "tests/client/host_double.h"
#include "tests/client/test_https_server.h"
#include "tests/support/wipe/freed_watch.h"

namespace {

// Taken from the watch's own constant, so the password planted in every settings object below is
// the same text the watch looks for in freed blocks.
constexpr std::string_view kSecret = kvr::testing::kWatchedSecret;

}  // namespace

namespace kvr::client {
namespace {

using namespace testing;
using kvr::testing::Answer;
using kvr::testing::plainAnswer;
using kvr::testing::freedWhile;
using kvr::testing::TestHttpsServer;

// Each call builds fresh settings holding a new copy of the password, so every case creates and
// drops its own password copies inside the watched run.
ClientSettings secretAccount(std::optional<std::string> server = host(3)) {
  return ClientSettings("user", std::string(kSecret), std::move(server), false, false, {});
}

// The host's end of both channels: a secure store holding one text and a
// VPN channel that takes the connect request, each wiping what it decoded.
class Host {
 public:
  explicit Host(LocalMessenger& end) : store_(end, keychain::kSecureStoreChannel), vpn_(end, kVpnChannel) {
    // The store side keeps a single text in item: "write" replaces it, "read" answers it, and
    // anything else succeeds with no value.
    store_.setMethodCallHandler([this](MethodCall call, MethodResult result) {
      const EncodableMap* args = call.arguments.ifMap();
      const EncodableValue* value = args ? args->find("value") : nullptr;
      if (call.method == "write" && value && value->ifString()) {
        // The old text is wiped before the new one is assigned, so replacing it never frees a
        // block that still holds an earlier password.
        kvr::platform::wipe(item);
        item = *value->ifString();
        result.success();
      } else if (call.method == "read" && !item.empty()) {
        EncodableValue answer(item);
        result.success(answer);
        // answer holds its own copy of the settings text; it is wiped once sent, because its
        // destructor would otherwise free that copy.
        toolkit::wipeTexts(answer);
      } else {
        result.success();
      }
      // The decoded arguments are wiped after every call, including the written value once it has
      // been copied into item.
      toolkit::wipeTexts(call.arguments);
    });
    vpn_.setMethodCallHandler([this](MethodCall call, MethodResult result) {
      if (call.method == "connect") {
        const EncodableMap* args = call.arguments.ifMap();
        const EncodableValue* password = args ? args->find("password") : nullptr;
        // Whether the password arrived intact is recorded now, because the wipe at the end of this
        // handler clears the arguments it is read from.
        connectCarriedSecret = password && password->ifString() && *password->ifString() == kSecret;
        ++connects;
        result.success();
      } else if (call.method == "state") {
        // Once any connect has arrived, the state reads "connecting" to host(3); before that it
        // reads "disconnected".
        result.success(connects > 0 ? stateMap("connecting", host(3)) : stateMap("disconnected"));
      } else if (call.method == "capabilities") {
        result.success(caps());
      } else {
        result.success();
      }
      toolkit::wipeTexts(call.arguments);
    });
  }
  // Wiping here means the stored settings text is not freed unwiped when the fixture is torn down.
  ~Host() { kvr::platform::wipe(item); }

  std::string item;
  int connects = 0;
  bool connectCarriedSecret = false;

 private:
  toolkit::MethodChannel store_;
  toolkit::MethodChannel vpn_;
};

class ClientWipeTest : public ::testing::Test {
 protected:
  // The members, including peer's channels, are built before this body runs; linking the two ends
  // here still comes before any case sends a message.
  ClientWipeTest() { LocalMessenger::link(hostEnd, appEnd); }

  LocalMessenger hostEnd;
  LocalMessenger appEnd;
  Host peer{hostEnd};
  SecureSettingsStore store{std::make_shared<keychain::ChannelSecureStore>(appEnd)};
  std::shared_ptr<NativeVpn> native = std::make_shared<NativeVpn>(appEnd);
};

TEST_F(ClientWipeTest, TheWatchCountsACopyFreedUnwiped) {
  EXPECT_EQ(freedWhile([] { std::string copy(kSecret); }), 1);
}

TEST_F(ClientWipeTest, NoPathLeavesThePasswordInFreedMemory) {
  struct Case {
    const char* name;
    std::function<void()> run;  // one path of the client, checked to have done its work
  };
  const std::vector<Case> cases = {
      {"settings written to the host's store",
       [&] {
         const auto out = finish(store.write(secretAccount()));
         EXPECT_TRUE(out.value) << out.error;
         EXPECT_NE(peer.item.find(kSecret), std::string::npos);
       }},
      {"settings read from the host's store",
       [&] {
         // This case depends on the one before it having filled peer.item; if item were empty, the
         // read would answer no value and the ASSERT would fail.
         const auto out = finish(store.read());
         ASSERT_TRUE(out.value && *out.value) << out.error;
         EXPECT_EQ((*out.value)->password(), kSecret);
       }},
      {"settings text made and parsed",
       [&] {
         std::string text = secretAccount().toJsonText();
         EXPECT_EQ(ClientSettings::parse(text).password(), kSecret);
         // text is a local copy that the destructor would free, so it is wiped here.
         kvr::platform::wipe(text);
       }},
      {"settings text that breaks the schema",
       [&] {
         std::string text = secretAccount().toJsonText();
         // The replaced span is exactly the 10 characters of "schema":1, which turns the text into
         // a document parse must reject; the case shows that parse's error path also leaves no
         // unwiped copy.
         text.replace(text.find("\"schema\":1"), 10, "\"schema\":2");
         EXPECT_THROW(ClientSettings::parse(text), ClientError);
         kvr::platform::wipe(text);
       }},
      {"connect request sent to the host",
       [&] {
         // The flag is reset so that the check at 147 reflects this connect only.
         peer.connectCarriedSecret = false;
         const auto out = finish(native->connect(secretAccount()));
         EXPECT_TRUE(out.value) << out.error;
         EXPECT_TRUE(peer.connectCarriedSecret);
       }},
      {"settings copied, changed and dropped",
       [&] {
         // The copy construction, copyWith and both assignments each create or replace a password
         // copy that must be wiped when dropped.
         const ClientSettings first = secretAccount();
         ClientSettings second = first;
         second = first.copyWith({.server = host(8)});
         second = ClientSettings();
         EXPECT_EQ(first.password(), kSecret);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case runs under its own watch, and SCOPED_TRACE names the case whose count is not 0.
    EXPECT_EQ(freedWhile(c.run), 0);
  }
}

// The controller's own paths: a save that replaces the settings in force,
// then a connect with them.
TEST_F(ClientWipeTest, TheControllersSaveAndConnectLeaveNoCopy) {
  ManualClock clock;
  // The catalog lists servers 3 and 8; any other request gets a 404.
  TestHttpsServer server{pki(), [](const QByteArray& head) {
                           if (head.startsWith("GET /api/v1/vpn/servers/ ")) {
                             return Answer{plainAnswer(200, catalogJson({3, 8}))};
                           }
                           return Answer{plainAnswer(404, "")};
                         }};
  {
    // Settings for host(8) are stored first so that initialize loads them; the block ends before
    // the watch starts.
    const auto saved = finish(store.write(secretAccount(host(8))));
    ASSERT_TRUE(saved.value) << saved.error;
  }
  auto controller = ClientController::create(native, store, clock,
                                             ServerCatalog(access(server.port()), ServerCatalog::kTimeouts, clock),
                                             AutomaticServerSelection(access(server.port()),
                                                                      AutomaticServerSelection::kTimeouts,
                                                                      [](std::size_t bound) { return bound; }, clock));
  {
    const auto started = finish(controller->initialize());
    ASSERT_TRUE(started.value) << started.error;
  }
  ASSERT_TRUE(controller->settings() && controller->settings()->password() == kSecret);
  // Only the save, which replaces the settings in force with host(3), and the connect that follows
  // are watched.
  EXPECT_EQ(freedWhile([&] {
              const auto saved = finish(controller->save(secretAccount(host(3))));
              ASSERT_TRUE(saved.value && *saved.value) << saved.error;
              const auto connected = finish(controller->connect());
              EXPECT_TRUE(connected.value) << connected.error;
            }),
            0);
  // Exactly one connect reached the host, and it carried the password.
  EXPECT_EQ(peer.connects, 1);
  EXPECT_TRUE(peer.connectCarriedSecret);
  // The controller is disposed and the clock settled, so no timer is left pending while the
  // fixture is torn down.
  controller->dispose();
  clock.settle();
}

}  // namespace
}  // namespace kvr::client
