// The client app's one screen: an app bar, a drawer with the page entries,
// the login-item switches and the update entries, a notice banner with the
// controller's message and a stack of the six pages. It keeps a browser-like
// history, runs the host's tray actions, tells the host after every change
// which tray items may be enabled, and runs the start-up sequence with the
// one-time automatic connection after a login-item launch.
//
// Every step after a wait checks that the screen is still shown (alive());
// the screen's destructor ends the controller.
#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/client_controller.h"
#include "client/client_native.h"
#include "client/client_catalog.h"
#include "client/desktop_settings.h"
#include "platform/clock/clock.h"

class QLabel;
class QPushButton;
class QCheckBox;
class QStackedWidget;
class QFrame;

namespace kvr::client {

class HomePage;
class ServersPage;
class AccountPage;
class PassPage;
class InfoPage;

// The widest the screen's content grows; a wider window centres it.
inline constexpr int kReadableWidth = 600;

// The page keys, in the order of the page stack.
inline constexpr std::array<const char*, 6> kPageKeys{"home", "servers", "pass", "account", "about", "help"};

class ClientScreen final : public QWidget {
 public:
  // Nothing runs before start().
  ClientScreen(std::shared_ptr<ClientController> controller, std::shared_ptr<NativeVpn> native,
               bool startupArgument, Clock& clock = systemClock(), QWidget* parent = nullptr);
  ~ClientScreen() override;

  // The start-up sequence: listen to the controller, ask for the update
  // state, install the tray handler, initialise the client.
  void start();

  // The Windows desktop settings, which only a Windows host offers (never
  // this build's host): with them the drawer shows the Windows update entry,
  // whose flow asks the service at access and runs its time-outs on the
  // screen's clock. Set before start().
  void setWindows(std::shared_ptr<WindowsDesktopSettings> windows, ServiceAccess access = {});

  // True while the screen is shown (not being torn down).
  static bool alive(const QPointer<ClientScreen>& screen) { return screen && !screen->tornDown_; }

  // State as the pages and the tests read it.
  ClientController& controller() const { return *controller_; }
  const std::shared_ptr<ClientController>& sharedController() const { return controller_; }
  const std::shared_ptr<NativeVpn>& native() const { return native_; }
  Clock& clock() const { return clock_; }
  const std::string& page() const { return page_; }
  bool navigated() const { return navigated_; }
  const std::vector<std::string>& backHistory() const { return backHistory_; }
  const std::vector<std::string>& forwardHistory() const { return forwardHistory_; }
  int modalDepth() const { return modalDepth_; }
  std::optional<bool> loginItemEnabled() const { return loginItemEnabled_; }
  std::optional<bool> loginAutoConnect() const { return loginAutoConnect_; }
  bool startupBusy() const { return startupBusy_; }
  bool updateAvailable() const { return updateAvailable_; }
  bool automaticUpdates() const { return automaticUpdates_; }
  const QString& desktopMessage() const { return desktopMessage_; }
  const std::shared_ptr<WindowsDesktopSettings>& windows() const { return windows_; }
  bool windowsUpdating() const { return windowsUpdating_; }
  const QString& hostVersion() const { return hostVersion_; }
  bool drawerOpen() const;
  QString snackText() const;  // empty when no snack bar shows

  // The page shown: "account" on a first start without an account until the
  // user navigates anywhere, else the chosen page.
  std::string effectivePage() const;
  QString stateText() const;
  QString serverLabel() const;

  void navigate(const std::string& key, bool record = true);
  void historyMove(bool back);
  void openDrawer();
  void closeDrawer();
  // Sends the eight desktop-state flags (not awaited; failures are swallowed).
  void updateDesktop();
  // Redraws everything from the controller and the screen's state.
  void rebuild();
  // Shows text at the bottom for four seconds.
  void showSnack(const QString& text);

  QCoro::Task<void> desktopAction(std::string action);
  QCoro::Task<void> initializeClient();
  QCoro::Task<void> loadStartup();
  QCoro::Task<void> changeStartup(bool value);
  QCoro::Task<void> changeStartupAutoConnect(bool value);
  QCoro::Task<void> loadAppleUpdate();
  QCoro::Task<void> checkAppleUpdate();
  QCoro::Task<void> setAppleAutomaticUpdates(bool value);
  QCoro::Task<void> openDownloads();
  // The Windows update entry's flow; returns at once without Windows settings.
  QCoro::Task<void> checkWindowsUpdate();
  // The account page's save: save, go home unrecorded, offer the reconnect.
  QCoro::Task<void> saveAccount(ClientSettings settings);
  // The reconnect prompt after a save while connected.
  QCoro::Task<void> saved(bool result);
  // Saves a server choice from the server page (nullopt: automatic).
  QCoro::Task<void> chooseServer(std::optional<std::string> hostname);

  // A counted dialog: raises modalDepth (and tells the host) while it is open.
  void modalOpened();
  void modalClosed();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  bool focusNextPrevChild(bool next) override;

 private:
  friend class WindowsUpdateSide;

  void buildUi();
  void placeDrawer();
  void ensurePages();

  std::shared_ptr<ClientController> controller_;
  std::shared_ptr<NativeVpn> native_;
  std::shared_ptr<WindowsDesktopSettings> windows_;
  ServiceAccess updateAccess_;
  bool startupArgument_;
  Clock& clock_;
  bool tornDown_ = false;
  int listener_ = 0;

  std::string page_ = "home";
  bool navigated_ = false;
  std::vector<std::string> backHistory_;
  std::vector<std::string> forwardHistory_;
  int modalDepth_ = 0;
  std::optional<bool> loginItemEnabled_;
  std::optional<bool> loginAutoConnect_;
  bool startupBusy_ = false;
  bool windowsUpdating_ = false;
  bool updateAvailable_ = false;
  bool automaticUpdates_ = false;
  QString desktopMessage_;
  QString hostVersion_ = QStringLiteral("확인 중");

  TimerHandle snackTimer_;

  // Widgets.
  QFrame* appBar_ = nullptr;
  QWidget* scrim_ = nullptr;
  QPushButton* menuButton_ = nullptr;
  QPushButton* titleButton_ = nullptr;
  QWidget* progress_ = nullptr;
  QFrame* banner_ = nullptr;
  QLabel* bannerText_ = nullptr;
  QStackedWidget* stack_ = nullptr;
  QLabel* snack_ = nullptr;
  QFrame* drawer_ = nullptr;
  std::vector<QPushButton*> drawerEntries_;  // home, servers, pass, account, help, about
  QWidget* startupBox_ = nullptr;
  QCheckBox* loginSwitch_ = nullptr;
  QCheckBox* autoConnectSwitch_ = nullptr;
  QPushButton* retryStartup_ = nullptr;
  QLabel* desktopMessageLabel_ = nullptr;
  QFrame* windowsLine_ = nullptr;
  QPushButton* windowsUpdateTile_ = nullptr;
  QPushButton* updateTile_ = nullptr;
  QCheckBox* automaticUpdatesSwitch_ = nullptr;
  HomePage* home_ = nullptr;
  ServersPage* servers_ = nullptr;
  AccountPage* account_ = nullptr;
  PassPage* pass_ = nullptr;
  InfoPage* about_ = nullptr;
  InfoPage* help_ = nullptr;
  QWidget* accountSlot_ = nullptr;
  QWidget* passSlot_ = nullptr;
};

}  // namespace kvr::client
