// The host's tie to the network extension in its bundle: the presence test
// and the activation asked for before every pass connect.
//
// ExtensionActivation submits one activation request at a time to the
// system-extension manager and turns the delegate answers into one outcome.
// It always answers: when the system has not answered within the bound
// (10 s), the activation fails with a time-out error, and a later answer
// about that request is ignored.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "platform/clock/clock.h"
#include "platform/nevpn/later.h"
#include "platform/sysext/system_extension.h"

namespace kvr::host {

// The relative path of the extension's bundle inside the application's bundle.
std::filesystem::path extensionBundlePath(const std::string& extensionIdentifier);

// True when something exists at the extension's path inside applicationBundle
// (a link counts by what it leads to).
bool isPassInstalled(const std::filesystem::path& applicationBundle, const std::string& extensionIdentifier);

// The application bundle the running executable was started from
// (the executable lies in <bundle>/Contents/MacOS/).
std::filesystem::path mainBundleLocation();

// The outcome of one activation.
struct ActivationResult {
  enum class Outcome {
    completed,  // the extension is installed and runs
    busy,       // another activation is still pending
    approval,   // the user must approve it, or it completes only after a restart
    failed,     // the system's error (also the time-out) is in error
  };
  Outcome outcome = Outcome::completed;
  std::optional<sysext::SystemError> error;
};

class ExtensionActivation final : public sysext::RequestDelegate,
                                  public std::enable_shared_from_this<ExtensionActivation> {
 public:
  static constexpr std::chrono::milliseconds kBound{10'000};

  // An activation that submits to manager and bounds each wait on clock.
  static std::shared_ptr<ExtensionActivation> create(std::shared_ptr<sysext::ExtensionManager> manager,
                                                     Clock& clock = systemClock());

  // Activates the extension with this bundle identifier; busy while another activation is pending.
  QCoro::Task<ActivationResult> activate(std::string identifier);
  // True while an activation waits for its answer.
  bool isPending() const { return pendingRequest_ != nullptr; }

  // Delegate answers of the system.
  sysext::ReplacementAction actionForReplacingExtension(const sysext::Request& request,
                                                        const sysext::ExtensionProperties& existing,
                                                        const sysext::ExtensionProperties& extension) override;
  void requestNeedsUserApproval(const sysext::Request& request) override;
  // The bound does not run while the user is asked; it starts anew afterwards.
  void requestAwaitsUser(const sysext::Request& request, bool waiting) override;
  void didFinishWithResult(const sysext::Request& request, sysext::RequestResult result) override;
  void didFailWithError(const sysext::Request& request, sysext::SystemError error) override;

 private:
  ExtensionActivation(std::shared_ptr<sysext::ExtensionManager> manager, Clock& clock);
  void finish(const sysext::Request& request, ActivationResult result);
  void startBound(const std::shared_ptr<sysext::Request>& request);

  std::shared_ptr<sysext::ExtensionManager> manager_;
  Clock& clock_;
  TimerHandle bound_;
  std::optional<nevpn::Answer<ActivationResult>> reply_;
  std::shared_ptr<sysext::Request> pendingRequest_;
};

}  // namespace kvr::host
