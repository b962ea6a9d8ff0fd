// Runs the Linux app-proxy system with no provider (every flow is declined
// and relayed into the tunnel) until it is killed: a stand-in for the
// service's own process, to be killed mid-session.
//   kvr_proxy_holder   prints "ready" once the interception is installed,
//                      "failed CODE" when it could not be
#include <unistd.h>

#include <cstdio>
#include <future>

#include "platform/proxy/linux_app_proxy.h"

int main() {
  using namespace kvr::platform::proxy;
  auto system = LinuxProxySystem::create(std::nullopt);
  TransparentProxyNetworkSettings settings;
  settings.tunnelRemoteAddress = "127.0.0.1";
  settings.includedNetworkRules.push_back({});
  std::promise<OptionalError> applied;
  system->setTunnelNetworkSettings(settings, [&](OptionalError error) { applied.set_value(error); });
  auto error = applied.get_future().get();
  if (error) {
    std::printf("failed %d\n", error->code);
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) ::pause();
}
