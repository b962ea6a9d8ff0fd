// The transparent app-proxy provider of the per-application bypass: claims the
// outbound TCP and UDP flows of the excluded applications and relays them over
// the physical interface (DirectRelay); every other flow is declined and goes
// into the tunnel.
//
// The relay table, every relay and the path handler live on the work queue;
// the lock guards only the running flag and the current interface.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "extension/identity/application_identity.h"
#include "extension/proxy/direct_relay.h"
#include "platform/connection/connection.h"
#include "platform/dispatch/queue.h"
#include "platform/pathmonitor/path_monitor.h"
#include "platform/proxy/app_proxy.h"

namespace kvr {

// The codes of the errors the provider hands to the system.
enum class ProxyError {
  configuration = 0,  // the start finds the provider configuration unusable
  noInterface = 1,    // an excluded application's flow arrives without a usable interface
  capacity = 2,       // a relay is to be created while 512 relays exist
  endpoint = 3,       // reserved
  stopped = 4,        // a relay is to be created after the proxy stopped
};

// The system error for a ProxyError (domain, code = case number).
platform::proxy::Error makeProxyError(ProxyError error);

class BypassProxyProvider final : public platform::proxy::TransparentProxyProvider,
                                  public std::enable_shared_from_this<BypassProxyProvider> {
 public:
  static constexpr std::size_t kMaxRelays = 512;
  static constexpr std::size_t kMaxApplications = 128;

  struct Dependencies {
    std::shared_ptr<platform::SerialQueue> work;  // default: a thread queue with the provider's label
    std::unique_ptr<platform::PathMonitor> monitor;  // default: the system's, without other and loopback
    std::shared_ptr<platform::ConnectionFactory> connections;  // default: real sockets
  };

  // The provider in its initial state.
  static std::shared_ptr<BypassProxyProvider> create(std::shared_ptr<platform::proxy::ProxySystem> system,
                                                     Dependencies dependencies = {});
  ~BypassProxyProvider() override;

  void startProxy(const nlohmann::json& options, platform::proxy::Completion completion) override;
  bool handleNewFlow(std::shared_ptr<platform::proxy::AppProxyFlow> flow) override;
  void stopProxy(int reason, std::function<void()> completion) override;

  // The work queue's label: the reverse-domain prefix and ".bypass-proxy".
  static std::string workLabel();
  // For tests: the live relays (on the work queue only).
  std::size_t relayCount() const { return relays_.size(); }
  const std::vector<identity::ApplicationIdentity>& applications() const { return applications_; }

 private:
  BypassProxyProvider(std::shared_ptr<platform::proxy::ProxySystem> system, Dependencies dependencies);

  std::optional<std::vector<identity::ApplicationIdentity>> readConfiguration() const;
  void pathChanged(const platform::NetworkPath& path);
  void createRelay(std::shared_ptr<platform::proxy::AppProxyFlow> flow, platform::NetworkInterface interface);
  void closeAllRelays();

  const std::shared_ptr<platform::proxy::ProxySystem> system_;
  const std::shared_ptr<platform::SerialQueue> work_;
  const std::unique_ptr<platform::PathMonitor> monitor_;
  const std::shared_ptr<platform::ConnectionFactory> connections_;
  std::vector<identity::ApplicationIdentity> applications_;
  std::map<std::string, std::shared_ptr<DirectRelay>> relays_;  // on work_

  mutable std::mutex lock_;
  bool running_ = false;                                // under lock_
  std::optional<platform::NetworkInterface> interface_;  // under lock_
};

// Raises the soft limit of open files to the hard limit (512 relays of up to
// 32 connections each need more than the usual default).
void raiseOpenFileLimit();

}  // namespace kvr
