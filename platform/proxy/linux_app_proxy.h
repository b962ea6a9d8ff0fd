// The app proxy's system side on Linux: real local flows for a transparent
// proxy provider.
//
// Applying the proxy settings opens transparent listeners on the loopback
// addresses and installs the interception (interception.h): from then on
// every new locally originated TCP and UDP flow arrives here. For each one
// the sending process is identified (socket_owner.h) and its audit token and
// declared signing identifier go into the flow's metadata; the provider is
// offered the flow. A flow the provider declines is relayed by this system
// into the tunnel, on sockets carrying the tunnel-relay mark (the routes of
// the tunnel take them as any other unmarked packet); a claimed flow is the
// provider's to open, read, write and close.
//
// TCP flows: the accepted socket; its local address is the original
// destination. UDP flows: every datagram from one source address and port,
// each with its original destination (IP_ORIGDSTADDR); replies leave from a
// transparent socket bound to the address they claim to come from.
// Flows to a DNS server of a running tunnel of this process
// (tunnel_dns.h) are never offered: they go into the tunnel like declined ones.
// A refused TCP destination of a declined flow shows as a reset after the
// application's connect succeeded.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/dispatch/reactor.h"
#include "platform/proxy/app_proxy.h"
#include "platform/proxy/interception.h"

namespace kvr::platform::proxy {

class LinuxProxySystem final : public ProxySystem, public std::enable_shared_from_this<LinuxProxySystem> {
 public:
  // The flows and relays run on reactor; none: on one of the system's own,
  // started here. Its sockets (listeners, relays into the tunnel) are opened
  // on the reactor's thread, in that thread's network namespace and with its
  // capabilities.
  static std::shared_ptr<LinuxProxySystem> create(std::shared_ptr<const ProtocolConfiguration> configuration,
                                                  InterceptOptions options = {}, std::shared_ptr<Reactor> reactor = nullptr);
  // Stops first.
  ~LinuxProxySystem() override;

  std::shared_ptr<const ProtocolConfiguration> protocolConfiguration() const override;
  // Opens the listeners and installs the interception; completion on a thread
  // of the system's. Rules with a network or an inbound direction are refused.
  void setTunnelNetworkSettings(TransparentProxyNetworkSettings settings, Completion completion) override;

  // The provider offered each new flow (held weakly; none: every flow is declined).
  void setProvider(std::weak_ptr<TransparentProxyProvider> provider);
  // Removes the interception and closes the listeners and every relay into
  // the tunnel. Claimed flows stay the provider's. Later settings are refused.
  void stop();

  struct Counts {
    std::uint64_t offered = 0;       // flows handed to the provider
    std::uint64_t claimed = 0;       // ... and taken over by it
    std::uint64_t unidentified = 0;  // flows whose process was not found
    std::uint64_t keptInTunnel = 0;  // flows to a tunnel's DNS server, never offered
  };
  Counts counts() const;

  struct State;

 private:
  LinuxProxySystem(std::shared_ptr<const ProtocolConfiguration> configuration, InterceptOptions options,
                   std::shared_ptr<Reactor> reactor);
  std::shared_ptr<State> state_;
};

}  // namespace kvr::platform::proxy
