// System-extension requests: the host asks the system to activate (install
// or replace, and run) the network extension shipped in its bundle, and the
// system answers through the request's delegate on a later turn of the
// event loop.
//
// LinuxExtensionManager (linux_extension_manager.h) makes the installed
// KelvoraNetwork service answer on its socket; FakeExtensionManager
// (fake_system_extension.h) is the test double.
#pragma once

#include <memory>
#include <string>

#include "platform/nevpn/profile.h"

namespace kvr::sysext {

// The system's errors are reported as a domain and a code.
using SystemError = nevpn::VPNError;
inline constexpr const char* kSystemExtensionErrorDomain = "OSSystemExtensionErrorDomain";
enum SystemExtensionErrorCode : int {
  unknown = 1,
  extensionNotFound = 4,
  codeSignatureInvalid = 8,
  requestCanceled = 11,
  authorizationRequired = 13,
  timedOut = 100,  // the service did not answer within the activation's bound
};

enum class ReplacementAction { cancel = 0, replace = 1 };
enum class RequestResult { completed = 0, willCompleteAfterReboot = 1 };

// What the system knows of an extension's bundle.
struct ExtensionProperties {
  std::string bundleIdentifier;
  std::string bundleVersion;
  std::string bundleShortVersion;
};

class Request;

// The answers of the system about one request, each on a later turn.
class RequestDelegate {
 public:
  virtual ~RequestDelegate() = default;
  // An extension of the same identifier is installed: replace it or not.
  virtual ReplacementAction actionForReplacingExtension(const Request& request, const ExtensionProperties& existing,
                                                        const ExtensionProperties& extension) = 0;
  // The user must approve the activation first.
  virtual void requestNeedsUserApproval(const Request& request) = 0;
  // The system is asking the user (an authentication they may take their
  // time to type) while waiting is true; nothing is answered meanwhile.
  virtual void requestAwaitsUser(const Request& request, bool waiting) {
    (void)request;
    (void)waiting;
  }
  // The request has ended with result.
  virtual void didFinishWithResult(const Request& request, RequestResult result) = 0;
  // The request has failed with the system's error.
  virtual void didFailWithError(const Request& request, SystemError error) = 0;
};

// One activation request; its identity tells answers to different requests apart.
class Request {
 public:
  explicit Request(std::string identifier) : identifier_(std::move(identifier)) {}
  // The extension's bundle identifier.
  const std::string& identifier() const { return identifier_; }
  // The delegate, held weakly: answers to a delegate that is gone are dropped.
  std::weak_ptr<RequestDelegate> delegate;

 private:
  std::string identifier_;
};

class ExtensionManager {
 public:
  virtual ~ExtensionManager() = default;
  // A new activation request for the extension with this bundle identifier.
  virtual std::shared_ptr<Request> activationRequest(const std::string& identifier) {
    return std::make_shared<Request>(identifier);
  }
  // Submits request; the delegate hears the answers on later turns.
  virtual void submitRequest(std::shared_ptr<Request> request) = 0;
};

}  // namespace kvr::sysext
