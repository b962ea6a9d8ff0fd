/*
 * Implements the shared path-monitor helpers and the fake monitor. FakePathMonitor keeps its path
 * under a mutex. start wraps the handler and queue in a PathDelivery and posts the filtered path,
 * setPath posts each new one, and cancel marks the delivery. withoutProhibited filters each posted
 * path; currentPath returns the stored, unfiltered one.
 */
#include "platform/pathmonitor/path_monitor.h"

#include <algorithm>
#include <utility>

#include "platform/pathmonitor/fake_path_monitor.h"
#include "platform/pathmonitor/path_delivery.h"

namespace kvr::platform {

const char* toString(InterfaceType type) {
  switch (type) {
    case InterfaceType::other: return "other";
    case InterfaceType::wifi: return "wifi";
    case InterfaceType::wiredEthernet: return "wiredEthernet";
    case InterfaceType::cellular: return "cellular";
    case InterfaceType::loopback: return "loopback";
  }
  // Reached only for a value outside the listed enumerators.
  return "other";
}

bool NetworkPath::usesInterfaceType(InterfaceType type) const {
  return std::find(usedInterfaceTypes.begin(), usedInterfaceTypes.end(), type) != usedInterfaceTypes.end();
}

namespace detail {

PathDelivery::PathDelivery(std::shared_ptr<SerialQueue> queue, PathMonitor::UpdateHandler handler)
    : queue_(std::move(queue)), handler_(std::move(handler)) {}

// Cancellation is checked again inside the task, because cancel may come after posting but before
// the queue runs it; the task holds a shared_ptr that keeps the delivery alive.
void PathDelivery::post(NetworkPath path) {
  if (isCancelled()) return;
  queue_->async([self = shared_from_this(), path = std::move(path)] {
    if (!self->isCancelled() && self->handler_) self->handler_(path);
  });
}

NetworkPath withoutProhibited(NetworkPath path, const std::vector<InterfaceType>& prohibited) {
  auto banned = [&](InterfaceType t) { return std::find(prohibited.begin(), prohibited.end(), t) != prohibited.end(); };
  std::erase_if(path.availableInterfaces, [&](const NetworkInterface& i) { return banned(i.type); });
  std::erase_if(path.usedInterfaceTypes, banned);
  // Status is only lowered here: a path of one wifi interface with wifi prohibited ends up empty
  // and unsatisfied.
  if (path.usedInterfaceTypes.empty()) path.status = PathStatus::unsatisfied;
  return path;
}

}  // namespace detail

FakePathMonitor::FakePathMonitor(std::vector<InterfaceType> prohibitedInterfaceTypes)
    : prohibited_(std::move(prohibitedInterfaceTypes)) {}

FakePathMonitor::~FakePathMonitor() { cancel(); }

void FakePathMonitor::start(std::shared_ptr<SerialQueue> queue) {
  std::lock_guard lock(mutex_);
  // A null queue leaves the monitor unstarted, so a later start with a queue still works.
  if (started_ || cancelled_ || !queue) return;
  started_ = true;
  queue_ = queue;
  // The handler is copied now; changing pathUpdateHandler later has no effect.
  delivery_ = std::make_shared<detail::PathDelivery>(std::move(queue), pathUpdateHandler);
  delivery_->post(detail::withoutProhibited(path_, prohibited_));
}

void FakePathMonitor::cancel() {
  std::lock_guard lock(mutex_);
  cancelled_ = true;
  if (delivery_) delivery_->cancel();
}

void FakePathMonitor::setPath(NetworkPath path) {
  std::lock_guard lock(mutex_);
  path_ = std::move(path);
  if (delivery_) delivery_->post(detail::withoutProhibited(path_, prohibited_));
}

NetworkPath FakePathMonitor::currentPath() const {
  std::lock_guard lock(mutex_);
  return path_;
}

bool FakePathMonitor::isStarted() const {
  std::lock_guard lock(mutex_);
  return started_;
}

bool FakePathMonitor::isCancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

std::shared_ptr<SerialQueue> FakePathMonitor::queue() const {
  std::lock_guard lock(mutex_);
  return queue_;
}

NetworkPath satisfiedPath(std::vector<NetworkInterface> interfaces) {
  NetworkPath path;
  for (const auto& i : interfaces) {
    // Types keep first-seen order without duplicates: wifi, wiredEthernet, wifi gives [wifi,
    // wiredEthernet].
    if (!path.usesInterfaceType(i.type)) path.usedInterfaceTypes.push_back(i.type);
  }
  path.status = interfaces.empty() ? PathStatus::unsatisfied : PathStatus::satisfied;
  path.availableInterfaces = std::move(interfaces);
  return path;
}

}  // namespace kvr::platform
