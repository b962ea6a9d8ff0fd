// The test double of the system-extension manager: keeps every submitted
// request and lets the test answer any of them, also an old one, later.
#pragma once

#include <memory>
#include <vector>

#include "platform/sysext/system_extension.h"

namespace kvr::sysext {

class FakeExtensionManager final : public ExtensionManager {
 public:
  void submitRequest(std::shared_ptr<Request> request) override { submitted.push_back(std::move(request)); }

  // --- control surface: each answer reaches the request's delegate on a later turn ---
  std::vector<std::shared_ptr<Request>> submitted;
  void finish(const std::shared_ptr<Request>& request, RequestResult result);
  void fail(const std::shared_ptr<Request>& request, SystemError error);
  void needsApproval(const std::shared_ptr<Request>& request);
  // Asks the replacement question; the delegate's action is stored in lastAction.
  void askReplacement(const std::shared_ptr<Request>& request, ExtensionProperties existing,
                      ExtensionProperties extension);
  std::shared_ptr<ReplacementAction> lastAction = std::make_shared<ReplacementAction>(ReplacementAction::cancel);
};

}  // namespace kvr::sysext
