/*
 * Test doubles for the app-proxy system: a test drives each fake flow as the application would,
 * and controls when and how the fake system completes a settings call. Both flow kinds share
 * FakeFlowState, whose mutex guards every field; most changes notify the condition variable so
 * that waitUntil wakes. A provider read takes the oldest queued inbound item, or parks its
 * completion in pendingRead_ when the queue is empty. An application push hands its item straight
 * to a parked completion, or queues it. Completions are always called after the lock is released.
 */
#include "platform/proxy/fake_app_proxy.h"

#include <utility>

namespace kvr::platform::proxy {

void FakeFlowState::setOpenError(OptionalError error) {
  std::lock_guard lock(mutex_);
  openError_ = std::move(error);
}
bool FakeFlowState::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}
bool FakeFlowState::readClosed() const {
  std::lock_guard lock(mutex_);
  return readClosed_;
}
bool FakeFlowState::writeClosed() const {
  std::lock_guard lock(mutex_);
  return writeClosed_;
}
OptionalError FakeFlowState::readCloseError() const {
  std::lock_guard lock(mutex_);
  return readCloseError_;
}
OptionalError FakeFlowState::writeCloseError() const {
  std::lock_guard lock(mutex_);
  return writeCloseError_;
}
bool FakeFlowState::waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const {
  // pred may use the locking accessors: it runs without the lock, and the
  // wait wakes on every change and at short intervals.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // pred is checked before the lock is taken. A change that lands between a false pred and the
  // wait is therefore only seen once the 5 ms wait runs out.
  for (;;) {
    if (pred()) return true;
    std::unique_lock lock(mutex_);
    // The deadline is checked only after pred has failed, so pred runs at least once, even with a
    // zero timeout.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    changed_.wait_for(lock, std::chrono::milliseconds(5));
  }
}
bool FakeFlowState::waitClosed(std::chrono::milliseconds timeout) const {
  return waitUntil([this] { return readClosed() && writeClosed(); }, timeout);
}

void FakeFlowState::openFlow(Completion completion) {
  OptionalError error;
  {
    std::lock_guard lock(mutex_);
    error = openError_;
    // A later open that has an error set resets opened_ to false.
    opened_ = !error;
  }
  changed_.notify_all();
  completion(error);
}

void FakeFlowState::markReadClosed(OptionalError error) {
  {
    std::lock_guard lock(mutex_);
    // Repeated closes keep the first error and send no second notification.
    if (readClosed_) return;
    readClosed_ = true;
    readCloseError_ = std::move(error);
  }
  changed_.notify_all();
}

bool FakeFlowState::markWriteClosedLocked(OptionalError error) {
  // A false result tells the caller the side was already closed, so it does not fail a parked read
  // a second time.
  if (writeClosed_) return false;
  writeClosed_ = true;
  writeCloseError_ = std::move(error);
  return true;
}

// --- TCP ---

FakeTCPFlow::FakeTCPFlow(FlowMetaData metaData, FlowEndpoint remote)
    : metaData_(std::move(metaData)), remote_(std::move(remote)) {}

void FakeTCPFlow::open(std::optional<FlowEndpoint>, Completion completion) { openFlow(std::move(completion)); }

void FakeTCPFlow::closeReadWithError(OptionalError error) { markReadClosed(std::move(error)); }

void FakeTCPFlow::closeWriteWithError(OptionalError error) {
  ReadCompletion pending;
  {
    std::lock_guard lock(mutex_);
    if (!markWriteClosedLocked(std::move(error))) return;
    // Taking the parked completion under the lock ensures it runs only once; the provider's
    // waiting read then fails with kFakeFlowClosed.
    pending = std::exchange(pendingRead_, nullptr);
  }
  changed_.notify_all();
  if (pending) pending(std::nullopt, kFakeFlowClosed);
}

