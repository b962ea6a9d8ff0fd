/*
 * Delivers the test's answers to a fake request's delegate. Each control method wraps one delegate
 * call in a lambda, and answer posts it with postLater, so it runs on a later turn and only if the
 * delegate still exists. askReplacement writes the delegate's choice into the shared lastAction.
 */
#include "platform/sysext/fake_system_extension.h"

#include "platform/nevpn/later.h"

namespace kvr::sysext {

namespace {

template <typename Call>
void answer(const std::shared_ptr<Request>& request, Call call) {
  // The posted lambda holds the request strongly, so an answer for an old request still reaches
  // it; only the delegate is weak.
  nevpn::postLater([request, call] {
    if (auto delegate = request->delegate.lock()) call(*delegate, *request);
  });
}

}  // namespace

void FakeExtensionManager::finish(const std::shared_ptr<Request>& request, RequestResult result) {
  answer(request, [result](RequestDelegate& delegate, const Request& r) { delegate.didFinishWithResult(r, result); });
}

void FakeExtensionManager::fail(const std::shared_ptr<Request>& request, SystemError error) {
  answer(request, [error](RequestDelegate& delegate, const Request& r) { delegate.didFailWithError(r, error); });
}

void FakeExtensionManager::needsApproval(const std::shared_ptr<Request>& request) {
  answer(request, [](RequestDelegate& delegate, const Request& r) { delegate.requestNeedsUserApproval(r); });
}

void FakeExtensionManager::askReplacement(const std::shared_ptr<Request>& request, ExtensionProperties existing,
                                          ExtensionProperties extension) {
  // Copying the shared pointer lets the posted answer write lastAction even if the fake manager is
  // destroyed first.
  auto action = lastAction;
  answer(request, [action, existing, extension](RequestDelegate& delegate, const Request& r) {
    *action = delegate.actionForReplacingExtension(r, existing, extension);
  });
}

}  // namespace kvr::sysext
