// The packet tunnel: brings up one IKEv2 tunnel per provider object and
// keeps it up across changes of the network path.
//
// Everything the provider decides happens on its serial queue `work`. The
// engine's threads, the system's answers, the path monitor, the UDP flows
// and every timer reach it only by queuing work there; the exceptions are
// the engine's datagram sends, which look their flow up in TunnelTransport
// under its lock, and the outbound packets: read, sealed and sent on the
// packet flow's own thread, under the lock of `outbound_`, where work
// publishes the engine of an active tunnel. Every callback carries the
// generation of its start (and the transport's epoch for transport
// callbacks) and does nothing once that has moved on.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <span>
#include <vector>

#include "extension/policy/route_policy.h"
#include "extension/probe/tunnel_probe.h"
#include "extension/tunnel/tunnel_engine.h"
#include "platform/bundle/bundle.h"
#include "platform/connection/connection.h"
#include "platform/dispatch/queue.h"
#include "platform/ne/provider.h"
#include "platform/pathmonitor/path_monitor.h"
#include "platform/resolver/resolver.h"

namespace kvr {

// The UDP flows in use, by gateway port; the engine's threads read it.
class TunnelTransport {
 public:
  using Flows = std::map<std::uint16_t, std::shared_ptr<platform::Connection>>;
  // Swaps in flows, then cancels the flows it replaced.
  void replace(Flows flows);
  // The flow for port, or nullptr.
  std::shared_ptr<platform::Connection> connection(std::uint16_t port) const;

