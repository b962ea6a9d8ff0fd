// The secure store across the toolkit's channels: the host registers
// SecureStorePlugin, which serves a SecureStore on the channel
// "kelvora/secure_store"; the client app reaches it through
// ChannelSecureStore.
//
// Methods: "read" {"key", "options"} answers the text or null; "write"
// {"key", "value", "options"} answers null. "options" is the map
// {"accountName", "accessibility", "synchronizable", "useSecureEnclave",
// "useDataProtectionKeychain"}. Failures are coded errors: "locked",
// "unavailable", "access_denied", "unsupported_options", "failed", and
// "invalid_arguments" for a malformed call.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/keychain/secure_store.h"
#include "platform/toolkit/method_channel.h"
#include "platform/toolkit/plugin_registry.h"

namespace kvr::keychain {

inline constexpr const char* kSecureStorePluginName = "secure_store";
inline constexpr const char* kSecureStoreChannel = "kelvora/secure_store";

// The options as they cross the channel, and back (none when malformed).
toolkit::EncodableValue encodeOptions(const StoreOptions& options);
std::optional<StoreOptions> decodeOptions(const toolkit::EncodableValue& value);

// Host side: answers the channel's calls from store.
class SecureStorePlugin final : public toolkit::Plugin {
 public:
  SecureStorePlugin(toolkit::BinaryMessenger& messenger, std::shared_ptr<SecureStore> store);

 private:
  std::shared_ptr<SecureStore> store_;
  toolkit::MethodChannel channel_;
};

// Registers the plugin under kSecureStorePluginName; false when the name is taken.
bool registerSecureStorePlugin(toolkit::PluginRegistry& registry, std::shared_ptr<SecureStore> store);

// Client side: a SecureStore that asks the host's plugin. Without the plugin
// every call fails with StoreError::unavailable.
class ChannelSecureStore final : public SecureStore {
 public:
  explicit ChannelSecureStore(toolkit::BinaryMessenger& messenger);

  QCoro::Task<ReadResult> read(std::string key, StoreOptions options) override;
  QCoro::Task<std::optional<StoreError>> write(std::string key, std::string value, StoreOptions options) override;

 private:
  std::shared_ptr<toolkit::MethodChannel> channel_;
};

}  // namespace kvr::keychain
