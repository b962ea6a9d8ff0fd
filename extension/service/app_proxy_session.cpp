#include "extension/service/app_proxy_session.h"

#include <deque>
#include <mutex>
#include <optional>

#include "extension/service/provider_protocol.h"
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
    auto protocol = providerProtocol(profile_);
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
      queueLocked(nevpn::VPNStatus::disconnecting, std::nullopt);
    }
    deliver();
    std::weak_ptr<AppProxySession> weak = weak_from_this();
    provider_->stopProxy(0, [weak] {
      if (auto self = weak.lock()) self->ended(std::nullopt);
    });
  }

 private:
  // A start that succeeds once a stop began is not reported: that stop
  // ends the session.
  void startAnswered(platform::proxy::OptionalError error) {
    if (!error) {
      {
        std::lock_guard lock(mutex_);
        if (stopping_ || ended_) return;
        queueLocked(nevpn::VPNStatus::connected, std::nullopt);
      }
      deliver();
      return;
    }
    // The provider failed its start: nothing of it stays.
    std::weak_ptr<AppProxySession> weak = weak_from_this();
    provider_->stopProxy(0, [weak, error] {
      if (auto self = weak.lock()) self->ended(error);
    });
  }

  void ended(platform::proxy::OptionalError error) {
    {
      std::lock_guard lock(mutex_);
      if (ended_) return;
      ended_ = true;
    }
    if (system_) system_->stop();
    {
      std::lock_guard lock(mutex_);
      std::optional<nevpn::VPNError> reason;
      if (error && !stopping_) reason = disconnectReason(*error);
      queueLocked(nevpn::VPNStatus::disconnected, std::move(reason));
    }
    deliver();
  }

  void tell(nevpn::VPNStatus status) {
    {
      std::lock_guard lock(mutex_);
      if (ended_) return;
      queueLocked(status, std::nullopt);
    }
    deliver();
  }

  // Reports leave in the order they were decided (under the lock), whichever
  // thread decided them, and no lock is held while one is made: the thread
  // that finds nobody reporting makes every report waiting, its own last.
  void queueLocked(nevpn::VPNStatus status, std::optional<nevpn::VPNError> reason) {
    pending_.push_back({status, std::move(reason)});
  }

  void deliver() {
    std::unique_lock lock(mutex_);
    if (delivering_) return;
    delivering_ = true;
    while (!pending_.empty()) {
      auto [status, reason] = std::move(pending_.front());
      pending_.pop_front();
      // The last report lets go of the report function.
      SessionReport report = status == nevpn::VPNStatus::disconnected ? std::move(report_) : report_;
      lock.unlock();
      if (report) report(status, reason);
      lock.lock();
    }
    delivering_ = false;
  }

  const nevpn::Profile profile_;
  const AppProxySessionOptions options_;
  std::mutex mutex_;
  SessionReport report_;
  bool stopping_ = false;
  bool ended_ = false;
  std::deque<std::pair<nevpn::VPNStatus, std::optional<nevpn::VPNError>>> pending_;
  bool delivering_ = false;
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
