// The Windows self-update path of the client app: the latest-release check,
// the verified installer download, the hand-over to the host and the user
// flow behind the drawer's update entry. A host that is not a Windows host
// never reaches it: its screen offers no Windows settings, so the entry is
// hidden and checkWindowsUpdate returns at once.
//
// For the screen (the flow's entry): implement WindowsUpdateScreen on the
// screen state and start
//     checkWindowsUpdate(screen, QPointer<QObject>(view), ServiceAccess{})
// from the update tile without awaiting it (the task catches everything).
// hasWindows() answers the screen's `windows` getter (false in this build);
// installWindowsUpdate forwards to that object's installWindowsUpdate, which
// NativeVpn implements with the free function of the same name below.
#pragma once

#include <QByteArray>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <chrono>
#include <optional>

#include <qcoro/qcorotask.h>

#include "client/client_catalog.h"
#include "client/windows_release.h"
#include "platform/clock/clock.h"
#include "platform/toolkit/encodable_value.h"

namespace kvr::toolkit {
class MethodChannel;
}

namespace kvr::client {

// Asks the service for the latest Windows release and downloads its
// installer. Holds no state of its own; the flow makes a new one each time.
class WindowsUpdateService {
 public:
  static constexpr std::chrono::seconds kConnectTimeout{15};  // to the TLS session
  static constexpr std::chrono::seconds kHeadTimeout{30};     // request sent to the answer's head
  static constexpr std::chrono::seconds kIdleTimeout{30};     // longest silence in the body
  static constexpr std::chrono::seconds kTotalTimeout{180};   // the whole transfer
  static constexpr qint64 kMaxReleaseBytes = 16384;           // the release document

  explicit WindowsUpdateService(ServiceAccess access = {}, Clock& clock = systemClock());

  // "/api/v1/apps/windows/latest/" on the service.
  QUrl latestEndpoint() const;
  // The origin ("https://host[:port]") that installer addresses must start with.
  std::string origin() const;

  // The latest release, or none when the service publishes none (404).
  // Throws ClientError: "download_rejected", "download_too_large",
  // "invalid_utf8", "invalid_json", "invalid_release", "invalid_version"
  // (format), "timeout", "network".
  QCoro::Task<std::optional<WindowsRelease>> latest() const;

  // The release's installer, verified against its size and digest. Throws
  // ClientError: "download_rejected", "download_too_large",
  // "download_verification_failed" (format), "timeout", "network".
  QCoro::Task<QByteArray> download(WindowsRelease release) const;

  // One GET with the limits above: the body, or none for status 404 when
  // allowMissing. Any other status than 200, or a declared length over
  // limit, fails with "download_rejected" before any body is read; a body
  // over limit with "download_too_large". Redirects are never followed.
  QCoro::Task<std::optional<QByteArray>> get(QUrl url, qint64 limit, bool allowMissing = false) const;

 private:
  ServiceAccess access_;
  Clock* clock_;
};

// The install request for the host, {"version", "build", "sha256", "data"}.
// Throws the format error "invalid_update" unless the release is newer than
// the running version and the installer verifies against it.
toolkit::EncodableMap windowsInstallRequest(const WindowsRelease& release, const QByteArray& installer);

// Hands a verified installer to the host: "installWindowsUpdate" with the
// install request, then waits for the host's answer. Checks first (nothing
// is sent on "invalid_update"). A coded error of the host is thrown as a
// ClientError of kind network with the host's code; a host without the
// method as "not_implemented", an undecodable answer as "invalid_answer".
QCoro::Task<void> installWindowsUpdate(const toolkit::MethodChannel* channel, WindowsRelease release,
                                       QByteArray installer);

// What the update flow reads and writes on the screen that runs it.
class WindowsUpdateScreen {
 public:
  virtual ~WindowsUpdateScreen() = default;
  // True when the screen has Windows desktop settings (never in this build).
  virtual bool hasWindows() const = 0;
  // The flow is running: the drawer entry shows "업데이트 처리 중…" and is disabled.
  virtual bool windowsUpdating() const = 0;
  virtual void setWindowsUpdating(bool updating) = 0;
  // The status line under the drawer's switches.
  virtual void setDesktopMessage(const QString& message) = 0;
  // The controller's busy flag; the setter also notifies the controller's listeners.
  virtual bool controllerBusy() const = 0;
  virtual void setControllerBusy(bool busy) = 0;
  // A counted dialog: count it (and send the desktop state), show title and
  // text with the buttons "나중에" (false) and "다운로드 및 설치" (true), then
  // count it off and send the desktop state again. Never throws.
  virtual QCoro::Task<bool> confirmWindowsUpdate(QString title, QString text) = 0;
  // The Windows settings' installWindowsUpdate (throws on failure).
  virtual QCoro::Task<void> installWindowsUpdate(WindowsRelease release, QByteArray installer) = 0;
};

// The texts of the flow.
namespace windows_update_text {
inline const QString kChecking = QStringLiteral("업데이트 확인 중…");
inline const QString kUpToDate = QStringLiteral("현재 최신 버전입니다.");
inline const QString kTitleSuffix = QStringLiteral(" 업데이트");
inline const QString kDialogText =
    QStringLiteral("설치 파일을 확인한 뒤 VPN 연결을 안전하게 해제하고 설치 프로그램을 엽니다.");
inline const QString kCancelled = QStringLiteral("업데이트를 취소했습니다.");
inline const QString kDownloading = QStringLiteral("업데이트 다운로드 및 검증 중…");
inline const QString kBusy = QStringLiteral("연결 작업이 끝난 후 다시 시도해 주세요.");
inline const QString kInstalling = QStringLiteral("연결을 해제하고 설치 프로그램을 여는 중…");
inline const QString kFailed =
    QStringLiteral("업데이트를 완료하지 못했습니다. 네트워크와 연결 상태를 확인한 뒤 다시 시도해 주세요.");
}  // namespace windows_update_text

// The whole user flow of the drawer's update entry. shown guards the screen:
// once it is gone, the flow stops without touching screen again. access
// and clock reach the service (tests point them at a local server and a
// manual clock). Catches everything itself.
QCoro::Task<void> checkWindowsUpdate(WindowsUpdateScreen* screen, QPointer<QObject> shown, ServiceAccess access = {},
                                     Clock* clock = nullptr);

}  // namespace kvr::client
