// VPN servers: the host-name rule and the server record of the catalog.
#pragma once

#include <string>
#include <string_view>

#include "client/client_text.h"

namespace kvr::client {

inline constexpr int kMinServerNumber = 1;
inline constexpr int kMaxServerNumber = 999999;
// A server's display name holds at most this many UTF-16 code units.
inline constexpr std::size_t kMaxServerNameUnits = 80;

// True exactly when the whole text is a server number (a digit 1-9 and up to
// five more ASCII digits), ".", and the VPN server domain, case-sensitive.
bool validServer(std::string_view text);

// The host name of a server number: the number in decimal, ".", the domain.
std::string serverHostname(int number);

// An immutable server record of the catalog.
struct Server {
  int number = 0;        // 1 to 999999, unique within a catalog
  std::string name;      // 1 to 80 UTF-16 units, as sent (not trimmed)
  std::string hostname;  // serverHostname(number)

  // One server object of the catalog document; throws the format error
  // "invalid_catalog" when it breaks a rule.
  static Server fromJson(const Json& object);

  friend bool operator==(const Server&, const Server&) = default;
};

}  // namespace kvr::client
