// Test double of PathMonitor: the test sets the path, the double delivers it.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "platform/pathmonitor/path_monitor.h"

namespace kvr::platform {

namespace detail {
class PathDelivery;
}

class FakePathMonitor final : public PathMonitor {
 public:
  explicit FakePathMonitor(std::vector<InterfaceType> prohibitedInterfaceTypes = {});
  ~FakePathMonitor() override;

  void start(std::shared_ptr<SerialQueue> queue) override;
  void cancel() override;
  const std::vector<InterfaceType>& prohibitedInterfaceTypes() const override { return prohibited_; }

  // Control surface (any thread).
  // Makes path the current one; while started and not cancelled, posts it to
  // the queue with the prohibited types left out. Every call posts, also a
  // repeat of the same path (as a system may report the same path twice).
  void setPath(NetworkPath path);
  // The path as last set (before filtering).
  NetworkPath currentPath() const;
  bool isStarted() const;
  bool isCancelled() const;
  // The queue given to start(), or null.
  std::shared_ptr<SerialQueue> queue() const;

 private:
  std::vector<InterfaceType> prohibited_;
  mutable std::mutex mutex_;
  NetworkPath path_;
  bool started_ = false;
  bool cancelled_ = false;
  std::shared_ptr<SerialQueue> queue_;
  std::shared_ptr<detail::PathDelivery> delivery_;
};

// Convenience for tests: a satisfied path over the given interfaces, all usable.
NetworkPath satisfiedPath(std::vector<NetworkInterface> interfaces);

}  // namespace kvr::platform
