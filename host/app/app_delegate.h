// The application's life: login-item launch, the update gate, reopening the
// window, and the terminate flow that disconnects before the process ends.
#pragma once

#include <QObject>
#include <optional>
#include <QPointer>
#include <functional>
#include <memory>

#include "host/app/update_gate.h"

#include <QMessageBox>

namespace kvr::host {

class MainWindow;

class AppDelegate : public QObject {
  Q_OBJECT

 public:
  // How a terminate request is answered.
  enum class TerminateReply { now, cancel, later };
  using UpdaterFactory = std::function<std::unique_ptr<MacUpdater>(AppDelegate&)>;

  // makeUpdater runs the update gate when the updater is first needed.
  explicit AppDelegate(UpdaterFactory makeUpdater, QObject* parent = nullptr);
  ~AppDelegate() override;

  // The launch: records whether it was a login-item launch, then runs the update gate.
  void applicationDidFinishLaunching(bool loginItemLaunch);
  // A terminate request (tray, keyboard, session, SIGTERM). When the answer
  // is later, terminateApproved() or the failure alert follows.
  TerminateReply applicationShouldTerminate();
  // Asks to terminate and quits the event loop when the answer is now.
  void requestTerminate();
  // Another launch of the application: show the window.
  void reopen();

  bool startupLaunch() const { return startupLaunch_; }
  bool terminating() const { return terminating_; }
  MainWindow* clientWindow() const;
  void setClientWindow(MainWindow* window);
  // The update gate, run on first use.
  MacUpdater& appUpdater();
  // The alert of the last failed quit, while it is shown.
  QMessageBox* quitFailureAlert() const { return alert_.data(); }

  // The may-check answer of the updater: a refusal while a dialog of the client app is open.
  std::optional<QString> updateCheckRefusal() const;

 signals:
  // The application may end now.
  void terminateApproved();

 private:
  void showQuitFailure();

  UpdaterFactory makeUpdater_;
  std::unique_ptr<MacUpdater> appUpdater_;
  QPointer<MainWindow> clientWindow_;
  QPointer<QMessageBox> alert_;
  bool startupLaunch_ = false;
  bool terminating_ = false;
};

// Ends the application's event loop whenever delegate approves a
// termination. The loop is left directly: a request to quit that first
// closes the windows is refused while the main window stays shown (it
// ignores close events, and stays up while a dialog of the client is open),
// and the approved quit would be lost.
void endEventLoopOnTerminate(AppDelegate& delegate);

// The alert after a failed quit.
inline constexpr const char* kQuitFailedText = "VPN 연결을 해제하지 못했습니다.";
inline constexpr const char* kQuitFailedInformative = "연결 상태를 확인하고 다시 종료해 주세요.";

}  // namespace kvr::host
