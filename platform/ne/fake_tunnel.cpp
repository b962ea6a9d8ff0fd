/*
 * Test doubles of the packet flow and the tunnel system that record each call under the object's
 * mutex and hand back copies to the test. A read only stores its completion, and the test
 * completes it later with deliver. Settings calls record the settings and answer at once with the
 * configured error. While held, they queue their completions, and answerSettings answers them
 * oldest first. Completions run outside the lock, so they can call back into the fake.
 */
#include "platform/ne/fake_tunnel.h"

#include <utility>

namespace kvr::platform {

// Only the latest completion is kept, so a second read before deliver replaces the first, but
// reads_ counts both.
void FakePacketFlow::readPackets(ReadCompletion completion) {
  std::lock_guard lock(mutex_);
  read_ = std::move(completion);
  ++reads_;
}

void FakePacketFlow::writePackets(const std::vector<std::vector<std::uint8_t>>& packets, const std::vector<int>& protocols) {
  std::lock_guard lock(mutex_);
  ++writeCalls_;
  // Packets pair with protocols by index, and the surplus of the longer vector is ignored: 3
  // packets with 2 protocols record 2.
  for (std::size_t i = 0; i < packets.size() && i < protocols.size(); ++i) written_.emplace_back(packets[i], protocols[i]);
}

bool FakePacketFlow::reading() const {
  std::lock_guard lock(mutex_);
  return static_cast<bool>(read_);
}

int FakePacketFlow::readCount() const {
  std::lock_guard lock(mutex_);
  return reads_;
}

bool FakePacketFlow::deliver(std::vector<std::vector<std::uint8_t>> packets, std::vector<int> protocols) {
  ReadCompletion completion;
  {
    std::lock_guard lock(mutex_);
    // The completion is taken out under the lock and called after it, so it may issue the next
    // readPackets without deadlock, and each read completes at most once.
    completion = std::exchange(read_, nullptr);
  }
  if (!completion) return false;
  completion(std::move(packets), std::move(protocols));
  return true;
}

std::vector<std::pair<std::vector<std::uint8_t>, int>> FakePacketFlow::written() const {
  std::lock_guard lock(mutex_);
  return written_;
}

int FakePacketFlow::writeCalls() const {
  std::lock_guard lock(mutex_);
  return writeCalls_;
}

FakeTunnelSystem::FakeTunnelSystem(std::shared_ptr<const ProtocolConfiguration> configuration)
    : configuration_(std::move(configuration)) {}

std::shared_ptr<const ProtocolConfiguration> FakeTunnelSystem::protocolConfiguration() const {
  std::lock_guard lock(mutex_);
  return configuration_;
}

void FakeTunnelSystem::setProtocolConfiguration(std::shared_ptr<const ProtocolConfiguration> configuration) {
  std::lock_guard lock(mutex_);
  configuration_ = std::move(configuration);
}

void FakeTunnelSystem::setTunnelNetworkSettings(std::shared_ptr<const TunnelNetworkSettings> settings,
                                                std::function<void(std::error_code)> completion) {
  std::error_code error;
  {
    std::lock_guard lock(mutex_);
    settings_.push_back(std::move(settings));
    // A held call records its settings now, but its completion waits in held_.
    if (hold_) {
      held_.push_back(std::move(completion));
      return;
    }
    error = settingsError_;
  }
  if (completion) completion(error);
}

void FakeTunnelSystem::setSettingsError(std::error_code error) {
  std::lock_guard lock(mutex_);
  settingsError_ = error;
}

void FakeTunnelSystem::holdSettings(bool hold) {
  std::lock_guard lock(mutex_);
  hold_ = hold;
}

bool FakeTunnelSystem::answerSettings() {
  std::function<void(std::error_code)> completion;
  std::error_code error;
  {
    std::lock_guard lock(mutex_);
    // False when no held call waits.
    if (held_.empty()) return false;
    completion = std::move(held_.front());
    held_.pop_front();
    // The error is the one set when answering, not when the settings call came in.
    error = settingsError_;
  }
  if (completion) completion(error);
  return true;
}

std::vector<std::shared_ptr<const TunnelNetworkSettings>> FakeTunnelSystem::settings() const {
  std::lock_guard lock(mutex_);
  return settings_;
}

void FakeTunnelSystem::cancelTunnelWithError(std::error_code error) {
  std::lock_guard lock(mutex_);
  cancellations_.push_back(error);
}

std::vector<std::error_code> FakeTunnelSystem::cancellations() const {
  std::lock_guard lock(mutex_);
  return cancellations_;
}

void FakeTunnelSystem::setReasserting(bool reasserting) {
  std::lock_guard lock(mutex_);
  reasserting_.push_back(reasserting);
}

std::vector<bool> FakeTunnelSystem::reassertingHistory() const {
  std::lock_guard lock(mutex_);
  return reasserting_;
}

}  // namespace kvr::platform
