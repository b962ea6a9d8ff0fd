/*
 * Checks a signed release feed, optionally downloads and verifies the newer package, and drives
 * both automatic and user-started updates. checkForUpdate fetches and parses the feed, compares
 * versions, then fetches the package with its declared length as the limit before checking exact
 * size and signature, mapping each failure to one UpdateError. FeedUpdater wraps it: a clock timer
 * runs a first automatic check after a minute and then daily, busy_ keeps checks from overlapping,
 * and a found package is saved privately, offered to the user, then installed or deleted. Its two
 * settings are read from and written to an INI file on every access.
 */
#include "host/app/feed_updater.h"

#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QSaveFile>
#include <QSettings>
#include <QStandardPaths>
#include <memory>

#include <kelvora/build_settings.h>

#include "host/app/login_item.h"
#include "platform/https/https_client.h"

namespace kvr::host {
namespace {

using namespace std::chrono_literals;

constexpr auto kFirstAutomaticCheck = 1min;
constexpr auto kAutomaticCheckInterval = 24h;
constexpr const char* kAutomaticChecksKey = "updates/automaticallyCheck";
constexpr const char* kAutomaticDownloadsKey = "updates/automaticallyDownload";

}  // namespace

QCoro::Task<CheckResult> checkForUpdate(FetchSetup setup) {
  CheckResult result;
  try {
    https::Request feedRequest;
    feedRequest.url = setup.feedUrl;
    feedRequest.timeouts = https::Timeouts{10s, 30s};
    feedRequest.maxBodyBytes = kMaxFeedBytes;
    feedRequest.trustAnchors = setup.trustAnchors;
    feedRequest.clock = setup.clock;
    const https::Response feed = co_await https::get(feedRequest);
    if (feed.outcome != https::Outcome::ok) {
      result.error = UpdateError::feedUnavailable;
      co_return result;
    }
    const auto parsed = parseSignedFeed(feed.body, setup.publicKey, setup.feedUrl);
    // parseSignedFeed yields either an error or an optional release; an error ends the check with
    // no release.
    if (const UpdateError* error = std::get_if<UpdateError>(&parsed)) {
      result.error = *error;
      co_return result;
    }
    const std::optional<Release>& newest = std::get<std::optional<Release>>(parsed);
    // Only a positive comparison continues; nullopt (no release, or versions that do not compare)
    // and zero or below end the check with neither error nor release.
    const auto order = newest ? compareVersions(newest->version, setup.currentVersion) : std::nullopt;
    if (!order || *order <= 0) co_return result;
    result.release = newest;
    // Without download the result carries the release with an empty package, which finish treats
    // as an announcement.
    if (!setup.download) co_return result;

    https::Request packageRequest;
    packageRequest.url = newest->url;
    packageRequest.timeouts = https::Timeouts{15s, 30min, 30s, 60s};
    // Limiting the body to the declared length stops an oversized package early; the exact-size
    // check below also rejects a short one, such as 999 bytes for a declared 1000.
    packageRequest.maxBodyBytes = newest->length;
    packageRequest.trustAnchors = setup.trustAnchors;
    packageRequest.clock = setup.clock;
    const https::Response package = co_await https::get(packageRequest);
    // Both too-large outcomes, from the declared size or from the received body, report
    // packageSize rather than unavailability.
    if (package.outcome == https::Outcome::declaredTooLarge || package.outcome == https::Outcome::bodyTooLarge) {
      result.error = UpdateError::packageSize;
      co_return result;
    }
    if (package.outcome != https::Outcome::ok) {
      result.error = UpdateError::packageUnavailable;
      co_return result;
    }
    if (package.body.size() != newest->length) {
      result.error = UpdateError::packageSize;
      co_return result;
    }
    // The signature covers the whole body and uses the same key as the feed; only after it passes
    // does package hold any bytes.
    if (!verifyEd25519(setup.publicKey, package.body, newest->signature)) {
      result.error = UpdateError::packageSignature;
      co_return result;
    }
    result.package = package.body;
  } catch (...) {
    // Any exception replaces the whole result, so a partly filled release is never reported with
    // the error.
    result = CheckResult{UpdateError::feedUnavailable, std::nullopt, {}};
  }
  co_return result;
}

QStringList systemInstallerCommand(const QString& packagePath, const Release& release) {
  // The signature travels as base64 text, one argument after the package path.
  return {QStringLiteral("/usr/bin/pkexec"), QStringLiteral(KVR_UPDATE_HELPER), packagePath,
          QString::fromLatin1(release.signature.toBase64())};
}

bool installWithSystemInstaller(const QString& packagePath, const Release& release) {
  // A relative path or a signature of any length other than 64 bytes is refused before anything
  // starts.
  if (!QDir::isAbsolutePath(packagePath) || release.signature.size() != 64) return false;
  QStringList command = systemInstallerCommand(packagePath, release);
  const QString program = command.takeFirst();
  // startDetached returns once the process is launched, so true means pkexec started, not that the
  // package was installed.
  return QProcess::startDetached(program, command);
}

namespace {

void showNote(const QString& text) {
  // Opened without a nested event loop and deleted on close, so the caller continues at once.
  auto* box = new QMessageBox(QMessageBox::Information, QStringLiteral("Kelvora"), text, QMessageBox::Ok);
  box->setTextFormat(Qt::PlainText);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->open();
}

void askToInstall(const Release& release, std::function<void(bool)> done) {
  auto* box = new QMessageBox(QMessageBox::Question, QStringLiteral("Kelvora"),
                              QStringLiteral("Kelvora %1 버전을 설치할까요?").arg(release.version), QMessageBox::NoButton);
  box->setTextFormat(Qt::PlainText);
  box->setInformativeText(QStringLiteral("설치하려면 관리자 인증이 필요합니다."));
  QPushButton* install = box->addButton(QStringLiteral("설치"), QMessageBox::AcceptRole);
  box->addButton(QStringLiteral("나중에"), QMessageBox::RejectRole);
  box->setDefaultButton(install);
  box->setAttribute(Qt::WA_DeleteOnClose);
  // finished fires on every close, so dismissing the box any other way than the install button
  // passes false to done.
  QObject::connect(box, &QMessageBox::finished, box,
                   [box, install, done] { done(box->clickedButton() == install); });
  box->open();
}

class FeedUpdater final : public QObject, public UpdaterController {
 public:
  // Each empty option gets a default, so later code calls the clock and the three callbacks
  // without null checks.
  FeedUpdater(UpdaterSetup setup, FeedUpdaterOptions options) : setup_(std::move(setup)), options_(std::move(options)) {
    if (!options_.clock) options_.clock = &systemClock();
    if (options_.settingsPath.isEmpty()) {
      options_.settingsPath = userConfigHome() + QStringLiteral("/Kelvora/Kelvora.conf");
    }
    if (options_.downloadFolder.isEmpty()) {
      options_.downloadFolder =
          QStandardPaths::writableLocation(QStandardPaths::CacheLocation) + QStringLiteral("/updates");
    }
    if (!options_.approve) options_.approve = askToInstall;
    if (!options_.install) options_.install = installWithSystemInstaller;
    if (!options_.notify) options_.notify = showNote;
  }
  // Cancelling in the destructor keeps the timer callback, which captures this, from running
  // afterwards.
  ~FeedUpdater() override { timer_.cancel(); }

