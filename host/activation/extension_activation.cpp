/*
 * Locates the network extension inside the application bundle and drives one system-extension
 * activation at a time to a single ActivationResult. activate stores a reply and the pending
 * request, arms a bound timer and submits the request. The manager's delegate callbacks and the
 * timer all end in finish, which answers only for the request still pending and then clears the
 * reply, the request and the timer. requestAwaitsUser pauses the bound while the user is asked and
 * re-arms it afterwards.
 */
#include "host/activation/extension_activation.h"

#include <system_error>


namespace kvr::host {

std::filesystem::path extensionBundlePath(const std::string& extensionIdentifier) {
  return std::filesystem::path("Contents/Library/SystemExtensions") / (extensionIdentifier + ".systemextension");
}

bool isPassInstalled(const std::filesystem::path& applicationBundle, const std::string& extensionIdentifier) {
  std::error_code error;
  // A link counts by what it leads to: a dangling one is nothing there.
  auto status = std::filesystem::status(applicationBundle / extensionBundlePath(extensionIdentifier), error);
  // Either a failed lookup or a status that does not exist yields false.
  return !error && std::filesystem::exists(status);
}

std::filesystem::path mainBundleLocation() {
  std::error_code error;
  // The executable's path comes from /proc/self/exe, and an empty path stands for failure; for
  // /opt/K.app/Contents/MacOS/k the three parent_path steps give /opt/K.app.
  auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return {};
  // <bundle>/Contents/MacOS/<executable>
  return executable.parent_path().parent_path().parent_path();
}

std::shared_ptr<ExtensionActivation> ExtensionActivation::create(std::shared_ptr<sysext::ExtensionManager> manager,
                                                                 Clock& clock) {
  // The constructor is private, so create builds each instance inside a shared_ptr, which
  // shared_from_this in activate and weak_from_this in startBound rely on.
  return std::shared_ptr<ExtensionActivation>(new ExtensionActivation(std::move(manager), clock));
}

ExtensionActivation::ExtensionActivation(std::shared_ptr<sysext::ExtensionManager> manager, Clock& clock)
    : manager_(std::move(manager)), clock_(clock) {}

QCoro::Task<ActivationResult> ExtensionActivation::activate(std::string identifier) {
  // A call while a reply is outstanding answers busy at once, leaving the pending request and its
  // timer untouched.
  if (reply_) co_return ActivationResult{ActivationResult::Outcome::busy, std::nullopt};
  // self keeps this object alive across the co_await below, even if every other owner lets go.
  auto self = shared_from_this();
  nevpn::Answer<ActivationResult> answer;
  reply_ = answer;
  auto request = manager_->activationRequest(identifier);
  pendingRequest_ = request;
  // The manager gets only a weak reference to this delegate, and all state is set before
  // submitRequest, so an answer arriving during submission already finds a matching
  // pendingRequest_.
  request->delegate = weak_from_this();
  startBound(request);
  manager_->submitRequest(request);
  co_return co_await answer;
}

void ExtensionActivation::startBound(const std::shared_ptr<sysext::Request>& request) {
  std::weak_ptr<ExtensionActivation> weak = weak_from_this();
  std::weak_ptr<sysext::Request> weakRequest = request;
  // Cancelling first leaves at most one timer armed when the bound restarts.
  bound_.cancel();
  // The callback holds only weak references, so a timer that outlives the activation or its
  // request does nothing; finish also ignores it unless its request is still the pending one.
  bound_ = clock_.after(kBound, [weak, weakRequest] {
    auto activation = weak.lock();
    auto request = weakRequest.lock();
    if (!activation || !request) return;
    activation->finish(*request, {ActivationResult::Outcome::failed,
                                  sysext::SystemError{sysext::kSystemExtensionErrorDomain, sysext::timedOut,
                                                      "the network service did not answer in time"}});
  });
}

void ExtensionActivation::requestAwaitsUser(const sysext::Request& request, bool waiting) {
  // A callback about any other request, including a late one after finish, changes nothing.
  if (!pendingRequest_ || pendingRequest_.get() != &request) return;
  if (waiting) {
    // If the user is asked after 4 s, the timer stops; when asking ends, a fresh 10 s bound starts
    // rather than the remaining 6 s.
    bound_.cancel();
  } else {
    startBound(pendingRequest_);
  }
}

sysext::ReplacementAction ExtensionActivation::actionForReplacingExtension(const sysext::Request&,
                                                                           const sysext::ExtensionProperties&,
                                                                           const sysext::ExtensionProperties&) {
  // Replace whatever the versions: the bundle's extension is the one to run.
  return sysext::ReplacementAction::replace;
}

void ExtensionActivation::requestNeedsUserApproval(const sysext::Request& request) {
  finish(request, {ActivationResult::Outcome::approval, std::nullopt});
}

void ExtensionActivation::didFinishWithResult(const sysext::Request& request, sysext::RequestResult result) {
  // Only completed counts as success; any other result is reported as approval.
  if (result == sysext::RequestResult::completed) {
    finish(request, {ActivationResult::Outcome::completed, std::nullopt});
  } else {
    finish(request, {ActivationResult::Outcome::approval, std::nullopt});
  }
}

void ExtensionActivation::didFailWithError(const sysext::Request& request, sysext::SystemError error) {
  finish(request, {ActivationResult::Outcome::failed, std::move(error)});
}

void ExtensionActivation::finish(const sysext::Request& request, ActivationResult result) {
  // Only the first answer for the pending request counts. std::exchange empties reply_ so activate
  // accepts new calls, and the request and timer are dropped before the reply is set.
  if (!pendingRequest_ || pendingRequest_.get() != &request) return;
  auto reply = std::exchange(reply_, std::nullopt);
  pendingRequest_.reset();
  bound_.cancel();
  reply->set(std::move(result));
}

}  // namespace kvr::host
