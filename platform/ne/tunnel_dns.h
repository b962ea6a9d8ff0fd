// The DNS servers of the tunnels this process runs, as they are applied:
// the tunnel system publishes its servers with its settings and withdraws
// them when it removes the device. The app proxy (same process) reads them
// to keep queries to those servers inside the tunnel, where the enforcement
// lets nothing towards them out of a physical interface.
#pragma once

#include <string>
#include <vector>

namespace kvr::platform {

// Replaces the servers owner publishes (an empty list withdraws them).
void publishTunnelDNSServers(const void* owner, std::vector<std::string> servers);
void withdrawTunnelDNSServers(const void* owner);

// Whether address (numeric text, IPv4 or IPv6 in any spelling) is a DNS
// server of a running tunnel.
bool isTunnelDNSServer(const std::string& address);

}  // namespace kvr::platform