 private:
  mutable std::mutex lock_;
  Flows connections_;
};

class PacketTunnelProvider final : public platform::PacketTunnelProviderBase,
                                   public std::enable_shared_from_this<PacketTunnelProvider> {
 public:
  enum class TunnelError : int {
    configuration = 0,
    credentials = 1,
    transport = 2,
    negotiation = 3,
    timeout = 4,
    cancelled = 5,
    mobikeUnavailable = 6,
    // What the IKE negotiation ended with, as the engine tells it.
    authentication = 7,  // the gateway refused the user (wrong password, unknown user)
    certificate = 8,     // the gateway's certificate or identity was refused
    unanswered = 9,      // the gateway never answered
    // The gateway's name did not resolve to an IPv4 address.
    resolution = 10,
    // Nothing serves IKE at the gateway's address (ICMP port unreachable).
    unreachable = 11,
  };

  // What the provider works with; every member has a real default.
  struct Environment {
    std::shared_ptr<platform::SerialQueue> work;
    std::shared_ptr<platform::GlobalQueue> global;
    std::shared_ptr<platform::Resolver> resolver;
    std::shared_ptr<platform::ConnectionFactory> connections;
    std::function<std::unique_ptr<platform::PathMonitor>(std::vector<platform::InterfaceType>)> makeMonitor;
    EngineFactory makeEngine;
    std::optional<platform::Bundle> bundle;
  };

  static constexpr auto kStartTimeout = std::chrono::seconds(40);
  static constexpr auto kRecoveryTimeout = std::chrono::seconds(30);
  static constexpr auto kRebuildDelay = std::chrono::milliseconds(250);
  static constexpr auto kProbeInterval = std::chrono::seconds(2);
  static constexpr int kProbeSendsStarting = 3;
  static constexpr int kProbeSendsRecovering = 15;
  // Most datagrams taken from a flow in one receive.
  static constexpr std::size_t kReceiveBatch = 32;
  // Most decrypted packets waiting for work; more are dropped.
  static constexpr std::size_t kInboundLimit = 4096;

  static std::shared_ptr<PacketTunnelProvider> create(std::shared_ptr<platform::TunnelSystem> system, Environment environment = {});
  ~PacketTunnelProvider() override;

  void startTunnel(platform::StartOptions options, platform::StartCompletion completionHandler) override;
  void stopTunnel(int reason, std::function<void()> completionHandler) override;

  const std::shared_ptr<platform::SerialQueue>& work() const { return work_; }

 private:
  PacketTunnelProvider(std::shared_ptr<platform::TunnelSystem> system, Environment environment);

  struct BuildState;
  class InboundBatch;
  using Weak = std::weak_ptr<PacketTunnelProvider>;

  // Runs task on work, holding the provider weakly; exceptions end the tunnel.
  void post(std::function<void(PacketTunnelProvider&)> task);
  std::shared_ptr<platform::WorkItem> postAfter(platform::Duration delay, std::function<void(PacketTunnelProvider&)> task);
  void guarded(const std::function<void()>& step);

  // Start and stop.
  void prepareStart(const platform::StartOptions& options, platform::StartCompletion completion);
  void beginStart();
  void startEngine(const std::string& localAddress, std::int64_t generation);
  void engineFailed(EngineFailure failure, std::int64_t generation);
  void engineMoved(std::int64_t generation);
  void timedOut(std::int64_t generation);
  void fail(std::error_code error);
  void tearDown();
  void finishStop(std::function<void()> completion);

  // Transport and recovery.
  void pathChanged(const platform::NetworkPath& path, std::int64_t generation);
  void gatewayResolved(std::optional<std::string> address, std::int64_t generation);
  void openTransport(const platform::NetworkInterface& interface, std::int64_t generation);
  void connectionStateChanged(platform::ConnectionState state, std::error_code error, std::int64_t generation,
                              std::int64_t epoch, std::uint16_t port,
                              const std::shared_ptr<BuildState>& build);
  void viabilityChanged(bool viable, std::int64_t generation, std::int64_t epoch);
  void betterPathChanged(bool available, std::int64_t generation, std::int64_t epoch);
  void receiveDatagrams(std::shared_ptr<platform::Connection> flow, std::uint16_t port, std::string localAddress,
                        std::int64_t generation, std::int64_t epoch);
  static void sendToGateway(const Weak& weak, const std::shared_ptr<TunnelTransport>& transport,
                            std::span<const std::uint8_t> datagram, std::uint16_t port, std::int64_t generation);
  static platform::Connection::SendCompletion sendFailure(const Weak& weak, const std::shared_ptr<platform::Connection>& flow,
                                                          std::uint16_t port, std::int64_t generation);
  void sendGathered(std::int64_t generation);
  void sendFailed(const std::shared_ptr<platform::Connection>& flow, std::uint16_t port, std::error_code cause,
                  std::int64_t generation);
  // cause: the flow's error, if it gave one.
  void transportFailed(std::int64_t generation, std::int64_t epoch, std::error_code cause = {});
  void rebuildTransport(std::int64_t generation, std::int64_t epoch);
  void beginRecovery(std::int64_t generation);
  void sendProbe(std::int64_t generation, std::int64_t epoch, int sends);

  // Settings, probe and packet flow.
  void engineConfigured(const std::string& virtualAddress, const std::vector<std::string>& dnsServers, std::int64_t generation);
  void networkSettingsApplied(std::error_code error, const std::string& virtualAddress, const std::vector<std::string>& dnsServers,
                              std::int64_t generation);
  void startProbe(std::int64_t generation, std::int64_t epoch);
  void tunnelPacketReceived(std::vector<std::uint8_t> packet, std::int64_t generation);
  void tunnelPacketsReceived(std::vector<std::vector<std::uint8_t>> packets, std::int64_t generation);
  void deliverOpened(std::span<const WritablePacket> opened, std::int64_t generation);
  void readPackets(std::int64_t generation);
  void forwardPackets(platform::PacketBatch packets, std::int64_t generation);
  // Work: what the packet flow's thread seals with (the engine of the
  // active tunnel of generation, or none), published under outbound_.lock.
  void publishOutbound();
  // Work: the engine writes packet (a probe) under outbound_.lock, in
  // sequence with the batches the packet flow's thread seals and sends.
  void writeOutbound(std::span<const std::uint8_t> packet);

  // Answers the stored start completion, if any, and forgets it.
  void answerStart(std::optional<std::error_code> error);

  // Fields; all but the constants are touched on work only.
  const std::shared_ptr<platform::SerialQueue> work_;
  std::shared_ptr<TunnelEngine> engine_;
  const std::shared_ptr<TunnelTransport> transport_;
  std::unique_ptr<platform::PathMonitor> monitor_;
  TunnelTransport::Flows pending_;
  std::int64_t transportEpoch_ = 0;
  std::string pathKey_;
  std::string gatewayAddress_;
  std::optional<platform::NetworkInterface> currentInterface_;
  std::shared_ptr<platform::WorkItem> recovery_;
  std::string virtualIP_;
  std::string tunnelDNS_;
  std::int64_t generation_ = 0;
  platform::StartCompletion completion_;
  std::shared_ptr<platform::WorkItem> timeout_;
  bool active_ = false;
  bool china_ = false;
  std::string gateway_;
  std::string account_;
  std::string secret_;
  std::optional<TunnelProbe> probe_;
  std::vector<IPv4Range> chinaRoutes_;
  std::vector<std::vector<std::uint8_t>> oneWrite_;  // the batch of one written to the packet flow
  // Datagrams of one receive as the engine opens them, and the packets of
  // them written to the packet flow at once.
  std::vector<WritablePacket> openedViews_;
  std::vector<std::span<const std::uint8_t>> packetOut_;
  // What the engine sends while one batch of packets is forwarded: a batch
  // for each run of datagrams to one port, sent when the forwarding is done.
  struct Gathered {
    const TunnelTransport* transport = nullptr;
    std::int64_t generation = 0;
    std::vector<std::pair<std::uint16_t, platform::DatagramBatch>> runs;
    // The packets being forwarded, whose slots the ESP sealed in them borrows.
    std::shared_ptr<platform::PacketBatch> packets;
  };
  // The outbound path. The packet flow's thread holds the lock while it
  // seals a batch and sends its ESP, so ESP leaves in the order of its
  // sequence numbers (a probe that work writes meanwhile waits), and work
  // takes it to change the engine or the generation: once work has let go,
  // no batch is sealed with an engine it stops.
  struct Outbound {
    std::mutex lock;
    std::shared_ptr<TunnelEngine> engine;  // none: packets read are dropped, and reading ends
    std::int64_t generation = 0;
    // Views of a batch handed to the engine at once, kept for their storage.
    std::vector<WritablePacket> views;
    Gathered gathered;
  };
  Outbound outbound_;
  // Set while forwardPackets hands a batch to the engine, which sends on
  // the calling thread: what it sends for that transport and generation
  // then waits in outbound_.gathered.
  static thread_local Gathered* gathering_;

  const std::shared_ptr<platform::GlobalQueue> global_;
  const std::shared_ptr<platform::Resolver> resolver_;
  const std::shared_ptr<platform::ConnectionFactory> connections_;
  const EngineFactory makeEngine_;
  const platform::Bundle bundle_;
};

const std::error_category& tunnelErrorCategory();
std::error_code make_error_code(PacketTunnelProvider::TunnelError error);

}  // namespace kvr

template <>
struct std::is_error_code_enum<kvr::PacketTunnelProvider::TunnelError> : std::true_type {};
