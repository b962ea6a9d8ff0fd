// The host names of the VPN servers.
#pragma once

#include <string_view>

namespace kvr::text {

// A server number of 1 to 6 ASCII digits without a leading zero, a dot and
// the VPN server domain, exactly: case-sensitive, nothing before or after,
// not even a final line break.
bool isServerHostName(std::string_view text);

}  // namespace kvr::text
