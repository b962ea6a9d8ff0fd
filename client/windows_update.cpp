/*
 * Checks the service for a newer Windows build, downloads and verifies its installer and hands it
 * to the host. checkWindowsUpdate guards against a second run and reports failures.
 * runWindowsUpdate walks the stages and re-checks the QPointer after every await before touching
 * the screen. WindowsUpdateService fetches through https::get and turns every outcome but success
 * into a ClientError. windowsInstallRequest checks the release and bytes again before building the
 * map the host receives. The screen's windowsUpdating and controllerBusy flags keep a second check
 * and concurrent controller work out.
 */
#include "client/windows_update.h"

#include "client/client_errors.h"
#include "platform/toolkit/method_channel.h"

namespace kvr::client {

WindowsUpdateService::WindowsUpdateService(ServiceAccess access, Clock& clock)
    : access_(std::move(access)), clock_(&clock) {}

QUrl WindowsUpdateService::latestEndpoint() const { return access_.url(QStringLiteral("/api/v1/apps/windows/latest/")); }

std::string WindowsUpdateService::origin() const {
  // The address for an empty path, as text, is the origin from which WindowsRelease::parse builds
  // the only installer address it accepts.
  return access_.url(QString()).toString(QUrl::FullyEncoded).toStdString();
}

// Only ok returns a body. A 404 gives nullopt when allowMissing is set; every other outcome
// throws. limit caps the body size.
QCoro::Task<std::optional<QByteArray>> WindowsUpdateService::get(QUrl url, qint64 limit, bool allowMissing) const {
  https::Request request;
  request.url = std::move(url);
  request.timeouts = {kConnectTimeout, kTotalTimeout, kHeadTimeout, kIdleTimeout};
  request.maxBodyBytes = limit;
  request.trustAnchors = access_.trustAnchors;
  request.clock = clock_;
  request.cancellation = access_.cancellation;
  const https::Response response = co_await https::get(std::move(request));
  switch (response.outcome) {
    case https::Outcome::ok:
      co_return response.body;
    case https::Outcome::unexpectedStatus:
      if (allowMissing && response.status == 404) {
        co_return std::nullopt;
      }
      throw formatError("download_rejected");
    case https::Outcome::declaredTooLarge:
      throw formatError("download_rejected");
    case https::Outcome::bodyTooLarge:
      throw formatError("download_too_large");
    case https::Outcome::connectTimeout:
    case https::Outcome::timeout:
      throw ClientError(ClientError::Kind::timeout, "timeout");
    case https::Outcome::networkError:
      // A network error falls through to the throw after the switch, as does any outcome not
      // listed.
      break;
    case https::Outcome::cancelled:
      // A cancellation ends as a state error, not a network one.
      throw stateError("cancelled");
  }
  throw ClientError(ClientError::Kind::network, "network");
}

QCoro::Task<std::optional<WindowsRelease>> WindowsUpdateService::latest() const {
  // A 404 means no release is published; the nullopt lets runWindowsUpdate report up to date.
  const std::optional<QByteArray> body = co_await get(latestEndpoint(), kMaxReleaseBytes, true);
  if (!body) {
    co_return std::nullopt;
  }
  const std::string_view text(body->constData(), static_cast<std::size_t>(body->size()));
  // The bytes must be valid UTF-8 before they are decoded as JSON.
  if (!validUtf8(text)) {
    throw formatError(kInvalidUtf8);
  }
  co_return WindowsRelease::parse(decodeJson(text), origin());
}

QCoro::Task<QByteArray> WindowsUpdateService::download(WindowsRelease release) const {
  const QUrl url(QString::fromStdString(release.downloadUri), QUrl::StrictMode);
  // The limit is the declared size, so a larger body stops early. allowMissing is false, so get
  // never returns nullopt here and the dereference holds.
  const std::optional<QByteArray> body = co_await get(url, release.bytes);
  const std::string_view bytes(body->constData(), static_cast<std::size_t>(body->size()));
  // Both the exact size and the SHA-256 digest must match before the bytes are returned.
  if (!release.verifies(bytes)) {
    throw formatError("download_verification_failed");
  }
  co_return *body;
}

toolkit::EncodableMap windowsInstallRequest(const WindowsRelease& release, const QByteArray& installer) {
  // The release and bytes are checked again here, so no caller can send the host an older release
  // or bytes that do not match.
  if (!release.newerThan() ||
      !release.verifies(std::string_view(installer.constData(), static_cast<std::size_t>(installer.size())))) {
    throw formatError("invalid_update");
  }
  toolkit::EncodableMap request;
  request.insert("version", release.version);
  request.insert("build", release.build);
  request.insert("sha256", release.sha256);
  request.insert("data", toolkit::Bytes(installer.begin(), installer.end()));
  return request;
}

QCoro::Task<void> installWindowsUpdate(const toolkit::MethodChannel* channel, WindowsRelease release,
                                       QByteArray installer) {
  toolkit::EncodableMap request = windowsInstallRequest(release, installer);
  installer.clear();  // the request holds the only copy from here on
  const toolkit::MethodResponse answer = co_await channel->call("installWindowsUpdate", std::move(request));
  switch (answer.kind()) {
    case toolkit::MethodResponse::Kind::Success:
      co_return;
    case toolkit::MethodResponse::Kind::Error:
      // The host's own error code is kept as the message of a network error.
      throw ClientError(ClientError::Kind::network, answer.error().code);
    case toolkit::MethodResponse::Kind::NotImplemented:
      throw ClientError(ClientError::Kind::network, "not_implemented");
    case toolkit::MethodResponse::Kind::Invalid:
      break;
  }
  // An Invalid answer, or any kind not listed, ends here.
  throw ClientError(ClientError::Kind::network, "invalid_answer");
}

namespace {

// Reads the latest release; when it is newer, asks the user, downloads and
// verifies the installer and hands it to the host, telling each stage in the
// screen's desktop message. False when the screen went away on the way.
QCoro::Task<bool> runWindowsUpdate(WindowsUpdateScreen* screen, QPointer<QObject> shown, WindowsUpdateService service) {
  namespace text = windows_update_text;
  const std::optional<WindowsRelease> release = co_await service.latest();
  // shown becomes null once the screen's object is deleted; from then on screen must not be used.
  if (!shown) {
    co_return false;
  }
  if (!release || !release->newerThan()) {
    screen->setDesktopMessage(text::kUpToDate);
    co_return true;
  }
  const bool accepted =
      co_await screen->confirmWindowsUpdate(QString::fromStdString(release->version) + text::kTitleSuffix, text::kDialogText);
  if (!shown) {
    co_return false;
  }
  if (!accepted) {
    screen->setDesktopMessage(text::kCancelled);
    co_return true;
  }
  screen->setDesktopMessage(text::kDownloading);
  QByteArray installer = co_await service.download(*release);
  if (!shown) {
    co_return false;
  }
  // This is checked after the download, since the controller may have become busy while it ran.
  if (screen->controllerBusy()) {
    screen->setDesktopMessage(text::kBusy);
    co_return true;
  }
  screen->setControllerBusy(true);
  screen->setDesktopMessage(text::kInstalling);
  // The failure is held so that busy is cleared before it is rethrown. If the screen is gone,
  // false is returned instead and the failure is dropped.
  std::exception_ptr failure;
  try {
    co_await screen->installWindowsUpdate(*release, std::move(installer));
  } catch (...) {
    failure = std::current_exception();
  }
  if (!shown) {
    co_return false;
  }
  screen->setControllerBusy(false);
  if (failure) {
    std::rethrow_exception(failure);
  }
  co_return true;
}

}  // namespace

QCoro::Task<void> checkWindowsUpdate(WindowsUpdateScreen* screen, QPointer<QObject> shown, ServiceAccess access,
                                     Clock* clock) {
  // Nothing starts without Windows settings, or while an update or the controller is already
  // running.
  if (!shown || !screen->hasWindows() || screen->windowsUpdating() || screen->controllerBusy()) {
    co_return;
  }
  screen->setWindowsUpdating(true);
  screen->setDesktopMessage(windows_update_text::kChecking);
  WindowsUpdateService service(std::move(access), clock ? *clock : systemClock());
  bool failed = false;
  try {
    // False means the screen went away, so neither flag nor message is touched.
    if (!co_await runWindowsUpdate(screen, shown, std::move(service))) {
      co_return;
    }
  } catch (...) {
    // Any exception, including a cancellation or a failed verification, ends in the failure
    // message.
    failed = true;
  }
  if (!shown) {
    co_return;
  }
  if (failed) {
    screen->setDesktopMessage(windows_update_text::kFailed);
  }
  // windowsUpdating is cleared after success and failure alike, as long as the screen is still
  // there.
  screen->setWindowsUpdating(false);
}

}  // namespace kvr::client
