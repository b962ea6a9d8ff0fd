// One running application per user: the first launch holds a lock file and a
// local socket in the user's private runtime folder; a later launch connects
// to it, which shows the running window, and ends.
#pragma once

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>
#include <memory>

namespace kvr::host {

class SingleInstance : public QObject {
  Q_OBJECT

 public:
  enum class Claim {
    primary,    // this process is the running application
    forwarded,  // another one runs and was asked to show its window
    failed,     // another one holds the lock but could not be reached
  };

  // Claims the application for this process in folder (created private when missing).
  static Claim claim(const QString& folder, std::unique_ptr<SingleInstance>& primary);
  // The user's private runtime folder for the application.
  static QString defaultFolder();

 signals:
  // A later launch asked for the window.
  void activated();

 private:
  explicit SingleInstance(std::unique_ptr<QLockFile> lock);
  std::unique_ptr<QLockFile> lock_;
  QLocalServer server_;
};

}  // namespace kvr::host
