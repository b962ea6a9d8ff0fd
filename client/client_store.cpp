/*
 * Keeps the settings as one JSON text under kSettingsKey in a secure store, passing the fixed
 * options() on every read and write. read parses the stored text with ClientSettings::parse and
 * write stores the output of toJsonText. Each store failure becomes a ClientError of kind store
 * with a code per failure, and the plaintext text is wiped once it is no longer needed.
 */
#include "client/client_store.h"

#include "client/client_errors.h"
#include "platform/text/wipe.h"

namespace kvr::client {
namespace {

// StoreError::failed, and any value the switch does not list, keeps the generic
// "secure_store_failed" code.
ClientError storeError(keychain::StoreError error) {
  const char* code = "secure_store_failed";
  switch (error) {
    case keychain::StoreError::locked:
      code = "secure_store_locked";
      break;
    case keychain::StoreError::unavailable:
      code = "secure_store_unavailable";
      break;
    case keychain::StoreError::accessDenied:
      code = "secure_store_denied";
      break;
    case keychain::StoreError::unsupportedOptions:
      code = "secure_store_unsupported";
      break;
    case keychain::StoreError::failed:
      break;
  }
  return ClientError(ClientError::Kind::store, code);
}

}  // namespace

keychain::StoreOptions SecureSettingsStore::options() {
  keychain::StoreOptions options;
  options.accountName = keychain::kDefaultAccountName;
  options.accessibility = keychain::Accessibility::unlockedThisDevice;
  options.synchronizable = false;
  options.useSecureEnclave = false;
  options.useDataProtectionKeychain = true;
  return options;
}

SecureSettingsStore::SecureSettingsStore(std::shared_ptr<keychain::SecureStore> store) : store_(std::move(store)) {}

QCoro::Task<std::optional<ClientSettings>> SecureSettingsStore::read() const {
  // Hold the store across the wait: the caller may drop this object.
  const std::shared_ptr<keychain::SecureStore> store = store_;
  keychain::ReadResult result = co_await store->read(kSettingsKey, options());
  if (result.error) {
    throw storeError(*result.error);
  }
  // No stored item is not an error: it gives none, which callers read as empty settings.
  if (!result.value) {
    co_return std::nullopt;
  }
  // The text holds the password: wiped once parsed, also when the parse fails.
  std::optional<ClientSettings> settings;
  try {
    settings = ClientSettings::parse(*result.value);
  } catch (...) {
    wipe(*result.value);
    throw;
  }
  wipe(*result.value);
  co_return settings;
}

QCoro::Task<void> SecureSettingsStore::write(ClientSettings settings) const {
  const std::shared_ptr<keychain::SecureStore> store = store_;
  // toJsonText can throw "invalid_settings" here, before the store is asked for anything.
  std::string text = settings.toJsonText();
  const auto error = co_await store->write(kSettingsKey, text, options());
  // The text is wiped before any error is thrown, so a failed write leaves no copy of the password
  // in it.
  wipe(text);
  if (error) {
    throw storeError(*error);
  }
}

}  // namespace kvr::client
