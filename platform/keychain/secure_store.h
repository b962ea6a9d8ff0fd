// The secure key-value store: small texts kept under a key in the user's
// keychain.
//
// SecureStore is the interface the client app uses. The host backs it with
// the freedesktop Secret Service (secret_service_store.h) and serves it to the
// client app as the "secure_store" plugin over a channel
// (secure_store_channel.h); MemorySecureStore (memory_secure_store.h, in the
// test-only target kvr_keychain_testing) is the test double for code above
// the store. A locked or missing keyring is a failure of the store,
// never an absent item.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

namespace kvr::keychain {

// The account (service) name under which items are kept unless told otherwise.
inline constexpr const char* kDefaultAccountName = "kelvora.secure_storage";

// When an item may be read. Only the strictest class is offered: readable
// while the user's keyring is unlocked, never moved to another device.
enum class Accessibility { unlockedThisDevice };

// The options given with every read and write.
struct StoreOptions {
  std::string accountName = kDefaultAccountName;
  Accessibility accessibility = Accessibility::unlockedThisDevice;
  bool synchronizable = false;
  bool useSecureEnclave = false;
  bool useDataProtectionKeychain = true;
};

enum class StoreError {
  locked,              // the keyring holding the items is locked
  unavailable,         // no secret service, or no keyring to keep items in
  accessDenied,        // the service or the user refused the access
  unsupportedOptions,  // options this store cannot honour
  failed,              // any other failure of the service
};

// A read: the text, none for no item, or the store's error.
struct ReadResult {
  std::optional<StoreError> error;
  std::optional<std::string> value;
};

class SecureStore {
 public:
  virtual ~SecureStore() = default;
  // Reads the text kept under key.
  virtual QCoro::Task<ReadResult> read(std::string key, StoreOptions options) = 0;
  // Keeps value under key, replacing an earlier item; none on success. The
  // value is a secret: the store wipes its copies before they are freed.
  virtual QCoro::Task<std::optional<StoreError>> write(std::string key, std::string value, StoreOptions options) = 0;
};

}  // namespace kvr::keychain
