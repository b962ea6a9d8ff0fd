// The dispatcher of a build without the VPN engines: it answers "ping" and
// gives every other method the not-implemented answer.
#include "host/dispatcher_api.h"

namespace kvr::host {
namespace {

class UnavailableDispatcher final : public VpnDispatcher {
 public:
  QCoro::Task<> handle(toolkit::MethodCall call, toolkit::MethodResult result) override {
    if (call.method == "ping") {
      result.success(toolkit::EncodableMap{{"outcome", "unavailable"}});
    } else {
      result.notImplemented();
    }
    co_return;
  }
};

}  // namespace

std::unique_ptr<VpnDispatcher> makeAppleClientVpn(QWidget*) { return std::make_unique<UnavailableDispatcher>(); }

}  // namespace kvr::host
