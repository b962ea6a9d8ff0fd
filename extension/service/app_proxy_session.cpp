#include "extension/service/app_proxy_session.h"

#include <mutex>

#include "platform/proxy/linux_app_proxy.h"

namespace kvr::service {

namespace {

nevpn::VPNError disconnectReason(const platform::proxy::Error& error) {
  return {nevpn::kVPNConnectionErrorDomain, nevpn::pluginFailed, error.domain + " " + std::to_string(error.code)};
}

class AppProxySession final : public std::enable_shared_from_this<AppProxySession> {
 public:
  AppProxySession(nevpn::Profile profile, AppProxySessionOptions options)
      : profile_(std::move(profile)), options_(std::move(options)) {}

  ~AppProxySession() {
    provider_.reset();
    if (system_) system_->stop();
  }

  void start(nlohmann::json options, SessionReport report) {
    platform::proxy::ProtocolConfiguration protocol;
    if (const auto* tunnel = profile_.tunnelProvider()) {
      if (tunnel->providerConfiguration.is_object()) protocol.providerConfiguration = tunnel->providerConfiguration;
    } else {
      protocol.isTunnelProviderProtocol = false;
    }
    {
      std::lock_guard lock(mutex_);
      report_ = std::move(report);
    }
    system_ = platform::proxy::LinuxProxySystem::create(protocol, options_.intercept);
    provider_ = BypassProxyProvider::create(system_, options_.dependencies ? options_.dependencies()
                                                                           : BypassProxyProvider::Dependencies{});
    system_->setProvider(provider_);
    tell(nevpn::VPNStatus::connecting);
    std::weak_ptr<AppProxySession> weak = weak_from_this();
    provider_->startProxy(options.is_object() ? options : nlohmann::json::object(),
                          [weak](platform::proxy::OptionalError error) {
                            if (auto self = weak.lock()) self->startAnswered(error);
                          });
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      if (stopping_ || ended_) return;
      stopping_ = true;
    }
    tell(nevpn::VPNStatus::disconnecting);
    std::weak_ptr<AppProxySession> weak = weak_from_this();
    provider_->stopProxy(0, [weak] {
      if (auto self = weak.lock()) self->ended(std::nullopt);
    });
  }

 private:
  void startAnswered(platform::proxy::OptionalError error) {
    if (!error) return tell(nevpn::VPNStatus::connected);
    // The provider failed its start: nothing of it stays.
    std::weak_ptr<AppProxySession> weak = weak_from_this();
    provider_->stopProxy(0, [weak, error] {
      if (auto self = weak.lock()) self->ended(error);
    });
  }

  void ended(platform::proxy::OptionalError error) {
    SessionReport report;
    std::optional<nevpn::VPNError> reason;
    {
      std::lock_guard lock(mutex_);
      if (ended_) return;
      ended_ = true;
      report = std::move(report_);
      if (error && !stopping_) reason = disconnectReason(*error);
    }
    if (system_) system_->stop();
    if (report) report(nevpn::VPNStatus::disconnected, reason);
  }

  void tell(nevpn::VPNStatus status) {
    SessionReport report;
    {
      std::lock_guard lock(mutex_);
      if (ended_) return;
      report = report_;
    }
    if (report) report(status, std::nullopt);
  }

  const nevpn::Profile profile_;
  const AppProxySessionOptions options_;
  std::mutex mutex_;
  SessionReport report_;
  bool stopping_ = false;
  bool ended_ = false;
  std::shared_ptr<platform::proxy::LinuxProxySystem> system_;
  std::shared_ptr<BypassProxyProvider> provider_;
};

}  // namespace

SessionFactory appProxySessionFactory(AppProxySessionOptions options) {
  return [options](const nevpn::Profile& profile, uid_t uid) -> std::unique_ptr<SessionBackend> {
    // A session changes the way of its owner's flows only; other users'
    // sessions run beside it.
    AppProxySessionOptions own = options;
    own.intercept = platform::proxy::interceptOptionsFor(uid, options.intercept);
    return std::make_unique<SharedSessionBackend<AppProxySession>>(std::make_shared<AppProxySession>(profile, own));
  };
}

}  // namespace kvr::service
