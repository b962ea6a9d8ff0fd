// The app-proxy backend: the bypass provider on the machine's intercepted
// local flows (LinuxProxySystem). Flows it declines are relayed by the
// system side into the tunnel; the interception exists only while a session
// runs.
#pragma once

#include <functional>

#include "extension/proxy/bypass_proxy_provider.h"
#include "extension/service/session.h"
#include "platform/proxy/interception.h"

namespace kvr::service {

struct AppProxySessionOptions {
  // The base of each session's interception: a session intercepts the flows
  // of its owner's sockets only (interceptOptionsFor).
  platform::proxy::InterceptOptions intercept;
  // The provider's dependencies for each session (tests replace parts).
  std::function<BypassProxyProvider::Dependencies()> dependencies;
};

SessionFactory appProxySessionFactory(AppProxySessionOptions options);

}  // namespace kvr::service
