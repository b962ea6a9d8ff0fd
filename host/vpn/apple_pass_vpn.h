// The pass engine: the host's VPN engine for the pass options (China bypass
// and per-application bypass). It negotiates nothing itself: it writes,
// starts, watches and stops two profiles that the network extension serves,
// the packet tunnel "Kelvora Packet IKEv2" and, with excluded applications,
// the app proxy "Kelvora App Pass".
//
// Everything runs on the Qt main thread as QCoro coroutines; operations
// interleave only at their waits (preference loads and saves, the
// activation, the sleeps). Three flags (preparing, cancelling, cleaning) and
// the epoch counter keep interleaving sound: a stop raises the epoch, and a
// connect or load that waited and sees a moved epoch gives up with
// CancellationError. Failures are thrown as PassFailure, CancellationError
// or SystemFailure (pass_error.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "extension/identity/application_identity.h"
#include "host/activation/extension_activation.h"
#include "host/vpn/pass_error.h"
#include "platform/clock/clock.h"
#include "platform/nevpn/nevpn.h"
#include "platform/toolkit/encodable_value.h"

namespace kvr::host {

inline constexpr const char* kPacketProfileName = "Kelvora Packet IKEv2";
inline constexpr const char* kProxyProfileName = "Kelvora App Pass";

// The network extension's bundle identifier (the reverse-domain prefix and ".kelvoraClient.Network").
std::string extensionBundleIdentifier();

// What crosses to the extension: the two providers' configurations.
nlohmann::json packetProviderConfiguration(bool chinaBypass);
nlohmann::json proxyProviderConfiguration(const std::vector<std::string>& tokens);

class ApplePassVpn : public std::enable_shared_from_this<ApplePassVpn> {
 public:
  struct Environment {
    std::shared_ptr<nevpn::VPNPreferences> preferences;
    std::shared_ptr<ExtensionActivation> activation;
    Clock* clock = nullptr;  // nullptr: the system clock
    std::string extensionIdentifier;  // empty: extensionBundleIdentifier()
    // An application bundle's identity, derived anew from its signature
    // (default: ApplicationIdentity::fromApplicationURL).
    std::function<std::optional<identity::ApplicationIdentity>(const std::string& path)> deriveIdentity;
  };

  static constexpr Clock::Duration kDeadline{45'000};
  static constexpr Clock::Duration kStopLimit{15'000};
  static constexpr Clock::Duration kConnectPoll{50};
  static constexpr Clock::Duration kProfilePoll{100};

  static std::shared_ptr<ApplePassVpn> create(Environment environment);
  ~ApplePassVpn();

  // Writes and starts the profiles; returns once the packet tunnel's start
  // was requested (not when it is up). The password goes only into the
  // start options and is wiped here once they are handed over.
  QCoro::Task<void> connect(std::string server, std::string username, std::string password, bool chinaBypass,
                            std::vector<std::string> excludedApplications);
  // Ends a running connect, then stops, disables and saves both own profiles.
  QCoro::Task<void> stop();
  // {"state"} plus "server" and "error" where they apply.
  QCoro::Task<toolkit::EncodableMap> state();

  // For tests and the dispatcher: what runs now.
  bool preparing() const { return preparing_; }
  bool cancelling() const { return cancelling_; }
  bool cleaning() const { return cleaning_; }
  bool requested() const { return requested_; }
  std::int64_t epoch() const { return epoch_; }
  bool deadlineArmed() const { return deadline_.has_value() && deadline_->pending(); }

 private:
  explicit ApplePassVpn(Environment environment);

  QCoro::Task<void> load();
  QCoro::Task<nevpn::Profile> save(nevpn::Profile profile);
  QCoro::Task<void> cleanup(bool userRequested);
  QCoro::Task<void> deadlineCleanup();
  void armDeadline(std::int64_t epoch);
  void cancelDeadline();
  bool isFullyConnected() const;
  bool isOwn(const nevpn::Profile& profile, const char* name) const;
  nevpn::VPNStatus statusOf(const std::optional<nevpn::Profile>& profile) const;
  bool isStopped(const std::optional<nevpn::Profile>& profile) const;
  std::shared_ptr<nevpn::VPNConnection> connectionOf(const nevpn::Profile& profile) const;

  Environment env_;
  Clock& clock_;
  std::optional<nevpn::Profile> proxy_;
  std::optional<nevpn::Profile> packet_;
  std::int64_t epoch_ = 0;
  bool preparing_ = false;
  bool cancelling_ = false;
  bool cleaning_ = false;
  bool requested_ = false;
  std::optional<TimerHandle> deadline_;
};

}  // namespace kvr::host
