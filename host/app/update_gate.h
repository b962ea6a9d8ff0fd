// The update gate: whether the application's self-updater runs at all.
//
// The gate reads the bundle's information dictionary and checks the
// application's own code signature; only when both pass does it create and
// start the updater. Failures are silent: the update state then reports
// "available" false.
#pragma once

#include <QJsonObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "host/update/update_feed.h"

namespace kvr::host {

// Keys of the information dictionary (Contents/Info.json in the bundle).
inline constexpr const char* kInfoFeedUrl = "KVRFeedURL";
inline constexpr const char* kInfoPublicKey = "KVRPublicEDKey";
inline constexpr const char* kInfoVerifyBeforeExtraction = "KVRVerifyUpdateBeforeExtraction";
inline constexpr const char* kInfoSignedFeed = "KVRRequireSignedFeed";
inline constexpr const char* kInfoShortVersion = "CFBundleShortVersionString";

// The release feed of this build (the build setting KVR_UPDATE_FEED_URL: https,
// the service's web host and this platform's feed path).
QString releaseFeedUrl();

// The information dictionary beside the running executable's folder
// (Contents/Info.json when the executable is Contents/MacOS/Kelvora); an empty
// one when the file is missing, too large or not a JSON object.
QJsonObject mainInfoDictionary();
// The information dictionary in the file at path, by the same rules; the file
// must be a regular one (a FIFO or device there is never waited on).
QJsonObject infoDictionaryAt(const QString& path);
// The information dictionary in bytes (at most 256 KiB of a JSON object), else empty.
QJsonObject infoDictionaryFromBytes(std::string_view bytes);

// The gate's steps, in order.
enum class GateStep { feedAddress, publicKey, verifyBeforeExtraction, signedFeed, ownSignature };

// The first failing step of the information-dictionary checks, or none.
std::optional<GateStep> checkInfoDictionary(const QJsonObject& info);

// The 32 bytes of a public key in standard Base64, not all zero; none otherwise.
std::optional<QByteArray> decodePublicKey(const QString& text);

// The application's own signature: the running executable is the sealed main
// executable of a valid bundle whose signer has a team identifier.
bool ownSignatureValid();

// The self-updater that the gate starts.
class UpdaterController {
 public:
  virtual ~UpdaterController() = default;
  // Starts the updater (scheduled checks when automatic checks are on); false when it cannot run.
  virtual bool startUpdater() = 0;
  // The automatic-check setting.
  virtual bool automaticallyChecksForUpdates() const = 0;
  virtual void setAutomaticallyChecksForUpdates(bool on) = 0;
  // The automatic-download setting.
  virtual void setAutomaticallyDownloadsUpdates(bool on) = 0;
  // False while a check or an installation is under way.
  virtual bool canCheckForUpdates() const = 0;
  // Starts a check that the user asked for.
  virtual void checkForUpdates() = 0;
};

// What the updater gets from the gate.
struct UpdaterSetup {
  QString feedUrl;
  QByteArray publicKey;  // 32 bytes
  QString currentVersion;
  // Why an update check may not run now, or none when it may.
  std::function<std::optional<QString>()> mayCheck;
};

// The gate and its updater: one per process (`MacUpdater`).
class MacUpdater {
 public:
  using ControllerFactory = std::function<std::unique_ptr<UpdaterController>(const UpdaterSetup&)>;

  // Runs the gate over info and the signature check, and when both pass
  // creates the controller with makeController and starts it.
  MacUpdater(const QJsonObject& info, const std::function<bool()>& signatureValid,
             const ControllerFactory& makeController, std::function<std::optional<QString>()> mayCheck);

  // The running updater, or nullptr when the gate failed or the start failed.
  UpdaterController* controller() const { return controller_.get(); }
  // The step that failed the gate, or none when it passed.
  std::optional<GateStep> failedStep() const { return failedStep_; }
  // The bundle's short version, or empty.
  const QString& version() const { return version_; }

 private:
  std::unique_ptr<UpdaterController> controller_;
  std::optional<GateStep> failedStep_;
  QString version_;
};

// The may-check refusal while a dialog of the client app is open.
inline constexpr const char* kUpdaterErrorDomain = "Kelvora.Updater";
inline constexpr const char* kUpdateRefusedWhileDialog = "열려 있는 설정을 마친 뒤 업데이트를 확인해 주세요.";

}  // namespace kvr::host
