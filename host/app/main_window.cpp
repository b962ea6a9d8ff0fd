/*
 * Hosts the client app in an engine widget and serves its "kelvora/vpn" channel: each call reaches
 * handleAppCall, which answers desktop-state, updater and login-item methods itself and passes
 * every other method to the dispatcher through guardedHandle. The desktop state the client sends
 * sets modalActive_ and the tray items' enabled states, and those flags in turn gate tray picks,
 * window closing and update checks. The engine, channel and tray exist only after wake, so it must
 * run before the window is used. quit sets quitting_, disables every tray item and sends a
 * disconnect through the same dispatcher, reporting the outcome on a later event-loop turn.
 */
#include "host/app/main_window.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QLabel>
#include <QMenu>
#include <QScreen>
#include <QSettings>
#include <QShortcut>
#include <QSystemTrayIcon>
#include <QVBoxLayout>
#include <QWindow>
#include <array>
#include <string_view>

#include "host/app/app_delegate.h"
#include "host/app/window_geometry.h"
#include "host/install/app_icon.h"
#include "platform/keychain/secure_store_channel.h"

namespace kvr::host {
namespace {

using toolkit::EncodableMap;
using toolkit::EncodableValue;
using toolkit::MethodCall;
using toolkit::MethodResult;

// Apart from "engine_busy" and "pass_engine_unavailable", these two codes are the only errors the
// window answers with itself.
constexpr const char* kChannelName = "kelvora/vpn";
constexpr const char* kInvalidConfiguration = "invalid_configuration";
constexpr const char* kStartupUnavailable = "startup_unavailable";

// The methods the window answers itself, in the order they are matched.
constexpr std::array<std::string_view, 9> kApplicationMethods{
    "appleUpdateState", "checkAppleUpdate",   "setAppleAutomaticUpdates", "desktopState",         "startupLaunch",
    "startupEnabled",   "startupAutoConnect", "setStartupEnabled",        "setStartupAutoConnect",
};

// A linear scan over the nine names; any method not listed here goes to the dispatcher.
bool isApplicationMethod(const std::string& method) {
  for (std::string_view name : kApplicationMethods) {
    if (method == name) return true;
  }
  return false;
}

// Runs one dispatcher call; a failure that escapes the dispatcher still
// answers the call (later answers are ignored).
QCoro::Task<> guardedHandle(VpnDispatcher* vpn, MethodCall call, MethodResult result) {
  // Both the call to handle and the await sit inside the try, so a throw from either one reaches
  // the same catch.
  try {
    QCoro::Task<> task = vpn->handle(std::move(call), result);
    co_await task;
  } catch (...) {
    result.error("pass_engine_unavailable");
  }
}

// A map from strings to booleans, or none.
std::optional<EncodableMap> desktopStateArgument(const EncodableValue& argument) {
  // Anything but a map is rejected, and so is the whole map when any entry is not string-to-bool
  // (e.g. {"modalActive": true, "x": 1}); an empty map is accepted and every flag then reads
  // false.
  const EncodableMap* map = argument.ifMap();
  if (!map) return std::nullopt;
  for (const auto& entry : *map) {
    if (!entry.key.ifString() || !entry.value.ifBool()) return std::nullopt;
  }
  return *map;
}

// The user defaults: QSettings' own file for the application, in configHome.
std::unique_ptr<QSettings> userDefaults(const QString& configHome) {
  // A new QSettings on each call; for configHome "/home/u/.config" the file is
  // "/home/u/.config/Kelvora/Kelvora.conf".
  return std::make_unique<QSettings>(configHome + QStringLiteral("/Kelvora/Kelvora.conf"), QSettings::IniFormat);
}

// A missing key, a non-boolean value and false all give false.
bool flag(const EncodableMap& map, const char* key) {
  const EncodableValue* value = map.find(key);
  return value && value->ifBool() && *value->ifBool();
}

}  // namespace

// Members initialise in declaration order, so environment_ has been moved into before loginItem_
// reads its two fields.
MainWindow::MainWindow(const DispatcherFactory& makeVpn, HostEnvironment environment, QWidget* parent)
    : QWidget(parent),
      vpn_(makeVpn(this)),
      environment_(std::move(environment)),
      loginItem_(environment_.configHome, environment_.executablePath) {
  setWindowTitle(QStringLiteral("Kelvora"));
  setWindowIcon(applicationIcon());
}

MainWindow::~MainWindow() {
  // The channel goes before the engine whose messenger it uses.
  vpnChannel_.reset();
}

void MainWindow::wake(const WakeOptions& options, AppDelegate* delegate) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  engine_ = new toolkit::EngineWidget(this);
  layout->addWidget(engine_);
  const QString library = options.libraryPath.isEmpty() ? toolkit::EngineWidget::defaultLibraryPath()
                                                        : options.libraryPath;
  // On failure the engine widget stays in the layout and the label is added below it; the channel,
  // store plugin and tray are still set up.
  if (engine_->load(library) != toolkit::EngineWidget::LoadError::None) {
    // Falls back to "entry" so that loadError_ is non-empty whenever the load failed.
    loadError_ = engine_->errorString().isEmpty() ? QStringLiteral("entry") : engine_->errorString();
    auto* label = new QLabel(QStringLiteral("Kelvora 화면을 불러오지 못했습니다. 앱을 다시 설치해 주세요."), this);
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    layout->addWidget(label);
  }

