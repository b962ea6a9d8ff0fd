// PathMonitor over rtnetlink: follows link, IPv4 address and IPv4 route
// events of the network namespace of the thread that calls start().
//
// An interface is usable when it is up and running, has an IPv4 address
// that is not host-scoped or tentative, and carries a unicast IPv4 route
// (in any table). The path lists the usable interfaces, those with the lowest
// default-route metric first, then by index; it is satisfied when one is left
// after the prohibited types are taken out. Interface types: TUN devices are
// other; a device with /sys/class/net/X/wireless (or phy80211) is Wi-Fi; a
// WWAN device (DEVTYPE=wwan, or a raw-IP link) is cellular; other Ethernet
// links are wired Ethernet; loopback is loopback; everything else is other.
// A path is reported again when it changes, and also when the first usable
// IPv4 address of one of its interfaces changes (an address removed or
// replaced while the interface stays usable); a repeat is not reported.
#pragma once

#include <cstddef>

#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/pathmonitor/path_monitor.h"

namespace kvr::platform {

namespace detail {
class PathDelivery;
}

class LinuxPathMonitor final : public PathMonitor {
 public:
  // sysfsNet: where interface types are looked up (tests give a folder of their own).
  explicit LinuxPathMonitor(std::vector<InterfaceType> prohibitedInterfaceTypes,
                            std::filesystem::path sysfsNet = "/sys/class/net");
  ~LinuxPathMonitor() override;
  LinuxPathMonitor(const LinuxPathMonitor&) = delete;
  LinuxPathMonitor& operator=(const LinuxPathMonitor&) = delete;

  void start(std::shared_ptr<SerialQueue> queue) override;
  // Also joins the monitoring thread; do not call it from that thread.
  void cancel() override;
  const std::vector<InterfaceType>& prohibitedInterfaceTypes() const override { return prohibited_; }

  // One reading of the current path of this thread's network namespace
  // (prohibited types already left out), or unsatisfied if it cannot be read.
  NetworkPath currentPath() const;

 private:
  void run(int eventSocket, int dumpSocket, int wakeFd, std::shared_ptr<detail::PathDelivery> delivery);

  std::vector<InterfaceType> prohibited_;
  std::filesystem::path sysfs_;
  std::mutex mutex_;
  bool started_ = false;
  bool cancelled_ = false;
  int wakeFd_ = -1;
  std::shared_ptr<detail::PathDelivery> delivery_;
  std::thread thread_;
};

// Reads size bytes of rtnetlink dump answers (links, addresses, routes) the
// way the monitor reads the kernel's, answers to the first message's sequence
// number; the number of entries found. For the fuzz target.
std::size_t readNetlinkAnswersForTesting(const void* data, std::size_t size);

}  // namespace kvr::platform