void FakeTCPFlow::readData(ReadCompletion completion) {
  Inbound next;
  {
    std::lock_guard lock(mutex_);
    // Once the write side is closed, reads fail at once, even when inbound items are still queued.
    if (writeClosed_) {
      next.error = kFakeFlowClosed;
    } else if (inbound_.empty()) {
      pendingRead_ = std::move(completion);
      changed_.notify_all();
      return;
    } else {
      next = std::move(inbound_.front());
      inbound_.pop_front();
    }
  }
  changed_.notify_all();
  completion(std::move(next.data), std::move(next.error));
}

void FakeTCPFlow::writeData(Bytes data, Completion completion) {
  OptionalError error;
  {
    std::lock_guard lock(mutex_);
    // Closing the read side takes precedence over an injected write error. Bytes are appended to
    // received_ only when neither applies.
    if (readClosed_) {
      error = kFakeFlowClosed;
    } else if (writeError_) {
      error = writeError_;
    } else {
      received_.insert(received_.end(), data.begin(), data.end());
    }
  }
  changed_.notify_all();
  completion(error);
}

void FakeTCPFlow::pushInbound(Inbound in) {
  ReadCompletion pending;
  {
    std::lock_guard lock(mutex_);
    // A parked read takes the item directly and nothing is queued, so arrival order is kept.
    if (pendingRead_) {
      pending = std::exchange(pendingRead_, nullptr);
    } else {
      inbound_.push_back(std::move(in));
    }
  }
  changed_.notify_all();
  // in is still intact here, because it was moved from only in the queuing branch.
  if (pending) pending(std::move(in.data), std::move(in.error));
}

void FakeTCPFlow::appSend(Bytes data) { pushInbound({std::move(data), std::nullopt}); }
// End of stream is empty data with no error, which is distinct from appFailRead's missing data.
void FakeTCPFlow::appFinish() { pushInbound({Bytes{}, std::nullopt}); }
void FakeTCPFlow::appFailRead(Error error) { pushInbound({std::nullopt, std::move(error)}); }
void FakeTCPFlow::setWriteError(OptionalError error) {
  std::lock_guard lock(mutex_);
  writeError_ = std::move(error);
}
Bytes FakeTCPFlow::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}
std::size_t FakeTCPFlow::receivedSize() const {
  std::lock_guard lock(mutex_);
  return received_.size();
}
bool FakeTCPFlow::reading() const {
  std::lock_guard lock(mutex_);
  return static_cast<bool>(pendingRead_);
}

// --- UDP ---

FakeUDPFlow::FakeUDPFlow(FlowMetaData metaData) : metaData_(std::move(metaData)) {}

void FakeUDPFlow::open(std::optional<FlowEndpoint>, Completion completion) { openFlow(std::move(completion)); }

void FakeUDPFlow::closeReadWithError(OptionalError error) { markReadClosed(std::move(error)); }

void FakeUDPFlow::closeWriteWithError(OptionalError error) {
  ReadCompletion pending;
  {
    std::lock_guard lock(mutex_);
    if (!markWriteClosedLocked(std::move(error))) return;
    pending = std::exchange(pendingRead_, nullptr);
  }
  changed_.notify_all();
  if (pending) pending(std::nullopt, std::nullopt, kFakeFlowClosed);
}

void FakeUDPFlow::readDatagrams(ReadCompletion completion) {
  Batch next;
  {
    std::lock_guard lock(mutex_);
    if (writeClosed_) {
      next.error = kFakeFlowClosed;
    } else if (inbound_.empty()) {
      pendingRead_ = std::move(completion);
      changed_.notify_all();
      return;
    } else {
      next = std::move(inbound_.front());
      inbound_.pop_front();
    }
  }
  changed_.notify_all();
  completion(std::move(next.datagrams), std::move(next.endpoints), std::move(next.error));
}

void FakeUDPFlow::writeDatagrams(std::vector<Bytes> datagrams, std::vector<FlowEndpoint> sentBy, Completion completion) {
  OptionalError error;
  {
    std::lock_guard lock(mutex_);
    // Mismatched vector sizes fail like a closed flow and record nothing. For example, two
    // datagrams with one endpoint gives kFakeFlowClosed and leaves received_ unchanged.
    if (readClosed_ || datagrams.size() != sentBy.size()) {
      error = kFakeFlowClosed;
    } else {
      // Record i pairs datagrams[i] with sentBy[i].
      for (std::size_t i = 0; i < datagrams.size(); ++i) received_.push_back({std::move(datagrams[i]), sentBy[i]});
    }
  }
  changed_.notify_all();
  completion(error);
}

