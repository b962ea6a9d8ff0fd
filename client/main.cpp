// The client app's entry point: the host's engine calls kvr_app_main once
// with the app's end of the channels and the view to fill.
#include <QLayout>
#include <QPointer>
#include <algorithm>
#include <memory>

#include "client/client_controller.h"
#include "client/client_native.h"
#include "client/client_screen.h"
#include "client/client_store.h"
#include "platform/keychain/secure_store_channel.h"
#include "platform/toolkit/app_entry.h"

namespace kvr::client {
namespace {

// The service's API, with fetches that the app's cancellation ends.
ServiceAccess serviceAccess(https::Cancellation& exchanges) {
  ServiceAccess access;
  access.cancellation = &exchanges;
  return access;
}

// The running app: one channel client, one controller and the screen for the
// whole life of the library.
class KelvoraApp final : public toolkit::AppInstance {
 public:
  explicit KelvoraApp(const toolkit::AppStart& start) : messenger_(start.messenger) {
    const bool startupArgument =
        std::find(start.arguments.begin(), start.arguments.end(), "--startup") != start.arguments.end();
    Clock& clock = start.clock ? *start.clock : systemClock();
    auto native = std::make_shared<NativeVpn>(*start.messenger);
    auto controller = ClientController::create(
        native, SecureSettingsStore(std::make_shared<keychain::ChannelSecureStore>(*start.messenger)), clock,
        ServerCatalog(serviceAccess(exchanges_), ServerCatalog::kTimeouts, clock),
        AutomaticServerSelection(serviceAccess(exchanges_), AutomaticServerSelection::kTimeouts,
                                 &AutomaticServerSelection::securePick, clock));
    screen_ = new ClientScreen(std::move(controller), std::move(native), startupArgument, clock, start.view);
    start.view->layout()->addWidget(screen_);
    screen_->start();
  }

  // The screen ends the controller: no poll, handler or wait is left. The
  // library goes next: fetches still running and calls to the host still
  // unanswered end here, and the coroutines awaiting them finish (disposed)
  // inside this call.
  ~KelvoraApp() override {
    delete screen_;
    exchanges_.cancel();
    messenger_->endAwaitedReplies();
  }

 private:
  toolkit::BinaryMessenger* messenger_;  // valid until this app is deleted
  https::Cancellation exchanges_;  // before the controller, which holds its address
  QPointer<ClientScreen> screen_;
};

}  // namespace
}  // namespace kvr::client

KVR_APP_ENTRY(start) {
  if (!start || start->abiVersion != kvr::toolkit::kAppAbiVersion || !start->messenger || !start->view) {
    return nullptr;
  }
  return new kvr::client::KelvoraApp(*start);
}
