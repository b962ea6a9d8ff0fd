// Test double of the system's side of a tunnel session: records the
// settings, the packets written and the calls of the provider, and lets the
// test answer the settings and feed packets into the flow.
#pragma once

#include <deque>
#include <mutex>

#include "platform/ne/provider.h"

namespace kvr::platform {

class FakePacketFlow final : public PacketFlow {
 public:
  void readPackets(ReadCompletion completion) override;
  void writePackets(const std::vector<std::vector<std::uint8_t>>& packets, const std::vector<int>& protocols) override;

  // --- control surface ---
  // True while a read waits.
  bool reading() const;
  // Number of reads issued so far.
  int readCount() const;
  // Completes the waiting read with this batch (false when none waits).
  bool deliver(std::vector<std::vector<std::uint8_t>> packets, std::vector<int> protocols);
  // Every packet written, with its protocol number.
  std::vector<std::pair<std::vector<std::uint8_t>, int>> written() const;
  // Number of writePackets calls.
  int writeCalls() const;

 private:
  mutable std::mutex mutex_;
  ReadCompletion read_;
  int reads_ = 0;
  int writeCalls_ = 0;
  std::vector<std::pair<std::vector<std::uint8_t>, int>> written_;
};

class FakeTunnelSystem final : public TunnelSystem {
 public:
  explicit FakeTunnelSystem(std::shared_ptr<const ProtocolConfiguration> configuration);

  std::shared_ptr<const ProtocolConfiguration> protocolConfiguration() const override;
  void setTunnelNetworkSettings(std::shared_ptr<const TunnelNetworkSettings> settings,
                                std::function<void(std::error_code)> completion) override;
  PacketFlow& packetFlow() override { return flow_; }
  void cancelTunnelWithError(std::error_code error) override;
  void setReasserting(bool reasserting) override;

  // --- control surface ---
  FakePacketFlow& flow() { return flow_; }
  void setProtocolConfiguration(std::shared_ptr<const ProtocolConfiguration> configuration);
  // Settings calls answer at once with this error (none: applied), unless
  // held; held answers wait for answerSettings().
  void setSettingsError(std::error_code error);
  void holdSettings(bool hold);
  bool answerSettings();
  // Every settings object applied, in order.
  std::vector<std::shared_ptr<const TunnelNetworkSettings>> settings() const;
  std::vector<std::error_code> cancellations() const;
  // Every reasserting value set, in order.
  std::vector<bool> reassertingHistory() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const ProtocolConfiguration> configuration_;
  FakePacketFlow flow_;
  std::error_code settingsError_;
  bool hold_ = false;
  std::deque<std::function<void(std::error_code)>> held_;
  std::vector<std::shared_ptr<const TunnelNetworkSettings>> settings_;
  std::vector<std::error_code> cancellations_;
  std::vector<bool> reasserting_;
};

}  // namespace kvr::platform
