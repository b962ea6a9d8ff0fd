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
  // Closing the window hides it (or, without a tray, quits through the quit path).
  QApplication::setQuitOnLastWindowClosed(false);

  // The installed desktop entry (kelvora.desktop) names this program and its icon.
  QGuiApplication::setDesktopFileName(QStringLiteral("kelvora"));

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
  window.showAtLaunch(loginItemLaunch);
  delegate.applicationDidFinishLaunching(loginItemLaunch);

  QObject::connect(instance.get(), &SingleInstance::activated, &delegate, &AppDelegate::reopen);
  endEventLoopOnTerminate(delegate);
  installTerminationHandler([&delegate] { delegate.requestTerminate(); });
  return QApplication::exec();
}
