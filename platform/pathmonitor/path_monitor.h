// Network path monitoring: which physical interfaces the machine can use now.
//
// A PathMonitor reports the current path once it is started and then every
// change of it, on the serial queue it was started on. Interfaces of the
// prohibited types never appear in a path and never make it satisfied.
// LinuxPathMonitor (linux_path_monitor.h) follows rtnetlink; FakePathMonitor
// (fake_path_monitor.h) is the test double.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/dispatch/queue.h"

namespace kvr::platform {

enum class InterfaceType {
  other,          // tunnels (our own TUN devices among them), and anything unknown
  wifi,           // a wireless LAN device
  wiredEthernet,  // an Ethernet-like device that is neither wireless nor cellular
  cellular,       // a WWAN modem
  loopback,       // lo
};

// Text for diagnostics and test output: "other", "wifi", "wiredEthernet", ...
const char* toString(InterfaceType type);

struct NetworkInterface {
  std::string name;      // kernel name, e.g. "eth0"
  std::uint32_t index{};  // kernel interface index (never 0 for a real one)
  InterfaceType type{InterfaceType::other};

  bool operator==(const NetworkInterface&) const = default;
};

enum class PathStatus {
  unsatisfied,  // no interface can send IPv4 traffic
  satisfied,    // at least one interface has a usable IPv4 address and a route
};

struct NetworkPath {
  PathStatus status{PathStatus::unsatisfied};
  // The usable interfaces (up, with a usable IPv4 address and a route), in
  // order of preference; prohibited types left out.
  std::vector<NetworkInterface> availableInterfaces;
  // Types of the usable interfaces, i.e. those the path can send through.
  std::vector<InterfaceType> usedInterfaceTypes;

  // True when the path sends through an interface of this type.
  bool usesInterfaceType(InterfaceType type) const;
  bool operator==(const NetworkPath&) const = default;
};

class PathMonitor {
 public:
  using UpdateHandler = std::function<void(const NetworkPath&)>;

  virtual ~PathMonitor() = default;

  // Receives the current path right after start, then each change, on the
  // start queue. Set it before start(); it is taken when the monitor starts.
  UpdateHandler pathUpdateHandler;

  // Starts monitoring; updates are posted to queue. A second start, or a start
  // after cancel(), does nothing.
  virtual void start(std::shared_ptr<SerialQueue> queue) = 0;
  // Stops for good: no update is delivered after cancel() returns when it is
  // called on the start queue, and none runs that was posted after it returned.
  virtual void cancel() = 0;
  // The types this monitor leaves out of every path.
  virtual const std::vector<InterfaceType>& prohibitedInterfaceTypes() const = 0;
};

// Creates the system's monitor (LinuxPathMonitor) that leaves out the given types.
std::unique_ptr<PathMonitor> makePathMonitor(std::vector<InterfaceType> prohibitedInterfaceTypes);

}  // namespace kvr::platform
