// The VPN dispatcher: answers the channel's VPN methods, chooses the engine
// for a connect (a pass option on: the pass engine, else the system engine),
// merges the two engines' states, stops both on disconnect, reports the
// capabilities, opens the downloads page, hands out the installed
// applications and the picker, and maps every engine failure to one of the
// channel's codes (with a catch-all), so every call is answered exactly once.
//
// Connects of the two engines never overlap: from the first engine check
// of a connect until that connect has been answered, a second connect is
// refused with "engine_busy" (the engines' own checks cannot see a connect
// that is still between its checks and its engine call).
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QUrl>

#include "host/dispatcher_api.h"
#include "host/vpn/apple_pass_vpn.h"
#include "host/vpn/kelvora_vpn.h"

namespace kvr::host {

// The downloads page on the service's web host.
QUrl downloadsUrl();

// Maps a failure of the pass engine (or of anything the dispatcher awaited) to the channel's code.
std::string errorCode(std::exception_ptr failure);

class AppleClientVpn final : public VpnDispatcher {
 public:
  // What the picker gave: cancelled, a bundle without an entry, or the entry.
  struct PickOutcome {
    bool cancelled = true;
    std::optional<toolkit::EncodableMap> entry;
  };
  struct Environment {
    std::shared_ptr<KelvoraVpn> system;
    std::shared_ptr<ApplePassVpn> pass;
    // The presence test of the network extension in the application bundle.
    std::function<bool()> isPassInstalled;
    // Opens a URL in the user's browser; the workspace's answer.
    std::function<bool(const QUrl&)> openUrl;
    // The installed applications, scanned off the main thread, answered on it.
    std::function<QCoro::Task<toolkit::EncodableList>()> installedApplications;
    // The application picker (a non-blocking dialog).
    std::function<QCoro::Task<PickOutcome>()> pickApplication;
  };

  explicit AppleClientVpn(Environment environment);
  ~AppleClientVpn() override;

  QCoro::Task<> handle(toolkit::MethodCall call, toolkit::MethodResult result) override;

  static constexpr std::size_t kMaxExcludedApplications = 128;

  // What every call's task holds across its waits (it may outlive the dispatcher).
  struct Shared {
    Environment env;
    bool connecting = false;  // a connect is between its first engine check and its answer
  };

 private:
  std::shared_ptr<Shared> shared_;
};

// The system engine's state map, asked through its own call handler; throws
// PassFailure(unavailable) for any other answer.
QCoro::Task<toolkit::EncodableMap> systemState(std::shared_ptr<KelvoraVpn> system);

}  // namespace kvr::host
