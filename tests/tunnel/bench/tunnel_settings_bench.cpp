// The tunnel's settings on the way to "connected", run on demand (root):
// milliseconds from setTunnelNetworkSettings to its completion for a fresh
// tunnel system (device, addresses, routes, rules, route enforcement; no
// DNS), each made 40 ms before its settings as a start makes it before IKE
// has negotiated. Runs in a network namespace of its own.
//
//   tunnel_settings_bench [rounds]
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "platform/ne/linux_tunnel.h"

namespace {

using namespace kvr::platform;
using Clock = std::chrono::steady_clock;

std::shared_ptr<TunnelNetworkSettings> settings() {
  auto settings = std::make_shared<TunnelNetworkSettings>();
  settings->tunnelRemoteAddress = "203.0.113.9";
  IPv4Settings v4;
  v4.addresses = {"10.77.0.2"};
  v4.subnetMasks = {"255.255.255.255"};
  v4.includedRoutes = {TunnelNetworkSettings::defaultIPv4Route(), {"10.77.0.53", "255.255.255.255"}};
  settings->ipv4Settings = v4;
  IPv6Settings v6;
  v6.addresses = {"fd00:6b76:7200::1"};
  v6.networkPrefixLengths = {128};
  v6.includedRoutes = {TunnelNetworkSettings::defaultIPv6Route()};
  settings->ipv6Settings = v6;
  settings->mtu = 1280;
  return settings;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "needs root and a network namespace of its own\n");
    return 1;
  }
  (void)!std::system("ip link set lo up");
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    LinuxTunnelOptions options;
    options.interfaceName = "kvrbench0";
    LinuxTunnelSystem system(nullptr, options, nullptr, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    std::promise<std::error_code> done;
    const auto begin = Clock::now();
    system.setTunnelNetworkSettings(settings(), [&](std::error_code error) { done.set_value(error); });
    const auto error = done.get_future().get();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
    if (error) {
      std::fprintf(stderr, "settings refused: %s\n", error.message().c_str());
      return 1;
    }
    times.push_back(ms);
  }
  std::sort(times.begin(), times.end());
  std::printf("settings applied: median %.2f ms, fastest %.2f ms, slowest %.2f ms (%d rounds)\n", times[times.size() / 2],
              times.front(), times.back(), rounds);
  return 0;
}