  bool startUpdater() override {
    // The timer is armed only when automatic checks are on; true is returned either way.
    if (automaticallyChecksForUpdates()) schedule(kFirstAutomaticCheck);
    return true;
  }
  bool automaticallyChecksForUpdates() const override { return setting(kAutomaticChecksKey); }
  void setAutomaticallyChecksForUpdates(bool on) override {
    store(kAutomaticChecksKey, on);
    // Turning checks on keeps an already armed timer instead of pushing it back to one minute.
    if (!on) {
      timer_.cancel();
    } else if (!timer_.pending()) {
      schedule(kFirstAutomaticCheck);
    }
  }
  void setAutomaticallyDownloadsUpdates(bool on) override { store(kAutomaticDownloadsKey, on); }
  bool canCheckForUpdates() const override { return !busy_; }
  void checkForUpdates() override {
    if (busy_) return;
    // A refusal from mayCheck is shown and no check runs; without mayCheck every manual check
    // proceeds.
    if (const auto refusal = setup_.mayCheck ? setup_.mayCheck() : std::nullopt) {
      options_.notify(*refusal);
      return;
    }
    run(true);
  }

 private:
  bool setting(const char* key) const {
    // A missing key reads as false, so automatic checks and downloads stay off until stored.
    return QSettings(options_.settingsPath, QSettings::IniFormat).value(QLatin1String(key), false).toBool();
  }
  void store(const char* key, bool on) {
    QSettings settings(options_.settingsPath, QSettings::IniFormat);
    settings.setValue(QLatin1String(key), on);
  }