  // The minimum is set first so that the fit below cannot shrink the window under it.
  setMinimumSize(static_cast<int>(kMinimumWidth), static_cast<int>(kMinimumHeight));
  // The frame is not known before the window is shown: fitted now without
  // it, and once more when the desktop has framed the window.
  fitToScreen();

  if (options.secureStore) keychain::registerSecureStorePlugin(engine_->pluginRegistry(), options.secureStore);

  vpnChannel_ = std::make_unique<toolkit::MethodChannel>(engine_->messenger(), kChannelName);
  // The QPointer lets a call arriving after the window is destroyed be dropped.
  vpnChannel_->setMethodCallHandler([window = QPointer<MainWindow>(this)](MethodCall call, MethodResult result) {
    if (!window) return;  // dropped unanswered: "not implemented"
    window->handleAppCall(std::move(call), std::move(result));
  });

  delegate_ = delegate;
  if (delegate) {
    // Without a delegate there is nothing to ask for termination, so no quit shortcut is made.
    delegate->setClientWindow(this);
    auto* quitShortcut = new QShortcut(QKeySequence::Quit, this);
    connect(quitShortcut, &QShortcut::activated, delegate, &AppDelegate::requestTerminate);
  }
  buildTray(options);
}

int MainWindow::titleBarHeight() const {
  // The frame's height minus the content's: what the desktop adds above and below.
  const QWindow* handle = windowHandle();
  // Returning 0 while hidden or without a native handle is what refitOnceFramed treats as "not
  // framed yet".
  if (!handle || !isVisible()) return 0;
  const QMargins frame = handle->frameMargins();
  return frame.top() + frame.bottom();
}

void MainWindow::fitToScreen() {
  QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
  std::optional<QRect> available;
  // With no screen, fittedContentSize gets no area and the window is resized but not moved.
  if (screen) available = screen->availableGeometry();
  const QSizeF size = fittedContentSize(available, titleBarHeight());
  fittedSize_ = QSize(qRound(size.width()), qRound(size.height()));
  resize(fittedSize_);
  // rect() starts at the origin, so this centres the window: for an available area of 1920x1080 at
  // 0,0 (centre 959,539) and a 1200x800 window (centre 599,399), the top-left goes to 360,140.
  if (available) move(available->center() - rect().center());
}

void MainWindow::refitOnceFramed() {
  if (framed_ || !isVisible() || titleBarHeight() <= 0) return;
  // Set before refitting, so the resizeEvent that fitToScreen causes returns early here instead of
  // fitting again.
  framed_ = true;
  // A size that someone changed since the first fit is theirs.
  if (size() == fittedSize_) fitToScreen();
}

// The frame can first become known on show, move or resize, so all three events check it.
void MainWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  refitOnceFramed();
}

void MainWindow::moveEvent(QMoveEvent* event) {
  QWidget::moveEvent(event);
  refitOnceFramed();
}

void MainWindow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  refitOnceFramed();
}

