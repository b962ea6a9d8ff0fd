// The system-IKEv2 backend: the machine's charon, driven over vici
// (extension/vici), for the profiles of the system IKEv2 client.
#pragma once

#include "extension/service/session.h"
#include "extension/vici/system_ike_session.h"

namespace kvr::service {

SessionFactory ikeSessionFactory(vici::SessionOptions options);

// charon's connection name for a user's profile: unique per user and profile.
std::string ikeConnectionName(uid_t uid, const std::string& identifier);

}  // namespace kvr::service
