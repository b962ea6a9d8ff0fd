// The one main window: it hosts the client app, answers the channel
// "kelvora/vpn" (application-level methods itself, VPN methods through the
// dispatcher), owns the status-bar menu and runs the quit path's disconnect.
#pragma once

#include <QHash>
#include <QPointer>
#include <QString>
#include <QSystemTrayIcon>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>

#include "host/app/login_item.h"
#include "host/app/tray_model.h"
#include "host/dispatcher_api.h"
#include "platform/keychain/secure_store.h"
#include "platform/toolkit/engine_widget.h"
#include "platform/toolkit/method_channel.h"

class QAction;
class QMenu;

namespace kvr::host {

class AppDelegate;

// Where the window keeps the user's settings.
struct HostEnvironment {
  QString configHome;      // the user's configuration folder (autostart entry, user defaults)
  QString executablePath;  // this installation's executable
};

// What waking the window loads.
struct WakeOptions {
  QString libraryPath;                                // the client app; empty: libApp.so beside the executable
  std::shared_ptr<keychain::SecureStore> secureStore;  // served to the client app by the secure-store plugin
  bool useSystemTray = true;                          // show the status-bar icon when the desktop has a tray
  std::function<bool()> trayAvailable;                // whether the desktop has a tray; null: ask the desktop
};

class MainWindow : public QWidget {
  Q_OBJECT

 public:
  // The user-defaults key of the automatic connection.
  static constexpr const char* kAutoConnectKey = "kelvora.startupAutoConnect";

  // Creates the dispatcher for this window (the window is its dialogs' parent).
  using DispatcherFactory = std::function<std::unique_ptr<VpnDispatcher>(QWidget* window)>;

  MainWindow(const DispatcherFactory& makeVpn, HostEnvironment environment, QWidget* parent = nullptr);
  ~MainWindow() override;

  // Loads the client app, fits and centres the window (fitted again once shown and framed), registers the
  // secure-store plugin, opens the channel, tells delegate and builds the tray.
  void wake(const WakeOptions& options, AppDelegate* delegate);

  // The channel's call handler.
  void handleAppCall(toolkit::MethodCall call, toolkit::MethodResult result);
  // Picking a tray item.
  void menuAction(QAction* item);
  // The quit path: disconnects through the dispatcher; completion gets true
  // unless the disconnect answered a coded error. It runs on a later turn.
  void quit(std::function<void(bool)> completion);
  // The status-bar icon was used: a plain click opens the tray menu.
  void trayActivated(QSystemTrayIcon::ActivationReason reason);
  // Brings the window to the front and activates it.
  void bringToFront();
  // Shows the window at launch; a launch at login starts hidden in the tray
  // (shown anyway when the desktop has no tray).
  void showAtLaunch(bool loginItemLaunch);

  bool modalActive() const { return modalActive_; }
  bool quitting() const { return quitting_; }
  // The tray's items by id (present even without a system tray).
  const QHash<QString, QAction*>& actionItems() const { return actionItems_; }
  // The tray menu (for screenshots and tests).
  QMenu* trayMenu() const { return menu_; }
  // The engine that hosts the client app, or nullptr before waking.
  toolkit::EngineWidget* engine() const { return engine_; }
  // Why the client app did not load, or empty.
  QString loadError() const { return loadError_; }
  // The status-bar icon, or nullptr when the desktop has no tray.
  QSystemTrayIcon* statusItem() const { return statusItem_; }
  // The login item of this installation.
  const LoginItem& loginItem() const { return loginItem_; }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void buildTray(const WakeOptions& options);
  // Fits the content to the screen below the title bar, and centres the window.
  void fitToScreen();
  // Fits again, once, when the shown window's frame is first known.
  void refitOnceFramed();
  // The title bar's height: 0 until the desktop has framed the shown window.
  int titleBarHeight() const;
  void applyDesktopState(const toolkit::EncodableMap& state);
  void answerLoginItemCall(const std::string& method, const toolkit::EncodableValue& argument,
                           const toolkit::MethodResult& result);
  void answerUpdateCall(const std::string& method, const toolkit::EncodableValue& argument,
                        const toolkit::MethodResult& result);
  bool autoConnectDefault() const;
  bool storeAutoConnect(bool value);

  std::unique_ptr<VpnDispatcher> vpn_;
  HostEnvironment environment_;
  LoginItem loginItem_;
  toolkit::EngineWidget* engine_ = nullptr;
  std::unique_ptr<toolkit::MethodChannel> vpnChannel_;
  QSystemTrayIcon* statusItem_ = nullptr;
  QMenu* menu_ = nullptr;
  QHash<QString, QAction*> actionItems_;
  QPointer<AppDelegate> delegate_;
  QString loadError_;
  bool modalActive_ = false;
  bool quitting_ = false;
  QSize fittedSize_;
  bool framed_ = false;
};

}  // namespace kvr::host