void MainWindow::buildTray(const WakeOptions& options) {
  menu_ = new QMenu(this);
  // The actions are made even when no tray icon is shown, so actionItems_ always holds every item
  // and applyDesktopState and quit can update them.
  for (const TrayItem& row : kTrayItems) {
    auto* item = new QAction(QString::fromUtf8(row.title), menu_);
    item->setData(QString::fromUtf8(row.id));
    item->setEnabled(row.enabledAtStart);
    connect(item, &QAction::triggered, this, [this, item] { menuAction(item); });
    actionItems_.insert(QString::fromUtf8(row.id), item);
    menu_->addAction(item);
  }
  // Without a tray on this desktop the window stays the way in.
  const bool trayAvailable = options.trayAvailable ? options.trayAvailable() : QSystemTrayIcon::isSystemTrayAvailable();
  // The icon needs both the option and a tray; without it statusItem_ stays null, which closeEvent
  // and showAtLaunch test.
  if (options.useSystemTray && trayAvailable) {
    statusItem_ = new QSystemTrayIcon(applicationIcon(), this);
    statusItem_->setToolTip(QStringLiteral("Kelvora VPN"));
    statusItem_->setContextMenu(menu_);
    connect(statusItem_, &QSystemTrayIcon::activated, this, &MainWindow::trayActivated);
    statusItem_->show();
  }
}

void MainWindow::trayActivated(QSystemTrayIcon::ActivationReason reason) {
  // A plain click opens the same menu, where the context click opens it.
  if (reason != QSystemTrayIcon::Trigger || !menu_) return;
  menu_->popup(QCursor::pos());
  menu_->activateWindow();
}

void MainWindow::menuAction(QAction* item) {
  std::optional<std::string> id;
  // The id is taken only when the action's data holds a string; otherwise trayOutcome gets no id.
  if (item && item->data().typeId() == QMetaType::QString) id = item->data().toString().toStdString();
  switch (trayOutcome(id, item && item->isEnabled(), quitting_, modalActive_)) {
    case TrayOutcome::nothing:
      return;
    case TrayOutcome::showWindow:
      bringToFront();
      return;
    case TrayOutcome::terminate:
      if (delegate_) delegate_->requestTerminate();
      return;
    case TrayOutcome::sendAction:
      bringToFront();
      // The item's id is the argument of the client's "trayAction" call.
      if (vpnChannel_) vpnChannel_->invokeMethod("trayAction", EncodableValue(*id));
      return;
  }
}

void MainWindow::bringToFront() {
  show();
  // Clears only the minimised bit and keeps any other state, such as maximised.
  setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
  raise();
  activateWindow();
}

void MainWindow::showAtLaunch(bool loginItemLaunch) {
  // A login launch stays hidden only when a tray icon exists to bring it back.
  if (loginItemLaunch && statusItem_) return;
  show();
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // The window is never closed: with a tray it hides, and only when no
  // dialog is open. Without a tray nothing would bring a hidden window back,
  // so closing quits through the quit path (which refuses while a dialog is
  // open, and disconnects first).
  event->ignore();
  if (!statusItem_) {
    if (delegate_) delegate_->requestTerminate();
    return;
  }
  // With a dialog open the close is ignored and the window stays visible.
  if (!modalActive_) hide();
}

void MainWindow::handleAppCall(MethodCall call, MethodResult result) {
  const std::string& method = call.method;
  if (isApplicationMethod(method)) {
    if (method == "desktopState") {
      const auto state = desktopStateArgument(call.arguments);
      if (!state) {
        result.error(kInvalidConfiguration);
        return;
      }
      applyDesktopState(*state);
      result.success();
    } else if (method == "appleUpdateState" || method == "checkAppleUpdate" || method == "setAppleAutomaticUpdates") {
      answerUpdateCall(method, call.arguments, result);
    } else {
      answerLoginItemCall(method, call.arguments, result);
    }
    return;
  }
  // While the quit path's disconnect runs, a new connect is refused rather than passed to the
  // dispatcher.
  if (quitting_ && method == "connect") {
    result.error("engine_busy");
    return;
  }
  guardedHandle(vpn_.get(), std::move(call), std::move(result));
}

void MainWindow::applyDesktopState(const EncodableMap& state) {
  // modalActive_ is stored first because trayItemEnabled reads it for every item.
  modalActive_ = flag(state, "modalActive");
  const DesktopFlags flags{flag(state, "canConnect"), flag(state, "canDisconnect"), flag(state, "initialized")};
  for (auto it = actionItems_.begin(); it != actionItems_.end(); ++it) {
    it.value()->setEnabled(trayItemEnabled(it.key().toStdString(), quitting_, modalActive_, flags));
  }
}

