#include "host/app/feed_updater.h"

#include <openssl/evp.h>

#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QSaveFile>
#include <QSettings>
#include <QStandardPaths>
#include <QXmlStreamReader>
#include <memory>

#include "host/app/login_item.h"
#include "platform/https/https_client.h"

namespace kvr::host {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSignatureLineStart = "<!-- signature: ";
constexpr const char* kSignatureLineEnd = " -->";
constexpr auto kFirstAutomaticCheck = 1min;
constexpr auto kAutomaticCheckInterval = 24h;
constexpr const char* kAutomaticChecksKey = "updates/automaticallyCheck";
constexpr const char* kAutomaticDownloadsKey = "updates/automaticallyDownload";

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

bool isDigits(QStringView text, qsizetype maxLength) {
  if (text.isEmpty() || text.size() > maxLength) return false;
  for (QChar c : text) {
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
  }
  return true;
}

bool sameOrigin(const QUrl& url, const QUrl& feed) {
  return url.isValid() && url.scheme() == QLatin1String("https") && url.host() == feed.host() &&
         url.port(443) == feed.port(443) && url.userInfo().isEmpty() && !url.hasFragment() &&
         !url.path().isEmpty();
}

std::optional<Release> readRelease(const QXmlStreamAttributes& attributes, const QUrl& feedUrl) {
  if (attributes.size() != 4) return std::nullopt;
  Release release;
  release.version = attributes.value(QLatin1String("version")).toString();
  if (!compareVersions(release.version, release.version)) return std::nullopt;
  release.url = QUrl(attributes.value(QLatin1String("url")).toString(), QUrl::StrictMode);
  if (!sameOrigin(release.url, feedUrl)) return std::nullopt;
  const QStringView length = attributes.value(QLatin1String("length"));
  if (!isDigits(length, 10)) return std::nullopt;
  release.length = length.toLongLong();
  if (release.length <= 0 || release.length > kMaxPackageBytes) return std::nullopt;
  const auto signature = decodeBase64Exactly(attributes.value(QLatin1String("signature")), 64);
  if (!signature) return std::nullopt;
  release.signature = *signature;
  return release;
}

// The releases of a verified document; none when it is not a feed.
std::optional<std::vector<Release>> readFeed(const QByteArray& document, const QUrl& feedUrl) {
  QXmlStreamReader xml(document);
  std::vector<Release> releases;
  int depth = 0;
  bool sawRoot = false;
  while (!xml.atEnd()) {
    switch (xml.readNext()) {
      case QXmlStreamReader::StartElement:
        ++depth;
        if (depth == 1) {
          if (sawRoot || xml.name() != QLatin1String("feed") || !xml.attributes().isEmpty()) return std::nullopt;
          sawRoot = true;
        } else if (depth == 2 && xml.name() == QLatin1String("release")) {
          auto release = readRelease(xml.attributes(), feedUrl);
          if (!release) return std::nullopt;
          releases.push_back(*release);
        } else {
          return std::nullopt;
        }
        break;
      case QXmlStreamReader::EndElement:
        --depth;
        break;
      case QXmlStreamReader::Characters:
        if (!xml.isWhitespace()) return std::nullopt;
        break;
      case QXmlStreamReader::DTD:
      case QXmlStreamReader::EntityReference:
      case QXmlStreamReader::ProcessingInstruction:
        return std::nullopt;
      default:
        break;
    }
  }
  if (xml.hasError() || !sawRoot) return std::nullopt;
  return releases;
}

}  // namespace

bool verifyEd25519(const QByteArray& publicKey, const QByteArray& message, const QByteArray& signature) {
  if (publicKey.size() != 32 || signature.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(publicKey.constData()), 32));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.constData()), 64,
                          reinterpret_cast<const unsigned char*>(message.constData()),
                          static_cast<std::size_t>(message.size())) == 1;
}

