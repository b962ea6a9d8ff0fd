// The self-updater behind the update gate.
//
// It reads the signed release feed over HTTPS (the fixed feed address, no
// redirects, size limits), verifies the feed's Ed25519 signature with the
// bundle's 32-byte public key, and for a newer release downloads the package
// from the feed's own origin, checks its exact size and its Ed25519 signature,
// and only then offers it to the user; with the user's approval the verified
// file is handed to the system's package installer. Nothing unverified is
// ever opened, unpacked or run.
//
// The feed's format and its reader are in host/update/update_feed.h; the
// installation as root, which checks the signature again on the bytes it
// installs, in host/update/package_install.h.
#pragma once

#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include <qcoro/qcorotask.h>

#include "host/app/update_gate.h"
#include "host/update/update_feed.h"
#include "platform/clock/clock.h"

class QWidget;

namespace kvr::host {

// What one check found.
struct CheckResult {
  std::optional<UpdateError> error;
  std::optional<Release> release;  // a release newer than the running version
  QByteArray package;              // its verified bytes, when downloaded
};

struct FetchSetup {
  QUrl feedUrl;
  QByteArray publicKey;
  QString currentVersion;
  bool download = true;  // fetch and verify the package of a newer release
  QList<QSslCertificate> trustAnchors;  // empty: the system's trust store
  Clock* clock = nullptr;
};

// Fetches and verifies the feed, and the package of a newer release. Never throws.
QCoro::Task<CheckResult> checkForUpdate(FetchSetup setup);

// Hands a verified package file of release to the system's package installer.
using PackageInstaller = std::function<bool(const QString& packagePath, const Release& release)>;
// The program and arguments that install packagePath as root: pkexec, by
// its absolute path, starting the update helper by its absolute path with
// the package and the release's signature (the helper verifies a private
// copy against the key built into it).
QStringList systemInstallerCommand(const QString& packagePath, const Release& release);
// Starts systemInstallerCommand; pkexec asks for the administrator's approval itself.
bool installWithSystemInstaller(const QString& packagePath, const Release& release);

// Asks the user whether to install release; answers through done, once.
using ApprovalPrompt = std::function<void(const Release& release, std::function<void(bool)> done)>;

struct FeedUpdaterOptions {
  QList<QSslCertificate> trustAnchors;  // empty: the system's trust store
  Clock* clock = nullptr;               // null: the system clock
  QString settingsPath;                 // where the automatic settings are kept
  QString downloadFolder;               // where verified packages are written (made private)
  ApprovalPrompt approve;               // null: a dialog
  PackageInstaller install;             // null: installWithSystemInstaller
  std::function<void(const QString& text)> notify;  // user-facing notes; null: a dialog
};

// The updater for a passed gate.
std::unique_ptr<UpdaterController> makeFeedUpdater(const UpdaterSetup& setup, FeedUpdaterOptions options = {});

}  // namespace kvr::host