void FakeUDPFlow::pushBatch(Batch batch) {
  ReadCompletion pending;
  {
    std::lock_guard lock(mutex_);
    if (pendingRead_) {
      pending = std::exchange(pendingRead_, nullptr);
    } else {
      inbound_.push_back(std::move(batch));
    }
  }
  changed_.notify_all();
  if (pending) pending(std::move(batch.datagrams), std::move(batch.endpoints), std::move(batch.error));
}

// Splits the structs into the two parallel vectors that a read completion receives, keeping index
// order.
void FakeUDPFlow::appSend(std::vector<Datagram> batch) {
  std::vector<Bytes> data;
  std::vector<FlowEndpoint> endpoints;
  for (auto& d : batch) {
    data.push_back(std::move(d.data));
    endpoints.push_back(std::move(d.endpoint));
  }
  pushBatch({std::move(data), std::move(endpoints), std::nullopt});
}
// The parts are passed through unchecked, so missing vectors or unequal sizes reach the provider
// as given.
void FakeUDPFlow::appSendRaw(std::optional<std::vector<Bytes>> datagrams, std::optional<std::vector<FlowEndpoint>> endpoints,
                             OptionalError error) {
  pushBatch({std::move(datagrams), std::move(endpoints), std::move(error)});
}
// Empty vectors rather than nullopt mark the end, as opposed to appSendRaw's missing parts.
void FakeUDPFlow::appFinish() { pushBatch({std::vector<Bytes>{}, std::vector<FlowEndpoint>{}, std::nullopt}); }
std::vector<FakeUDPFlow::Datagram> FakeUDPFlow::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}
std::size_t FakeUDPFlow::receivedCount() const {
  std::lock_guard lock(mutex_);
  return received_.size();
}
bool FakeUDPFlow::reading() const {
  std::lock_guard lock(mutex_);
  return static_cast<bool>(pendingRead_);
}

// --- system ---

std::shared_ptr<const ProtocolConfiguration> FakeProxySystem::protocolConfiguration() const {
  std::lock_guard lock(mutex_);
  return configuration_;
}

void FakeProxySystem::setTunnelNetworkSettings(TransparentProxyNetworkSettings settings, Completion completion) {
  OptionalError error;
  {
    std::lock_guard lock(mutex_);
    // Each call is recorded before anything else, including one whose completion is held.
    applied_.push_back(std::move(settings));
    if (!autoComplete_) {
      // In manual mode the completion is not called here; completeSettings calls it later with the
      // error the test chooses.
      held_ = std::move(completion);
      return;
    }
    // The error is copied under the lock, and the completion runs after the lock is released, so
    // it may call back into this system.
    error = autoError_;
  }
  completion(error);
}

void FakeProxySystem::setProtocolConfiguration(std::shared_ptr<const ProtocolConfiguration> configuration) {
  std::lock_guard lock(mutex_);
  configuration_ = std::move(configuration);
}

void FakeProxySystem::setAutoCompleteSettings(bool automatic, OptionalError error) {
  std::lock_guard lock(mutex_);
  autoComplete_ = automatic;
  autoError_ = std::move(error);
}

bool FakeProxySystem::completeSettings(OptionalError error) {
  Completion held;
  {
    std::lock_guard lock(mutex_);
    // Clearing held_ makes the call one-shot: a second completeSettings with nothing newly held
    // returns false.
    held = std::exchange(held_, nullptr);
  }
  if (!held) return false;
  held(std::move(error));
  return true;
}

std::vector<TransparentProxyNetworkSettings> FakeProxySystem::appliedSettings() const {
  std::lock_guard lock(mutex_);
  return applied_;
}

}  // namespace kvr::platform::proxy
