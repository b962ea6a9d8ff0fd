// SecureStore on the freedesktop Secret Service.
//
// Items go through QtKeychain's libsecret backend into the default
// collection; QtKeychain's plain-text fallback stays off. The Secret Service
// answers "no item" for a locked collection (its unlock prompt is dismissed
// without a display), so the default collection's Locked property is asked
// over D-Bus before every read and write and again after "no item": a locked
// or missing collection is reported as an error, never as an absent item.
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QString>
#include <memory>

#include <qcoro/qcorodbuspendingcall.h>
#include <qcoro/qcorosignal.h>
#include <qt6keychain/keychain.h>

#include "platform/keychain/secret_service_store.h"

namespace kvr::keychain {
namespace {

std::optional<StoreError> checkOptions(const StoreOptions& options) {
  if (options.synchronizable || options.useSecureEnclave || options.accountName.empty()) {
    return StoreError::unsupportedOptions;
  }
  return std::nullopt;
}

StoreError mapJobError(QKeychain::Error error) {
  switch (error) {
    case QKeychain::AccessDenied:
    case QKeychain::AccessDeniedByUser:
      return StoreError::accessDenied;
    case QKeychain::NoBackendAvailable:
      return StoreError::unavailable;
    default:
      return StoreError::failed;
  }
}

// None when the default collection exists and is unlocked.
QCoro::Task<std::optional<StoreError>> defaultCollectionState() {
  QDBusMessage message = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.secrets"), QStringLiteral("/org/freedesktop/secrets/aliases/default"),
      QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
  message << QStringLiteral("org.freedesktop.Secret.Collection") << QStringLiteral("Locked");
  QDBusPendingCall call = QDBusConnection::sessionBus().asyncCall(message);
  co_await call;
  const QDBusMessage reply = call.reply();
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1) {
    // No session bus, no secret service, or no default collection.
    co_return StoreError::unavailable;
  }
  const QVariant locked = qvariant_cast<QDBusVariant>(reply.arguments().constFirst()).variant();
  if (locked.metaType().id() != QMetaType::Bool) {
    co_return StoreError::failed;
  }
  if (locked.toBool()) {
    co_return StoreError::locked;
  }
  co_return std::nullopt;
}

// Starts the job and waits for it; QtKeychain may finish a job inside start().
QCoro::Task<void> run(QKeychain::Job* job) {
  auto finished = std::make_shared<bool>(false);
  QObject::connect(job, &QKeychain::Job::finished, job, [finished] { *finished = true; });
  job->start();
  if (!*finished) {
    co_await qCoro(job, &QKeychain::Job::finished);
  }
}

class SecretServiceStore final : public SecureStore {
 public:
  QCoro::Task<ReadResult> read(std::string key, StoreOptions options) override {
    if (const auto refused = checkOptions(options)) {
      co_return ReadResult{refused, std::nullopt};
    }
    if (const auto state = co_await defaultCollectionState()) {
      co_return ReadResult{state, std::nullopt};
    }
    auto* job = new QKeychain::ReadPasswordJob(QString::fromStdString(options.accountName));
    job->setAutoDelete(false);
    job->setInsecureFallback(false);
    job->setKey(QString::fromStdString(key));
    co_await run(job);
    const QKeychain::Error error = job->error();
    const QByteArray data = job->binaryData();
    job->deleteLater();
    if (error == QKeychain::NoError) {
      co_return ReadResult{std::nullopt, data.toStdString()};
    }
    if (error != QKeychain::EntryNotFound) {
      co_return ReadResult{mapJobError(error), std::nullopt};
    }
    // "No item" counts only while the collection is there and unlocked.
    if (const auto state = co_await defaultCollectionState()) {
      co_return ReadResult{state, std::nullopt};
    }
    co_return ReadResult{std::nullopt, std::nullopt};
  }

  QCoro::Task<std::optional<StoreError>> write(std::string key, std::string value, StoreOptions options) override {
    if (const auto refused = checkOptions(options)) {
      co_return refused;
    }
    if (const auto state = co_await defaultCollectionState()) {
      co_return state;
    }
    auto* job = new QKeychain::WritePasswordJob(QString::fromStdString(options.accountName));
    job->setAutoDelete(false);
    job->setInsecureFallback(false);
    job->setKey(QString::fromStdString(key));
    job->setTextData(QString::fromStdString(value));
    co_await run(job);
    const QKeychain::Error error = job->error();
    job->deleteLater();
    if (error != QKeychain::NoError) {
      co_return mapJobError(error);
    }
    co_return std::nullopt;
  }
};

}  // namespace

std::shared_ptr<SecureStore> makeSecretServiceStore() { return std::make_shared<SecretServiceStore>(); }

}  // namespace kvr::keychain
