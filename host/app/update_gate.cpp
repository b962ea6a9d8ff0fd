/*
 * Decides whether the self-updater starts. MacUpdater's constructor reads the version, runs the
 * dictionary checks in a fixed order and stops at the first failure, then runs the signature
 * check. Only after both pass does it build the setup, ask the factory for a controller and drop
 * that controller when it will not start. The dictionary comes from a size-limited file beside the
 * executable's folder; an unreadable or non-object file yields an empty object, which fails the
 * first check.
 */
#include "host/app/update_gate.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QJsonDocument>
#include <algorithm>
#include <filesystem>

#include <kelvora/build_settings.h>

#include "platform/bundle/local_file.h"
#include "platform/codesign/requirement.h"
#include "platform/codesign/running_code.h"

namespace kvr::host {
namespace {

// One limit guards both the file read and bytes passed in directly.
constexpr std::size_t kMaxInfoBytes = 256 * 1024;

bool isTrue(const QJsonObject& info, const char* key) {
  const QJsonValue value = info.value(QLatin1String(key));
  // A string "true" or the number 1 does not count; only a JSON true does.
  return value.isBool() && value.toBool();
}

}  // namespace

QString releaseFeedUrl() { return QStringLiteral(KVR_UPDATE_FEED_URL); }

QJsonObject mainInfoDictionary() {
  return infoDictionaryAt(QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("../Info.json")));
}

QJsonObject infoDictionaryAt(const QString& path) {
  const auto bytes = platform::readLocalFile(std::filesystem::path(path.toStdString()), kMaxInfoBytes);
  if (!bytes) return {};
  return infoDictionaryFromBytes(*bytes);
}

QJsonObject infoDictionaryFromBytes(std::string_view bytes) {
  if (bytes.size() > kMaxInfoBytes) return {};
  const QJsonDocument document =
      QJsonDocument::fromJson(QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size())));
  return document.isObject() ? document.object() : QJsonObject();
}

std::optional<QByteArray> decodePublicKey(const QString& text) {
  const auto key = decodeBase64Exactly(text, 32);
  if (!key || std::all_of(key->begin(), key->end(), [](char c) { return c == 0; })) return std::nullopt;
  return key;
}

std::optional<GateStep> checkInfoDictionary(const QJsonObject& info) {
  const QJsonValue feed = info.value(QLatin1String(kInfoFeedUrl));
  // The first failure in enum order is reported, so an empty dictionary reports feedAddress.
  if (!feed.isString() || feed.toString() != releaseFeedUrl()) return GateStep::feedAddress;
  const QJsonValue key = info.value(QLatin1String(kInfoPublicKey));
  if (!key.isString() || !decodePublicKey(key.toString())) return GateStep::publicKey;
  if (!isTrue(info, kInfoVerifyBeforeExtraction)) return GateStep::verifyBeforeExtraction;
  if (!isTrue(info, kInfoSignedFeed)) return GateStep::signedFeed;
  return std::nullopt;
}

bool ownSignatureValid() {
  namespace cs = kvr::platform::codesign;
  // Any step that fails, or a signature without a team identifier, makes the check false.
  const auto token = cs::AuditToken::forProcess(::getpid());
  if (!token) return false;
  const auto bytes = token->bytes();
  const auto code = cs::RunningCode::fromAuditToken(bytes);
  if (!code) return false;
  const auto signature = code->staticCode();
  if (!signature || signature->team.empty()) return false;
  // Any valid signature under the configured anchors: no further requirement.
  const auto anyAnchor = cs::Requirement::compile("anchor apple generic");
  return anyAnchor && code->checkValidity(*anyAnchor);
}

MacUpdater::MacUpdater(const QJsonObject& info, const std::function<bool()>& signatureValid,
                       const ControllerFactory& makeController, std::function<std::optional<QString>()> mayCheck) {
  const QJsonValue version = info.value(QLatin1String(kInfoShortVersion));
  if (version.isString()) version_ = version.toString();
  failedStep_ = checkInfoDictionary(info);
  // version_ is set before the checks, so version() reports it even when the gate fails.
  if (failedStep_) return;
  if (!signatureValid()) {
    failedStep_ = GateStep::ownSignature;
    return;
  }
  // The dereference relies on checkInfoDictionary having already accepted this key.
  UpdaterSetup setup{info.value(QLatin1String(kInfoFeedUrl)).toString(),
                     *decodePublicKey(info.value(QLatin1String(kInfoPublicKey)).toString()), version_,
                     std::move(mayCheck)};
  controller_ = makeController(setup);
  // A controller that will not start is discarded, so controller() is null while failedStep()
  // stays empty.
  if (controller_ && !controller_->startUpdater()) controller_.reset();
}

}  // namespace kvr::host