  void schedule(Clock::Duration delay) {
    timer_.cancel();
    timer_ = options_.clock->after(delay, [this] {
      // The next check is scheduled first, so the daily cycle continues when this one is skipped
      // as busy or refused; a refused automatic check is silent, unlike a manual one.
      schedule(std::chrono::duration_cast<Clock::Duration>(kAutomaticCheckInterval));
      const bool refused = setup_.mayCheck && setup_.mayCheck().has_value();
      if (!busy_ && !refused) run(false);
    });
  }

  // One check; nobody awaits it, so it catches everything itself.
  QCoro::Task<> run(bool userInitiated) {
    // busy_ stays true until finish or the approval callback clears it, so it also covers the
    // user's decision.
    busy_ = true;
    QPointer<FeedUpdater> self(this);
    try {
      FetchSetup fetch{QUrl(setup_.feedUrl), setup_.publicKey, setup_.currentVersion,
                       userInitiated || setting(kAutomaticDownloadsKey), options_.trustAnchors, options_.clock};
      const CheckResult result = co_await checkForUpdate(std::move(fetch));
      // If the updater was destroyed during the network wait, nothing in it is touched.
      if (!self) co_return;
      finish(result, userInitiated);
    } catch (...) {
      // Clearing busy_ here keeps a failure around the check from blocking every later one.
      if (self) busy_ = false;
    }
  }

  void finish(const CheckResult& result, bool userInitiated) {
    // Errors and the absence of a newer release are reported only to a user who asked.
    if (result.error) {
      busy_ = false;
      if (userInitiated) options_.notify(QStringLiteral("업데이트를 확인하지 못했습니다. 잠시 후 다시 시도해 주세요."));
      return;
    }
    if (!result.release) {
      busy_ = false;
      if (userInitiated) options_.notify(QStringLiteral("최신 버전을 사용하고 있습니다."));
      return;
    }
    // An empty package with a release means the download was skipped; the user hears about the
    // release even on an automatic check.
    if (result.package.isEmpty()) {
      busy_ = false;
      options_.notify(QStringLiteral("Kelvora %1 버전이 나왔습니다. 업데이트 확인으로 설치할 수 있습니다.")
                          .arg(result.release->version));
      return;
    }
    const std::optional<QString> path = savePackage(*result.release, result.package);
    if (!path) {
      busy_ = false;
      options_.notify(QStringLiteral("업데이트를 저장하지 못했습니다."));
      return;
    }
    QPointer<FeedUpdater> self(this);
    // busy_ is cleared only when the user answers, so no new check starts while the prompt is
    // open; path and release are captured by value.
    options_.approve(*result.release, [self, path = *path, release = *result.release](bool approved) {
      if (!self) return;
      self->busy_ = false;
      if (!approved) {
        // A declined package is deleted at once.
        QFile::remove(path);
        return;
      }
      if (!self->options_.install(path, release)) self->options_.notify(QStringLiteral("업데이트를 설치하지 못했습니다."));
    });
  }

  // Writes the verified package into the private download folder.
  std::optional<QString> savePackage(const Release& release, const QByteArray& bytes) const {
    const QString folder = options_.downloadFolder;
    // mkpath also succeeds for an existing folder; its permissions are then narrowed to the owner
    // either way.
    if (!QDir().mkpath(folder)) return std::nullopt;
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // The version is digits and dots only (checked with the feed).
    const QString path = QDir(folder).filePath(QStringLiteral("kelvora_%1.deb").arg(release.version));
    // QSaveFile replaces path only on commit, so a failed or short write leaves no partial package
    // under the final name.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return std::nullopt;
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    if (file.write(bytes) != bytes.size() || !file.commit()) return std::nullopt;
    return path;
  }

  UpdaterSetup setup_;
  FeedUpdaterOptions options_;
  TimerHandle timer_;
  bool busy_ = false;
};

}  // namespace

std::unique_ptr<UpdaterController> makeFeedUpdater(const UpdaterSetup& setup, FeedUpdaterOptions options) {
  return std::make_unique<FeedUpdater>(setup, std::move(options));
}

}  // namespace kvr::host
