// The client app's entry point: the host's engine calls kvr_app_main once
// with the app's end of the channels and the view to fill.
#include <QLabel>
#include <QLayout>
#include <QPointer>
#include <memory>

#include "client/client_controller.h"
#include "client/client_native.h"
#include "client/client_store.h"
#include "platform/keychain/secure_store_channel.h"
#include "platform/toolkit/app_entry.h"

namespace kvr::client {
namespace {

// Runs a controller operation nobody waits for; nothing escapes it.
QCoro::Task<void> runInitialize(std::shared_ptr<ClientController> controller) {
  try {
    QCoro::Task<void> initialize = controller->initialize();
    co_await initialize;
  } catch (...) {
  }
}

// The running app: one channel client and one controller for the whole life
// of the library. Until the screens exist the view shows the tunnel state.
class KelvoraApp final : public toolkit::AppInstance {
 public:
  explicit KelvoraApp(const toolkit::AppStart& start)
      : native_(std::make_shared<NativeVpn>(*start.messenger)),
        controller_(ClientController::create(
            native_, SecureSettingsStore(std::make_shared<keychain::ChannelSecureStore>(*start.messenger)))) {
    status_ = new QLabel(start.view);
    status_->setObjectName(QStringLiteral("clientStatus"));
    status_->setTextFormat(Qt::PlainText);
    status_->setAlignment(Qt::AlignCenter);
    status_->setWordWrap(true);
    start.view->layout()->addWidget(status_);
    listener_ = controller_->addListener([this] { show(); });
    show();
    runInitialize(controller_);
  }

  ~KelvoraApp() override {
    controller_->removeListener(listener_);
    controller_->dispose();
  }

 private:
  void show() {
    if (!status_) return;
    QString text = controller_->initializing() ? QStringLiteral("확인 중")
                                               : QString::fromStdString(controller_->state().state);
    if (const auto& message = controller_->message()) text += QStringLiteral("\n") + QString::fromStdString(*message);
    status_->setText(text);
  }

  std::shared_ptr<NativeVpn> native_;
  std::shared_ptr<ClientController> controller_;
  QPointer<QLabel> status_;
  int listener_ = 0;
};

}  // namespace
}  // namespace kvr::client

KVR_APP_ENTRY(start) {
  if (!start || start->abiVersion != kvr::toolkit::kAppAbiVersion || !start->messenger || !start->view) {
    return nullptr;
  }
  return new kvr::client::KelvoraApp(*start);
}
