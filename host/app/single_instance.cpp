#include "host/app/single_instance.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>

namespace kvr::host {
namespace {

constexpr int kConnectWaitMs = 3000;
constexpr int kRetryMs = 50;

QString socketPath(const QString& folder) { return QDir(folder).filePath(QStringLiteral("instance")); }

}  // namespace

QString SingleInstance::defaultFolder() {
  QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (runtime.isEmpty() || !QDir::isAbsolutePath(runtime)) {
    // Qt makes this folder private to the user when it has to create it.
    runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  }
  return QDir(runtime).filePath(QStringLiteral("kelvora"));
}

SingleInstance::SingleInstance(std::unique_ptr<QLockFile> lock) : lock_(std::move(lock)) {
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  connect(&server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* socket = server_.nextPendingConnection()) {
      // The connection itself is the request; nothing it sends is read.
      socket->disconnectFromServer();
      socket->deleteLater();
      emit activated();
    }
  });
}

SingleInstance::Claim SingleInstance::claim(const QString& folder, std::unique_ptr<SingleInstance>& primary) {
  if (!QDir().mkpath(folder)) return Claim::failed;
  QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  auto lock = std::make_unique<QLockFile>(QDir(folder).filePath(QStringLiteral("instance.lock")));
  lock->setStaleLockTime(0);  // stale only when its process is gone
  if (lock->tryLock(0)) {
    auto instance = std::unique_ptr<SingleInstance>(new SingleInstance(std::move(lock)));
    QLocalServer::removeServer(socketPath(folder));  // left by a process that died
    if (!instance->server_.listen(socketPath(folder))) return Claim::failed;
    primary = std::move(instance);
    return Claim::primary;
  }
  // The holder may still be starting: it listens right after taking the lock.
  QLocalSocket socket;
  QDeadlineTimer deadline(kConnectWaitMs);
  for (;;) {
    socket.connectToServer(socketPath(folder));
    if (socket.waitForConnected(static_cast<int>(deadline.remainingTime()))) break;
    if (deadline.hasExpired()) return Claim::failed;
    QThread::msleep(kRetryMs);
  }
  socket.write("show\n");
  socket.waitForBytesWritten(kConnectWaitMs);
  socket.disconnectFromServer();
  return Claim::forwarded;
}

}  // namespace kvr::host
