// The settings item in the secure store.
#pragma once

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "client/client_settings.h"
#include "platform/keychain/secure_store.h"

namespace kvr::client {

class SecureSettingsStore {
 public:
  // The fixed options of every read and write: the store's default account
  // name, readable only while unlocked on this device, not synchronised, no
  // Secure Enclave, the data-protection keychain.
  static keychain::StoreOptions options();

  // Uses the given store: in the client app the host's plugin
  // (keychain::ChannelSecureStore), in the host the Secret Service itself.
  explicit SecureSettingsStore(std::shared_ptr<keychain::SecureStore> store);

  // The stored settings, or none when no item is stored. Throws ClientError:
  // kind store for a failure of the store (code "secure_store_locked",
  // "secure_store_unavailable", ...), and the format errors of
  // ClientSettings::parse for a stored text that breaks the schema.
  QCoro::Task<std::optional<ClientSettings>> read() const;

  // Stores the settings' JSON text, replacing the earlier item. Does not
  // validate: the caller does. Throws ClientError of kind store.
  QCoro::Task<void> write(ClientSettings settings) const;

 private:
  std::shared_ptr<keychain::SecureStore> store_;
};

}  // namespace kvr::client
