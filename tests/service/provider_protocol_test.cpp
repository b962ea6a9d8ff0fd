// What a session's provider is given of its profile: the packet tunnel and
// the app proxy read the same configuration type.
#include "extension/service/provider_protocol.h"

#include <gtest/gtest.h>

namespace kvr::service {
namespace {

// Profiles are turned into the provider's view: only a tunnel provider's protocol becomes a
// platform TunnelProviderProtocol, yet every case, even a profile with no protocol, yields some
// protocol.
TEST(ProviderProtocol, CarriesATunnelProviderProfilesFieldsOnly) {
  nevpn::TunnelProviderProtocol tunnel;
  tunnel.serverAddress = "vpn.example.com";
  tunnel.username = "alice";
  tunnel.providerConfiguration = nlohmann::json{{"schema", 1}, {"excludedApplications", {"token"}}};
  // Same server and user as the tunnel case but with an array as its provider configuration, which
  // must reach the provider as no configuration at all.
  nevpn::TunnelProviderProtocol notAnObject = tunnel;
  notAnObject.providerConfiguration = nlohmann::json::array({1});
  nevpn::IKEv2Protocol ikev2;
  ikev2.serverAddress = "vpn.example.com";
  struct Case {
    const char* what;
    nevpn::ProtocolConfiguration protocol;
    bool tunnelProvider;
    std::optional<nlohmann::json> providerConfiguration;
  } cases[] = {
      {"a tunnel provider's", tunnel, true, tunnel.providerConfiguration},
      {"a provider configuration that is no object", notAnObject, true, std::nullopt},
      {"the system's IKEv2 client's", ikev2, false, std::nullopt},
      {"none", std::monostate{}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    nevpn::Profile profile;
    profile.protocolConfiguration = c.protocol;
    auto protocol = providerProtocol(profile);
    ASSERT_TRUE(protocol);
    // The dynamic cast tells a tunnel provider's protocol from any other kind.
    auto provider = std::dynamic_pointer_cast<const platform::TunnelProviderProtocol>(protocol);
    ASSERT_EQ(provider != nullptr, c.tunnelProvider);
    if (!provider) continue;
    EXPECT_EQ(provider->serverAddress, std::optional<std::string>("vpn.example.com"));
    EXPECT_EQ(provider->username, std::optional<std::string>("alice"));
    // The JSON object is handed on unchanged; the array case expects nullopt.
    EXPECT_EQ(provider->providerConfiguration, c.providerConfiguration);
  }
}

}  // namespace
}  // namespace kvr::service
