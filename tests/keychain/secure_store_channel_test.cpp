// The secure store across the toolkit's channels: the client app's store
// against the host's plugin over two linked in-process messengers, with the
// in-memory store behind the plugin.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <qcoro/qcorotask.h>

#include "client/client.h"
#include "platform/keychain/memory_secure_store.h"
#include "platform/keychain/secure_store_channel.h"

namespace kvr::keychain {
namespace {

using toolkit::EncodableMap;
using toolkit::EncodableValue;
using toolkit::MethodResponse;

// Each test gets a fresh pair of messengers, in-memory store, plugin and client; the plugin serves
// host from the same store the tests inspect, while the client and rawChannel both call from app.
class SecureStoreChannel : public ::testing::Test {
 protected:
  // The link is made in the constructor body, after every member is built, so no call can pass
  // before the plugin and client exist.
  SecureStoreChannel() { toolkit::LocalMessenger::link(host, app); }

  // QCoro::waitFor blocks until the call's coroutine finishes and turns the Qt event loop
  // meanwhile, so each helper returns a settled answer.
  ReadResult read(std::string key, StoreOptions options = {}) {
    return QCoro::waitFor(client->read(std::move(key), std::move(options)));
  }
  std::optional<StoreError> write(std::string key, std::string value, StoreOptions options = {}) {
    return QCoro::waitFor(client->write(std::move(key), std::move(value), std::move(options)));
  }
  // Calls the same channel as the client but sends the arguments as given, skipping the client's
  // encoding, so malformed calls reach the plugin.
  MethodResponse raw(const std::string& method, EncodableValue arguments) {
    return QCoro::waitFor(rawChannel.call(method, std::move(arguments)));
  }

  toolkit::LocalMessenger host;
  toolkit::LocalMessenger app;
  std::shared_ptr<MemorySecureStore> memory = std::make_shared<MemorySecureStore>();
  SecureStorePlugin plugin{host, memory};
  std::shared_ptr<ChannelSecureStore> client = std::make_shared<ChannelSecureStore>(app);
  toolkit::MethodChannel rawChannel{app, kSecureStoreChannel};
};

TEST_F(SecureStoreChannel, WritesAndReadsThroughThePlugin) {
  // A key never written reads as neither an error nor a value: absence is not a failure.
  EXPECT_EQ(read("k").error, std::nullopt);
  EXPECT_EQ(read("k").value, std::nullopt);
  EXPECT_EQ(write("k", "한국어 설정"), std::nullopt);
  EXPECT_EQ(read("k").value, "한국어 설정");
  // Default options file the item under kDefaultAccountName, keyed by the pair of account name and
  // key.
  EXPECT_EQ(memory->items.at({kDefaultAccountName, "k"}), "한국어 설정");

  StoreOptions other;
  other.accountName = "other";
  EXPECT_EQ(read("k", other).value, std::nullopt);
}

TEST_F(SecureStoreChannel, StoreErrorsCrossTheChannel) {
  // Each of the five store errors set on the memory store must arrive at the client as the same
  // value, for reads and writes alike; each pass overwrites the failure.
  for (StoreError error : {StoreError::locked, StoreError::unavailable, StoreError::accessDenied,
                           StoreError::unsupportedOptions, StoreError::failed}) {
    memory->failure = error;
    EXPECT_EQ(read("k").error, error);
    EXPECT_EQ(write("k", "v"), error);
  }
}

TEST_F(SecureStoreChannel, MalformedCallsAreRefused) {
  // Each bad options map copies the valid encoded defaults and changes one entry, so every case
  // differs from a valid call in one place.
  const EncodableValue options = encodeOptions(StoreOptions{});
  EncodableMap badFlag = *options.ifMap();
  // A number where a boolean is expected is refused, not read as false.
  badFlag.set("synchronizable", 0);
  EncodableMap badAccessibility = *options.ifMap();
  badAccessibility.set("accessibility", "always");
  EncodableMap extraOption = *options.ifMap();
  extraOption.set("label", "x");
  struct Case {
    const char* what;
    const char* method;
    EncodableValue arguments;
  } cases[] = {
      {"no arguments", "read", EncodableValue()},
      {"list", "read", EncodableValue(toolkit::EncodableList{"k"})},
      {"no key", "read", EncodableMap{{"options", options}}},
      {"empty key", "read", EncodableMap{{"key", ""}, {"options", options}}},
      {"key number", "read", EncodableMap{{"key", 5}, {"options", options}}},
      {"no options", "read", EncodableMap{{"key", "k"}}},
      {"flag as number", "read", EncodableMap{{"key", "k"}, {"options", badFlag}}},
      {"other accessibility", "read", EncodableMap{{"key", "k"}, {"options", badAccessibility}}},
      {"extra option", "read", EncodableMap{{"key", "k"}, {"options", extraOption}}},
      {"write without value", "write", EncodableMap{{"key", "k"}, {"options", options}}},
      {"write value number", "write", EncodableMap{{"key", "k"}, {"value", 1}, {"options", options}}},
  };
  for (const Case& c : cases) {
    const MethodResponse response = raw(c.method, c.arguments);
    ASSERT_TRUE(response.isError()) << c.what;
    EXPECT_EQ(response.error().code, "invalid_arguments") << c.what;
  }
  // A method the plugin does not handle answers not-implemented rather than invalid_arguments.
  EXPECT_TRUE(raw("delete", EncodableMap{{"key", "k"}, {"options", options}}).isNotImplemented());
  // Zero reads and writes show that each refused call was stopped before it reached the store.
  EXPECT_EQ(memory->reads + memory->writes, 0);
}

TEST_F(SecureStoreChannel, OptionsRoundTripAndNoPluginIsUnavailable) {
  StoreOptions options;
  options.accountName = "a";
  options.synchronizable = true;
  // Only accountName and synchronizable are set, so the two untouched flags must come back as
  // false and true.
  const auto decoded = decodeOptions(encodeOptions(options));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->accountName, "a");
  EXPECT_TRUE(decoded->synchronizable);
  EXPECT_FALSE(decoded->useSecureEnclave);
  EXPECT_TRUE(decoded->useDataProtectionKeychain);

