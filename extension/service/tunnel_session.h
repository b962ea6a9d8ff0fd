// The packet-tunnel backend: our provider on a TUN device with the
// machine's routes (LinuxTunnelSystem).
#pragma once

#include <functional>

#include "extension/service/session.h"
#include "extension/tunnel/packet_tunnel_provider.h"
#include "platform/ne/linux_tunnel.h"

namespace kvr::service {

struct TunnelSessionOptions {
  platform::LinuxTunnelOptions tunnel;
  // The provider's environment for each session (tests replace parts).
  std::function<PacketTunnelProvider::Environment()> environment;
};

SessionFactory tunnelSessionFactory(TunnelSessionOptions options);

}  // namespace kvr::service
