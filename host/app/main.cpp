// Kelvora: the desktop application. One per user; a second launch shows the
// running window.
#include <QApplication>
#include <QStringList>

#include "host/app/app_delegate.h"
#include "host/app/feed_updater.h"
#include "host/app/login_item.h"
#include "host/app/main_window.h"
#include "host/app/single_instance.h"
#include "host/app/termination_signal.h"
#include "platform/keychain/secret_service_store.h"

int main(int argc, char** argv) {
  using namespace kvr::host;
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Kelvora"));
  QApplication::setOrganizationName(QStringLiteral("Kelvora"));
  // Closing the window hides it; the application keeps running.
  QApplication::setQuitOnLastWindowClosed(false);

  std::unique_ptr<SingleInstance> instance;
  switch (SingleInstance::claim(SingleInstance::defaultFolder(), instance)) {
    case SingleInstance::Claim::primary:
      break;
    case SingleInstance::Claim::forwarded:
      return 0;
    case SingleInstance::Claim::failed:
      return 1;
  }
  const bool loginItemLaunch = QApplication::arguments().mid(1).contains(QLatin1String(kLoginItemArgument));

  AppDelegate delegate([](AppDelegate& d) {
    return std::make_unique<MacUpdater>(
        mainInfoDictionary(), ownSignatureValid,
        [](const UpdaterSetup& setup) { return makeFeedUpdater(setup); },
        [weak = QPointer<AppDelegate>(&d)]() -> std::optional<QString> {
          return weak ? weak->updateCheckRefusal() : std::nullopt;
        });
  });
  MainWindow window(makeAppleClientVpn, HostEnvironment{userConfigHome(), QApplication::applicationFilePath()});
  WakeOptions options;
  options.secureStore = kvr::keychain::makeSecretServiceStore();
  window.wake(options, &delegate);
  window.show();
  delegate.applicationDidFinishLaunching(loginItemLaunch);

  QObject::connect(instance.get(), &SingleInstance::activated, &delegate, &AppDelegate::reopen);
  // exit(), not quit(): Qt 6's quit() first asks every window to close, and
  // the window's close only hides it, which cancels the quit.
  QObject::connect(&delegate, &AppDelegate::terminateApproved, &app, [] { QCoreApplication::exit(0); });
  installTerminationHandler([&delegate] { delegate.requestTerminate(); });
  return QApplication::exec();
}
