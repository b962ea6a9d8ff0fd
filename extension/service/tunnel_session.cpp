/*
 * Runs a saved profile as a packet tunnel. start builds a LinuxTunnelSystem and a
 * PacketTunnelProvider on it, reports connecting and asks the provider to start. The provider's
 * start answer, its cancellations and its reassert flags come back through callbacks that hold the
 * session only weakly, so they do nothing once the session is gone. stopping_ and ended_, kept
 * under mutex_, let a stop or a provider cancel report disconnecting at most once, and let only
 * the first end send disconnected. Every report is sent with the lock released, from a copy of
 * report_.
 */
#include "extension/service/tunnel_session.h"

#include <mutex>

#include "extension/service/provider_protocol.h"

namespace kvr::service {

namespace {

// The platform's disconnect reason for a provider's error: what the IKE
// negotiation and the gateway's address ended with keeps its own code (a
// refused password is "authentication failed"); anything else is the
// provider's failure. The provider's own error stays in the message.
int disconnectCode(std::error_code error) {
  using TunnelError = PacketTunnelProvider::TunnelError;
  // Errors of any other category become pluginFailed.
  if (error.category() != tunnelErrorCategory()) return nevpn::pluginFailed;
  switch (static_cast<TunnelError>(error.value())) {
    case TunnelError::configuration:
    case TunnelError::credentials: return nevpn::configurationFailed;
    case TunnelError::negotiation: return nevpn::negotiationFailed;
    case TunnelError::authentication: return nevpn::authenticationFailed;
    case TunnelError::certificate: return nevpn::serverCertificateInvalid;
    case TunnelError::unanswered: return nevpn::serverNotResponding;
    case TunnelError::resolution: return nevpn::serverAddressResolutionFailed;
    case TunnelError::unreachable: return nevpn::serverDead;
    case TunnelError::transport:
    case TunnelError::timeout:
    case TunnelError::cancelled:
    // These fall through to pluginFailed below; the final return also catches values outside the
    // enumeration.
    case TunnelError::mobikeUnavailable: break;
  }
  return nevpn::pluginFailed;
}

nevpn::VPNError disconnectReason(std::error_code error) {
  // The message is the category name, a space and the error's value, so the provider's exact error
  // stays readable beside the mapped code.
  return {nevpn::kVPNConnectionErrorDomain, disconnectCode(error),
          std::string(error.category().name()) + " " + std::to_string(error.value())};
}

class TunnelSession final : public SessionBackend, public std::enable_shared_from_this<TunnelSession> {
 public:
  TunnelSession(nevpn::Profile profile, TunnelSessionOptions options)
      : profile_(std::move(profile)), options_(std::move(options)) {}

  ~TunnelSession() override {
    // The provider is released before the system's removeAll runs, so it no longer holds the
    // system when that is done.
    provider_.reset();
    if (system_) system_->removeAll();
  }

  void start(nlohmann::json options, SessionReport report) override {
    auto protocol = providerProtocol(profile_);
    std::weak_ptr<TunnelSession> weak = weak_from_this();
    {
      std::lock_guard lock(mutex_);
      // report_ is set before the system and provider exist, so the connecting report and any
      // early callback find it.
      report_ = std::move(report);
    }
    system_ = std::make_shared<platform::LinuxTunnelSystem>(
        protocol, options_.tunnel,
        [weak](std::error_code error) {
          if (auto self = weak.lock()) self->cancelled(error);
        },
        [weak](bool reasserting) {
          if (auto self = weak.lock()) self->reasserting(reasserting);
        });
    // Without an environment function the provider gets a default-constructed Environment.
    provider_ = PacketTunnelProvider::create(system_, options_.environment ? options_.environment()
                                                                           : PacketTunnelProvider::Environment{});
    tell(nevpn::VPNStatus::connecting);
    platform::StartOptions startOptions;
    // Options that are not a JSON object, such as null or an array, are dropped and default
    // StartOptions are used.
    if (options.is_object()) startOptions = std::move(options);
    provider_->startTunnel(std::move(startOptions), [weak](std::optional<std::error_code> error) {
      if (auto self = weak.lock()) self->startAnswered(error);
    });
  }