  // This pair is linked, but nothing serves the channel on lonelyHost, so the client reports
  // unavailable for both reads and writes.
  toolkit::LocalMessenger lonelyHost;
  toolkit::LocalMessenger lonelyApp;
  toolkit::LocalMessenger::link(lonelyHost, lonelyApp);
  const auto orphan = std::make_shared<ChannelSecureStore>(lonelyApp);
  EXPECT_EQ(QCoro::waitFor(orphan->read("k", {})).error, StoreError::unavailable);
  EXPECT_EQ(QCoro::waitFor(orphan->write("k", "v", {})), StoreError::unavailable);
}

// The settings store above the channel: the stored text is the settings' JSON.
QCoro::Task<std::string> saveAndLoad(client::SecureSettingsStore store, client::ClientSettings settings) {
  // Store errors reach this coroutine as a thrown ClientError, and its code is returned in place
  // of the comparison; an empty read counts as different.
  try {
    co_await store.write(settings);
    const auto back = co_await store.read();
    co_return back && *back == settings ? "same" : "different";
  } catch (const client::ClientError& e) {
    co_return e.code();
  }
}

TEST_F(SecureStoreChannel, SettingsStoreUsesTheFixedKeyAndOptions) {
  const client::ClientSettings settings("사용자", "pw", std::nullopt, true, true, {"mac1:x"});
  EXPECT_EQ(QCoro::waitFor(saveAndLoad(client::SecureSettingsStore(client), settings)), "same");
  // The settings are kept under the default account and kSettingsKey, as exactly their JSON text.
  EXPECT_EQ(memory->items.at({kDefaultAccountName, client::kSettingsKey}), settings.toJsonText());
  memory->failure = StoreError::locked;
  // With the store locked, the write throws and the locked error shows up as the code
  // secure_store_locked.
  EXPECT_EQ(QCoro::waitFor(saveAndLoad(client::SecureSettingsStore(client), settings)), "secure_store_locked");
}

}  // namespace
}  // namespace kvr::keychain

// The QCoreApplication exists before any test and lives through all of them, giving the event loop
// that QCoro::waitFor turns.
int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