std::optional<int> compareVersions(const QString& a, const QString& b) {
  const QStringList pa = a.split(QLatin1Char('.'));
  const QStringList pb = b.split(QLatin1Char('.'));
  for (const QStringList* parts : {&pa, &pb}) {
    if (parts->size() > 4) return std::nullopt;
    for (const QString& part : *parts) {
      if (!isDigits(part, 9)) return std::nullopt;
    }
  }
  for (qsizetype i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    const long long x = i < pa.size() ? pa[i].toLongLong() : 0;
    const long long y = i < pb.size() ? pb[i].toLongLong() : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

std::variant<std::optional<Release>, UpdateError> parseSignedFeed(const QByteArray& body, const QByteArray& publicKey,
                                                                  const QUrl& feedUrl) {
  const qsizetype at = body.lastIndexOf(QByteArray("\n") + kSignatureLineStart);
  if (at < 0) return UpdateError::feedUnsigned;
  const QByteArray signedPart = body.left(at + 1);
  QByteArray line = body.mid(at + 1);
  if (line.endsWith('\n')) line.chop(1);
  if (!line.startsWith(kSignatureLineStart) || !line.endsWith(kSignatureLineEnd)) return UpdateError::feedUnsigned;
  const QByteArray encoded =
      line.mid(qstrlen(kSignatureLineStart), line.size() - qstrlen(kSignatureLineStart) - qstrlen(kSignatureLineEnd));
  const auto signature = decodeBase64Exactly(QString::fromLatin1(encoded), 64);
  if (!signature) return UpdateError::feedUnsigned;
  if (!verifyEd25519(publicKey, signedPart, *signature)) return UpdateError::feedSignature;

  const auto releases = readFeed(signedPart, feedUrl);
  if (!releases) return UpdateError::feedMalformed;
  std::optional<Release> newest;
  for (const Release& release : *releases) {
    if (!newest || *compareVersions(release.version, newest->version) > 0) newest = release;
  }
  return newest;
}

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
    if (const UpdateError* error = std::get_if<UpdateError>(&parsed)) {
      result.error = *error;
      co_return result;
    }
    const std::optional<Release>& newest = std::get<std::optional<Release>>(parsed);
    const auto order = newest ? compareVersions(newest->version, setup.currentVersion) : std::nullopt;
    if (!order || *order <= 0) co_return result;
    result.release = newest;
    if (!setup.download) co_return result;

    https::Request packageRequest;
    packageRequest.url = newest->url;
    packageRequest.timeouts = https::Timeouts{15s, 30min, 30s, 60s};
    packageRequest.maxBodyBytes = newest->length;
    packageRequest.trustAnchors = setup.trustAnchors;
    packageRequest.clock = setup.clock;
    const https::Response package = co_await https::get(packageRequest);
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
    if (!verifyEd25519(setup.publicKey, package.body, newest->signature)) {
      result.error = UpdateError::packageSignature;
      co_return result;
    }
    result.package = package.body;
  } catch (...) {
    result = CheckResult{UpdateError::feedUnavailable, std::nullopt, {}};
  }
  co_return result;
}

bool installWithSystemInstaller(const QString& packagePath) {
  // pkexec asks for the administrator's approval; the path is ours and absolute.
  if (!QDir::isAbsolutePath(packagePath)) return false;
  return QProcess::startDetached(QStringLiteral("pkexec"),
                                 {QStringLiteral("/usr/bin/apt-get"), QStringLiteral("install"),
                                  QStringLiteral("--yes"), packagePath});
}

namespace {

void showNote(const QString& text) {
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
  QObject::connect(box, &QMessageBox::finished, box,
                   [box, install, done] { done(box->clickedButton() == install); });
  box->open();
}

class FeedUpdater final : public QObject, public UpdaterController {
 public:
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
  ~FeedUpdater() override { timer_.cancel(); }

  bool startUpdater() override {
    if (automaticallyChecksForUpdates()) schedule(kFirstAutomaticCheck);
    return true;
  }
  bool automaticallyChecksForUpdates() const override { return setting(kAutomaticChecksKey); }
  void setAutomaticallyChecksForUpdates(bool on) override {
    store(kAutomaticChecksKey, on);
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
    if (const auto refusal = setup_.mayCheck ? setup_.mayCheck() : std::nullopt) {
      options_.notify(*refusal);
      return;
    }
    run(true);
  }

 private:
  bool setting(const char* key) const {
    return QSettings(options_.settingsPath, QSettings::IniFormat).value(QLatin1String(key), false).toBool();
  }
  void store(const char* key, bool on) {
    QSettings settings(options_.settingsPath, QSettings::IniFormat);
    settings.setValue(QLatin1String(key), on);
  }

  void schedule(Clock::Duration delay) {
    timer_.cancel();
    timer_ = options_.clock->after(delay, [this] {
      schedule(std::chrono::duration_cast<Clock::Duration>(kAutomaticCheckInterval));
      const bool refused = setup_.mayCheck && setup_.mayCheck().has_value();
      if (!busy_ && !refused) run(false);
    });
  }

  // One check; nobody awaits it, so it catches everything itself.
  QCoro::Task<> run(bool userInitiated) {
    busy_ = true;
    QPointer<FeedUpdater> self(this);
    try {
      FetchSetup fetch{QUrl(setup_.feedUrl), setup_.publicKey, setup_.currentVersion,
                       userInitiated || setting(kAutomaticDownloadsKey), options_.trustAnchors, options_.clock};
      const CheckResult result = co_await checkForUpdate(std::move(fetch));
      if (!self) co_return;
      finish(result, userInitiated);
    } catch (...) {
      if (self) busy_ = false;
    }
  }

  void finish(const CheckResult& result, bool userInitiated) {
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
    options_.approve(*result.release, [self, path = *path](bool approved) {
      if (!self) return;
      self->busy_ = false;
      if (!approved) {
        QFile::remove(path);
        return;
      }
      if (!self->options_.install(path)) self->options_.notify(QStringLiteral("업데이트를 설치하지 못했습니다."));
    });
  }

  // Writes the verified package into the private download folder.
  std::optional<QString> savePackage(const Release& release, const QByteArray& bytes) const {
    const QString folder = options_.downloadFolder;
    if (!QDir().mkpath(folder)) return std::nullopt;
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // The version is digits and dots only (checked with the feed).
    const QString path = QDir(folder).filePath(QStringLiteral("kelvora_%1.deb").arg(release.version));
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
