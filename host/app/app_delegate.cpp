/*
 * Handles launch, reopen and quitting around the client window. A terminate request is answered at
 * once when there is no window, refused with the window raised while a modal dialog is open, and
 * otherwise deferred while the window's quit runs. Its callback either emits terminateApproved or
 * shows a quit-failure alert. terminating_ keeps a second request from starting another quit.
 */
#include "host/app/app_delegate.h"

#include <QCoreApplication>
#include <QMessageBox>

#include "host/app/main_window.h"

namespace kvr::host {

AppDelegate::AppDelegate(UpdaterFactory makeUpdater, QObject* parent)
    : QObject(parent), makeUpdater_(std::move(makeUpdater)) {}

AppDelegate::~AppDelegate() = default;

MainWindow* AppDelegate::clientWindow() const { return clientWindow_.data(); }

void AppDelegate::setClientWindow(MainWindow* window) { clientWindow_ = window; }

void AppDelegate::applicationDidFinishLaunching(bool loginItemLaunch) {
  startupLaunch_ = loginItemLaunch;
  // Calling appUpdater here builds the updater at launch.
  appUpdater();
}

MacUpdater& AppDelegate::appUpdater() {
  // The factory runs once; later calls return the same updater.
  if (!appUpdater_) appUpdater_ = makeUpdater_(*this);
  return *appUpdater_;
}

std::optional<QString> AppDelegate::updateCheckRefusal() const {
  // A refusal is given only while the client window shows a modal dialog; with no window, checks
  // are allowed.
  if (clientWindow_ && clientWindow_->modalActive()) return QString::fromUtf8(kUpdateRefusedWhileDialog);
  return std::nullopt;
}

AppDelegate::TerminateReply AppDelegate::applicationShouldTerminate() {
  if (terminating_) return TerminateReply::later;  // the running quit answers
  // With no window there is nothing to disconnect, so the answer is immediate.
  if (!clientWindow_) return TerminateReply::now;
  if (clientWindow_->modalActive()) {
    clientWindow_->bringToFront();
    return TerminateReply::cancel;
  }
  terminating_ = true;
  // The QPointer lets the callback see that the delegate was destroyed before quit answered.
  QPointer<AppDelegate> self(this);
  clientWindow_->quit([self](bool succeeded) {
    if (!self) return;
    // terminating_ is cleared on both outcomes, so after a failed quit a new request can try
    // again.
    self->terminating_ = false;
    if (succeeded) {
      emit self->terminateApproved();
    } else {
      self->showQuitFailure();
    }
  });
  return TerminateReply::later;
}

void AppDelegate::requestTerminate() {
  // Only the immediate answer is acted on here; for later the quit callback emits the signal, and
  // cancel does nothing.
  if (applicationShouldTerminate() == TerminateReply::now) emit terminateApproved();
}

void AppDelegate::reopen() {
  if (clientWindow_) clientWindow_->bringToFront();
}

void AppDelegate::showQuitFailure() {
  if (!clientWindow_) return;
  clientWindow_->bringToFront();
  // Closing the previous alert keeps at most one failure alert open.
  if (alert_) alert_->close();
  // Opened window-modal without a nested event loop; it deletes itself when closed.
  auto* alert = new QMessageBox(QMessageBox::Warning, QStringLiteral("Kelvora"), QString::fromUtf8(kQuitFailedText),
                                QMessageBox::Ok, clientWindow_);
  alert->setTextFormat(Qt::PlainText);
  alert->setInformativeText(QString::fromUtf8(kQuitFailedInformative));
  alert->setDefaultButton(QMessageBox::Ok);
  alert->setAttribute(Qt::WA_DeleteOnClose);
  // alert_ becomes null once the alert deletes itself on close.
  alert_ = alert;
  alert->open();
}

void endEventLoopOnTerminate(AppDelegate& delegate) {
  QObject::connect(&delegate, &AppDelegate::terminateApproved, QCoreApplication::instance(),
                   [] { QCoreApplication::exit(0); });
}

}  // namespace kvr::host
