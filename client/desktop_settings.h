// How the screen reaches the desktop around it: the tray's actions and the
// state that decides which tray items the host enables, the login item, and
// the installer hand-over of a Windows host. The host channel client
// (NativeVpn) implements all three; the screen obtains the Windows one only
// on a Windows host.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <QByteArray>

#include <qcoro/qcorotask.h>

#include "client/windows_release.h"

namespace kvr::client {

// The tray action ids the client app acts on.
inline constexpr const char* kTrayActionIds[] = {"connect", "disconnect", "pass", "servers",
                                                 "account", "back",       "forward"};

// Runs one tray action by its id; answered to the host once it has finished.
using DesktopActionHandler = std::function<QCoro::Task<void>(std::string id)>;

class DesktopActions {
 public:
  virtual ~DesktopActions() = default;

  // Installs the handler for the host's tray actions; an empty one removes it.
  virtual void setDesktopActionHandler(DesktopActionHandler handler) = 0;

  // Tells the host which tray items may be enabled: "canConnect",
  // "canDisconnect" and "modalActive", then the further flags in their order.
  // A refusal by the host, or a host that does not know the call, is ignored.
  virtual QCoro::Task<void> updateDesktopState(bool canConnect, bool canDisconnect, bool modalActive,
                                               std::vector<std::pair<std::string, bool>> further) = 0;
};

class DesktopStartupSettings {
 public:
  virtual ~DesktopStartupSettings() = default;

  // True when this launch was a login-item launch.
  virtual QCoro::Task<bool> startupLaunch() = 0;
  // True when the login item is enabled.
  virtual QCoro::Task<bool> startupEnabled() = 0;
  // True when the login item is enabled and connects automatically.
  virtual QCoro::Task<bool> startupAutoConnect() = 0;
  // Turns the login item on or off; throws the coded error
  // "startup_unavailable" unless the host reports the value asked for.
  virtual QCoro::Task<void> setStartupEnabled(bool enabled) = 0;
  // Turns the automatic connection at login on or off; as setStartupEnabled.
  virtual QCoro::Task<void> setStartupAutoConnect(bool enabled) = 0;
};

class WindowsDesktopSettings {
 public:
  virtual ~WindowsDesktopSettings() = default;

  // Hands a verified installer to the host ("installWindowsUpdate"); throws
  // "invalid_update" without any call unless the release is newer and the
  // bytes verify.
  virtual QCoro::Task<void> installWindowsUpdate(WindowsRelease release, QByteArray installer) = 0;
};

}  // namespace kvr::client
