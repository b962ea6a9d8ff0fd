// The password item in the user's Secret Service, through libsecret.
#pragma once

#include <memory>

#include "platform/secretitem/password_item.h"

namespace kvr::secretitem {

// Items in the default collection of the caller's session. Every libsecret
// call runs on one worker thread; answers come back on a later turn of the
// Qt event loop. A locked or missing default collection fails the operation
// (never unlocked, never prompted); there is no other place items go.
std::shared_ptr<PasswordItems> makeSecretServicePasswordItems();

}  // namespace kvr::secretitem
