// The system-IKEv2 backend: the machine's charon, driven over vici
// (extension/vici), for the profiles of the system IKEv2 client.
#pragma once

#include "extension/service/session.h"
#include "extension/vici/system_ike_session.h"

namespace kvr::service {

// ipv6BlockTable: the nftables table that holds IPv6 outside IPsec while a
// connection that captures all networks runs (route_enforcement.h); empty:
// none (charon's traffic selectors capture IPv4 only).
SessionFactory ikeSessionFactory(vici::SessionOptions options, std::string ipv6BlockTable = {});

// charon's connection name for a user's profile: unique per user and profile.
std::string ikeConnectionName(uid_t uid, const std::string& identifier);

}  // namespace kvr::service
