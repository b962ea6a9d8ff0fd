// Internal: hands paths to a monitor's handler on its queue, and stops doing
// so for good once cancelled.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "platform/pathmonitor/path_monitor.h"

namespace kvr::platform::detail {

class PathDelivery : public std::enable_shared_from_this<PathDelivery> {
 public:
  PathDelivery(std::shared_ptr<SerialQueue> queue, PathMonitor::UpdateHandler handler);

  // Posts path to the queue; the handler sees it unless cancelled by then.
  void post(NetworkPath path);
  void cancel() { cancelled_.store(true, std::memory_order_release); }
  bool isCancelled() const { return cancelled_.load(std::memory_order_acquire); }

 private:
  std::shared_ptr<SerialQueue> queue_;
  PathMonitor::UpdateHandler handler_;
  std::atomic<bool> cancelled_{false};
};

// The path without interfaces of the prohibited types; unsatisfied when no
// used type is left.
NetworkPath withoutProhibited(NetworkPath path, const std::vector<InterfaceType>& prohibited);

}  // namespace kvr::platform::detail