void MainWindow::answerUpdateCall(const std::string& method, const EncodableValue& argument,
                                  const MethodResult& result) {
  // Without a delegate or controller, the update methods answer "not available" or false rather
  // than an error.
  MacUpdater* updater = delegate_ ? &delegate_->appUpdater() : nullptr;
  UpdaterController* controller = updater ? updater->controller() : nullptr;
  if (method == "appleUpdateState") {
    result.success(EncodableMap{
        {"available", controller != nullptr},
        {"automatic", controller != nullptr && controller->automaticallyChecksForUpdates()},
        {"version", updater ? updater->version().toStdString() : std::string()},
    });
  } else if (method == "checkAppleUpdate") {
    // A refused check answers false, not an error; only a malformed argument to
    // setAppleAutomaticUpdates is an error.
    if (quitting_ || modalActive_ || !controller || !controller->canCheckForUpdates()) {
      result.success(false);
      return;
    }
    controller->checkForUpdates();
    result.success(true);
  } else {  // "setAppleAutomaticUpdates"
    const bool* on = argument.ifBool();
    if (!on) {
      result.error(kInvalidConfiguration);
      return;
    }
    if (!controller) {
      result.success(false);
      return;
    }
    // Automatic checking and automatic downloading are always set to the same value.
    controller->setAutomaticallyChecksForUpdates(*on);
    controller->setAutomaticallyDownloadsUpdates(*on);
    result.success(true);
  }
}

void MainWindow::answerLoginItemCall(const std::string& method, const EncodableValue& argument,
                                     const MethodResult& result) {
  if (method == "startupLaunch") {
    result.success(delegate_ && delegate_->startupLaunch());
  } else if (method == "startupEnabled") {
    result.success(loginItem_.isEnabled());
  } else if (method == "startupAutoConnect") {
    result.success(loginItem_.isEnabled() && autoConnectDefault());
  } else if (method == "setStartupEnabled") {
    const bool* on = argument.ifBool();
    if (!on) {
      result.error(kInvalidConfiguration);
      return;
    }
    // When the entry cannot be written or removed, the call fails and the stored auto-connect
    // value is left as it was.
    const bool changed = *on ? loginItem_.registerItem() : loginItem_.unregisterItem();
    if (!changed) {
      result.error(kStartupUnavailable);
      return;
    }
    // Disabling the entry also stores auto-connect off; the answer is the entry's state read back,
    // not the requested value.
    if (!*on) storeAutoConnect(false);
    result.success(loginItem_.isEnabled());
  } else {  // "setStartupAutoConnect"
    const bool* on = argument.ifBool();
    if (!on) {
      result.error(kInvalidConfiguration);
      return;
    }
    // Turning auto-connect on needs an enabled entry; turning it off is always allowed.
    if (*on && !loginItem_.isEnabled()) {
      result.error(kStartupUnavailable);
      return;
    }
    storeAutoConnect(*on);
    result.success(autoConnectDefault());
  }
}

bool MainWindow::autoConnectDefault() const {
  const QVariant value = userDefaults(environment_.configHome)->value(QLatin1String(kAutoConnectKey));
  // A boolean or the string "true" counts as true; "1", "yes" or a missing key count as false.
  if (value.typeId() == QMetaType::Bool) return value.toBool();
  return value.typeId() == QMetaType::QString && value.toString() == QLatin1String("true");
}

bool MainWindow::storeAutoConnect(bool value) {
  auto settings = userDefaults(environment_.configHome);
  settings->setValue(QLatin1String(kAutoConnectKey), value);
  settings->sync();
  // Reports whether the write reached the file without error.
  return settings->status() == QSettings::NoError;
}

void MainWindow::quit(std::function<void(bool)> completion) {
  quitting_ = true;
  // Disabling every item at once keeps the tray from starting anything new while the disconnect
  // runs.
  for (QAction* item : actionItems_) item->setEnabled(false);
  QPointer<MainWindow> window(this);
  toolkit::BinaryResponder responder([window, completion = std::move(completion)](toolkit::Bytes reply) {
    // Only an error envelope counts as failure; any successful reply, with or without a value,
    // counts as success.
    const bool succeeded = !toolkit::StandardMethodCodec::decodeEnvelope(reply).isError();
    // Queued on the application object so that completion always runs on a later turn, even when
    // the reply arrives during this call or the window is gone, in which case quitting_ is left
    // alone.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [window, completion, succeeded] {
          if (window) window->quitting_ = false;
          completion(succeeded);
        },
        Qt::QueuedConnection);
  });
  guardedHandle(vpn_.get(), MethodCall{"disconnect", EncodableValue()}, MethodResult(std::move(responder)));
}

}  // namespace kvr::host
