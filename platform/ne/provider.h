// The packet-tunnel provider's side of the system: its configuration, its
// start options, the tunnel network settings, the packet flow, and the calls
// with which a provider ends its tunnel or reports that it reasserts.
//
// A provider derives from PacketTunnelProviderBase and is driven by a
// TunnelSystem: LinuxTunnelSystem (linux_tunnel.h) applies the settings to a
// TUN device through rtnetlink; FakeTunnelSystem (fake_tunnel.h) records
// them for tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/ne/packet_pool.h"
#include "platform/text/wipe.h"

namespace kvr::platform {

// Typed values as the configuration carries them: a boolean, an integer, a
// floating-point number and a text stay distinct (true is not 1, "1" is not 1).
using ConfigValue = nlohmann::json;

// The configuration of one tunnel as the host saved it.
class ProtocolConfiguration {
 public:
  virtual ~ProtocolConfiguration() = default;
  // Every packet goes into the tunnel, even to the local network's hosts.
  bool includeAllNetworks = false;
};

// The configuration of a tunnel served by a provider of ours.
class TunnelProviderProtocol final : public ProtocolConfiguration {
 public:
  std::optional<std::string> serverAddress;
  std::optional<std::string> username;
  // An object of typed values, or nothing.
  std::optional<ConfigValue> providerConfiguration;
};

// The options of one start: an object of typed values, or nothing.
using StartOptions = std::optional<ConfigValue>;

struct IPv4Route {
  std::string destinationAddress;
  std::string destinationSubnetMask;
  bool operator==(const IPv4Route&) const = default;
};

struct IPv6Route {
  std::string destinationAddress;
  int destinationNetworkPrefixLength = 0;
  bool operator==(const IPv6Route&) const = default;
};

struct IPv4Settings {
  std::vector<std::string> addresses;
  std::vector<std::string> subnetMasks;
  std::vector<IPv4Route> includedRoutes;
  std::vector<IPv4Route> excludedRoutes;
};

struct IPv6Settings {
  std::vector<std::string> addresses;
  std::vector<int> networkPrefixLengths;
  std::vector<IPv6Route> includedRoutes;
};

struct DNSSettings {
  std::vector<std::string> servers;
  std::vector<std::string> matchDomains;
};

struct TunnelNetworkSettings {
  std::string tunnelRemoteAddress;
  std::optional<IPv4Settings> ipv4Settings;
  std::optional<IPv6Settings> ipv6Settings;
  std::optional<DNSSettings> dnsSettings;
  std::optional<int> mtu;

