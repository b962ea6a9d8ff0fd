// The protocol configuration that a session's provider reads, made from the
// saved profile: the packet tunnel and the app proxy read the same type.
#pragma once

#include <memory>

#include "platform/ne/provider.h"
#include "platform/nevpn/profile.h"

namespace kvr::service {

// A tunnel-provider profile gives its server address, user name and provider
// configuration (an object, or nothing); any other profile a configuration
// that is no tunnel provider's.
inline std::shared_ptr<const platform::ProtocolConfiguration> providerProtocol(const nevpn::Profile& profile) {
  const auto* tunnel = profile.tunnelProvider();
  if (!tunnel) return std::make_shared<platform::ProtocolConfiguration>();
  auto protocol = std::make_shared<platform::TunnelProviderProtocol>();
  protocol->serverAddress = tunnel->serverAddress;
  protocol->username = tunnel->username;
  if (tunnel->providerConfiguration.is_object()) protocol->providerConfiguration = tunnel->providerConfiguration;
  return protocol;
}

}  // namespace kvr::service
