// The SecureStore of the user's session: the freedesktop Secret Service.
#pragma once

#include <memory>

#include "platform/keychain/secure_store.h"

namespace kvr::keychain {

// Items go to the default collection through QtKeychain's libsecret backend,
// never to its plain-text fallback. A locked or missing default collection
// fails reads and writes with StoreError::locked or StoreError::unavailable.
std::shared_ptr<SecureStore> makeSecretServiceStore();

}  // namespace kvr::keychain
