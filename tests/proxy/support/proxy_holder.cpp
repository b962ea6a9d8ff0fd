// Runs the Linux app-proxy system with no provider (every flow is declined
// and relayed into the tunnel) until it is killed: a stand-in for the
// service's own process, to be killed mid-session.
//   kvr_proxy_holder [ALIVE_MS]  prints "ready" once the interception is
//       installed ("failed CODE" when it could not be); its sign of life
//       lasts ALIVE_MS (renewed every third of it)
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <future>

#include "platform/proxy/linux_app_proxy.h"

int main(int argc, char** argv) {
  using namespace kvr::platform::proxy;
  InterceptOptions options;
  if (argc > 1) {
    options.aliveFor = std::chrono::milliseconds(std::atol(argv[1]));
    options.aliveEvery = options.aliveFor / 3;
  }
  auto system = LinuxProxySystem::create(nullptr, options);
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