  void stop() override {
    {
      std::lock_guard lock(mutex_);
      // A repeated stop, or a stop after a cancel or the end, does nothing.
      if (stopping_ || ended_) return;
      stopping_ = true;
    }
    tell(nevpn::VPNStatus::disconnecting);
    stopProvider();
  }

 private:
  void stopProvider() {
    std::weak_ptr<TunnelSession> weak = weak_from_this();
    // This answer carries no error; a cancel's reason is already kept in cancelReason_ for ended
    // to use.
    provider_->stopTunnel(0, [weak] {
      if (auto self = weak.lock()) self->ended(std::nullopt);
    });
  }

  void startAnswered(std::optional<std::error_code> error) {
    if (!error) {
      {
        std::lock_guard lock(mutex_);
        // A start answered after a stop began reports nothing and keeps status_ at connecting; the
        // stop's own answer ends the session.
        if (stopping_ || ended_) return;
        status_ = nevpn::VPNStatus::connected;
      }
      tell(nevpn::VPNStatus::connected);
      return;
    }
    // A failed start ends at once, with no disconnecting; if a stop is under way the error gives
    // no reason.
    ended(error);
  }

  // The provider ended an active tunnel: the system stops it.
  void cancelled(std::error_code error) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_ || ended_) return;
      stopping_ = true;
      cancelReason_ = error;
    }
    tell(nevpn::VPNStatus::disconnecting);
    stopProvider();
  }

  // Only a connected tunnel starts to reassert, and only a reasserting one
  // comes back: a flag cleared while the tunnel starts or ends says nothing.
  void reasserting(bool on) {
    SessionReport report;
    nevpn::VPNStatus next;
    {
      std::lock_guard lock(mutex_);
      if (stopping_ || ended_) return;
      // For example, on=true moves connected to reasserting, and on=false moves reasserting back
      // to connected; any other pairing is ignored.
      const auto expected = on ? nevpn::VPNStatus::connected : nevpn::VPNStatus::reasserting;
      if (status_ != expected) return;
      next = on ? nevpn::VPNStatus::reasserting : nevpn::VPNStatus::connected;
      status_ = next;
      report = report_;
    }
    if (report) report(next, std::nullopt);
  }

  void ended(std::optional<std::error_code> error) {
    SessionReport report;
    std::optional<nevpn::VPNError> reason;
    {
      std::lock_guard lock(mutex_);
      // Both the stop answer and a failed start can arrive; only the first is carried out.
      if (ended_) return;
      ended_ = true;
      // Moving report_ out leaves it empty, so a later tell or reasserting cannot report after
      // disconnected.
      report = std::move(report_);
      // A cancel's reason wins; an error while stopping as asked gives no reason.
      if (cancelReason_) {
        reason = disconnectReason(*cancelReason_);
      } else if (error && !stopping_) {
        reason = disconnectReason(*error);
      }
    }
    if (system_) system_->removeAll();
    if (report) report(nevpn::VPNStatus::disconnected, reason);
  }

  void tell(nevpn::VPNStatus status) {
    SessionReport report;
    {
      std::lock_guard lock(mutex_);
      // After the end nothing more is reported, matching the one final disconnected.
      if (ended_) return;
      report = report_;
    }
    if (report) report(status, std::nullopt);
  }

  const nevpn::Profile profile_;
  const TunnelSessionOptions options_;
  std::mutex mutex_;
  SessionReport report_;
  bool stopping_ = false;
  bool ended_ = false;
  // connecting until the start is answered; then connected or reasserting.
  nevpn::VPNStatus status_ = nevpn::VPNStatus::connecting;
  std::optional<std::error_code> cancelReason_;
  std::shared_ptr<platform::LinuxTunnelSystem> system_;
  std::shared_ptr<PacketTunnelProvider> provider_;
};

}  // namespace

SessionFactory tunnelSessionFactory(TunnelSessionOptions options) {
  return [options](const nevpn::Profile& profile, uid_t) -> std::unique_ptr<SessionBackend> {
    // Each call makes a new session with its own copy of the options.
    return std::make_unique<SharedSessionBackend<TunnelSession>>(std::make_shared<TunnelSession>(profile, options));
  };
}

}  // namespace kvr::service
