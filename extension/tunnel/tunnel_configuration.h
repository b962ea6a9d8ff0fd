// The checks that the packet tunnel applies to its configuration.
#pragma once

#include <string_view>

namespace kvr::TunnelConfiguration {

// A server number of 1 to 6 digits without a leading zero, a dot and the VPN
// server domain, exactly (case-sensitive; nothing before or after, not even
// a final line break).
bool validServerHostName(std::string_view text);

// A user name or password: valid UTF-8, 1 to 256 user-perceived characters
// (grapheme clusters), no character of the categories Cc and Cf. Nothing is
// trimmed.
bool validCredential(std::string_view text);

}  // namespace kvr::TunnelConfiguration
