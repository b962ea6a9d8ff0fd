// The process's one dispatcher with its real neighbours: the network
// service's preferences, the extension's activation through the installed
// service, the Secret Service for the system engine's password item, the
// application list and picker, and the user's browser.
#include <QDesktopServices>
#include <QPointer>
#include <QWidget>

#include "host/activation/extension_activation.h"
#include "host/applications/application_list.h"
#include "host/applications/application_picker.h"
#include "host/vpn/apple_client_vpn.h"
#include "platform/nevpn/service_preferences.h"
#include "platform/secretitem/secret_service_password_items.h"
#include "platform/sysext/linux_extension_manager.h"

namespace kvr::host {

namespace {

// Tasks by value, awaited by name: no capturing coroutine lambdas.
QCoro::Task<toolkit::EncodableList> scanApplications() {
  auto scan = scanInstalledApplications();
  auto entries = co_await scan;
  co_return toList(entries);
}

QCoro::Task<AppleClientVpn::PickOutcome> pickFrom(QPointer<QWidget> parent) {
  auto pick = pickApplication(parent.data());
  auto picked = co_await pick;
  AppleClientVpn::PickOutcome outcome;
  switch (picked.kind) {
    case PickResult::Kind::cancelled:
      break;
    case PickResult::Kind::invalid:
      outcome.cancelled = false;
      break;
    case PickResult::Kind::picked:
      outcome.cancelled = false;
      if (picked.entry) outcome.entry = picked.entry->toMap();
      break;
  }
  co_return outcome;
}

}  // namespace

std::unique_ptr<VpnDispatcher> makeAppleClientVpn(QWidget* window) {
  const std::string identifier = extensionBundleIdentifier();
  const auto bundle = mainBundleLocation();
  auto preferences = nevpn::ServiceVPNPreferences::create();

  sysext::LinuxExtensionOptions extension;
  extension.program = bundle / extensionBundlePath(identifier) / "Contents" / "MacOS" / "KelvoraNetwork";
  // The service of this very version counts as activated; another one is replaced.
  extension.bundleVersion = KVR_EXTENSION_VERSION;
  ApplePassVpn::Environment pass;
  pass.preferences = preferences;
  pass.activation = ExtensionActivation::create(sysext::LinuxExtensionManager::create(extension));
  pass.extensionIdentifier = identifier;

  AppleClientVpn::Environment environment;
  environment.pass = ApplePassVpn::create(pass);
  environment.system = KelvoraVpn::create({preferences, secretitem::makeSecretServicePasswordItems(), nullptr});
  environment.isPassInstalled = [bundle, identifier] { return isPassInstalled(bundle, identifier); };
  environment.openUrl = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
  environment.installedApplications = [] { return scanApplications(); };
  QPointer<QWidget> parent(window);
  environment.pickApplication = [parent] { return pickFrom(parent); };
  return std::make_unique<AppleClientVpn>(std::move(environment));
}

}  // namespace kvr::host
