// The SecureStore of the user's session: the freedesktop Secret Service.
#pragma once

#include <memory>

#include "platform/keychain/secure_store.h"

namespace kvr::keychain {

// Items go to the default collection of the Secret Service (through libsecret,
// whatever the desktop), never to a plain-text file. A locked or missing default collection
// fails reads and writes with StoreError::locked or StoreError::unavailable.
std::shared_ptr<SecureStore> makeSecretServiceStore();

}  // namespace kvr::keychain
