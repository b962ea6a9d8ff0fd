// The validated form of the channel's connect map, for the system engine and
// for every connect the dispatcher takes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/toolkit/encodable_value.h"

namespace kvr::host {

struct KelvoraRequest {
  std::string server;
  std::string username;
  std::string password;

  // A request from a connect map with exactly the keys "server", "username",
  // "password", "chinaBypass" (the boolean false) and "excludedApplications"
  // (an empty list); the server passes the host-name rule; user name and
  // password are 1 to 256 user-perceived characters without a character of
  // the categories Cc or Cf, and the user name is not blank once the
  // category Zs and tabs are trimmed from its ends. Values are kept exactly
  // as received. Nothing on the first violation.
  static std::optional<KelvoraRequest> init(const toolkit::EncodableValue& arguments);
};

// The credential rule of the host (no trimming, no blank test).
bool validHostCredential(std::string_view text);
// The user-name rule: the credential rule and not blank after trimming Zs and tab.
bool validHostUsername(std::string_view text);

}  // namespace kvr::host