  // The default route of each family.
  static IPv4Route defaultIPv4Route() { return {"0.0.0.0", "0.0.0.0"}; }
  static IPv6Route defaultIPv6Route() { return {"::", 0}; }
};

// Protocol numbers of the packet flow (the address family of each packet).
inline constexpr int kProtocolIPv4 = 2;   // AF_INET
inline constexpr int kProtocolIPv6 = 10;  // AF_INET6 on Linux
// The protocol of an IP packet from its first byte (its version).
inline constexpr int protocolOfVersionByte(std::uint8_t first) { return (first >> 4) == 6 ? kProtocolIPv6 : kProtocolIPv4; }

// The packets of the tunnel interface.
class PacketFlow {
 public:
  using ReadCompletion = std::function<void(std::vector<std::vector<std::uint8_t>> packets, std::vector<int> protocols)>;
  virtual ~PacketFlow() = default;
  // Reads the next batch of packets that the system sends into the tunnel;
  // completion runs once, on a thread of the system's.
  virtual void readPackets(ReadCompletion completion) = 0;
  // The same read, its packets in one batch (with their protocol numbers):
  // by default those that readPackets answers, up to the shorter of its
  // two lists, each in a buffer of the batch's own; a flow of its own may
  // hand over packets in pool slots with room around them.
  using BatchReadCompletion = std::function<void(PacketBatch batch)>;
  virtual void readPacketBatch(BatchReadCompletion completion) {
    readPackets([completion = std::move(completion)](std::vector<std::vector<std::uint8_t>> packets, std::vector<int> protocols) {
      PacketBatch batch;
      const auto count = std::min(packets.size(), protocols.size());
      for (std::size_t i = 0; i < count; ++i) batch.adopt(std::move(packets[i]), protocols[i]);
      completion(std::move(batch));
    });
  }
  // Hands packets to the system as if they came out of the tunnel.
  virtual void writePackets(const std::vector<std::vector<std::uint8_t>>& packets, const std::vector<int>& protocols) = 0;
  // The same for packets that lie in the caller's memory, valid during the
  // call, each of the protocol its IP version says: by default copies go
  // to writePackets; a flow of its own writes them from where they lie.
  virtual void writePacketViews(std::span<const std::span<const std::uint8_t>> packets) {
    std::vector<std::vector<std::uint8_t>> copies;
    std::vector<int> protocols;
    copies.reserve(packets.size());
    protocols.reserve(packets.size());
    for (auto packet : packets) {
      copies.emplace_back(packet.begin(), packet.end());
      protocols.push_back(packet.empty() ? kProtocolIPv4 : protocolOfVersionByte(packet[0]));
    }
    writePackets(copies, protocols);
  }
};

// What the system does for one tunnel session.
class TunnelSystem {
 public:
  virtual ~TunnelSystem() = default;
  virtual std::shared_ptr<const ProtocolConfiguration> protocolConfiguration() const = 0;
  // Applies settings (nothing: removes them); completion runs once, on a
  // thread of the system's, with the error if the system refused them.
  virtual void setTunnelNetworkSettings(std::shared_ptr<const TunnelNetworkSettings> settings,
                                        std::function<void(std::error_code)> completion) = 0;
  virtual PacketFlow& packetFlow() = 0;
  // The provider ended its tunnel with error (which may have code 0).
  virtual void cancelTunnelWithError(std::error_code error) = 0;
  // The provider lost its connection and tries to recover (true), or is
  // back (false).
  virtual void setReasserting(bool reasserting) = 0;
};

// The answer to a start: nothing when the tunnel is up, else its error. The
// error is optional rather than a plain error_code because the providers'
// error cases start at code 0, which an error_code alone would read as
// success.
using StartCompletion = std::function<void(std::optional<std::error_code>)>;

class PacketTunnelProviderBase {
 public:
  explicit PacketTunnelProviderBase(std::shared_ptr<TunnelSystem> system) : system_(std::move(system)) {}
  virtual ~PacketTunnelProviderBase() = default;
  PacketTunnelProviderBase(const PacketTunnelProviderBase&) = delete;
  PacketTunnelProviderBase& operator=(const PacketTunnelProviderBase&) = delete;

  // Entries the system calls. Each returns at once; the completion is called
  // exactly once (the start's with no error when the tunnel is up).
  virtual void startTunnel(StartOptions options, StartCompletion completionHandler) = 0;
  virtual void stopTunnel(int reason, std::function<void()> completionHandler) = 0;

  std::shared_ptr<const ProtocolConfiguration> protocolConfiguration() const { return system_->protocolConfiguration(); }
  void setTunnelNetworkSettings(std::shared_ptr<const TunnelNetworkSettings> settings,
                                std::function<void(std::error_code)> completion) {
    system_->setTunnelNetworkSettings(std::move(settings), std::move(completion));
  }
  PacketFlow& packetFlow() { return system_->packetFlow(); }
  void cancelTunnelWithError(std::error_code error) { system_->cancelTunnelWithError(error); }
  // Tells the system of a change only: the tunnel starts to recover (true)
  // or is back (false). Setting the value it already has tells nothing.
  void setReasserting(bool reasserting) {
    {
      std::lock_guard lock(mutex_);
      if (reasserting_ == reasserting) return;
      reasserting_ = reasserting;
    }
    system_->setReasserting(reasserting);
  }
  // Clears the flag of a tunnel that ends, without telling the system:
  // that is not the tunnel coming back.
  void clearReasserting() {
    std::lock_guard lock(mutex_);
    reasserting_ = false;
  }
  bool reasserting() const {
    std::lock_guard lock(mutex_);
    return reasserting_;
  }

 private:
  std::shared_ptr<TunnelSystem> system_;
  mutable std::mutex mutex_;
  bool reasserting_ = false;
};

}  // namespace kvr::platform
