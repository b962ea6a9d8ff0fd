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
// The feed is a small XML document followed by one signature line:
//   <?xml version="1.0" encoding="UTF-8"?>
//   <feed>
//     <release version="1.5.0" url="https://HOST/downloads/kelvora_1.5.0_amd64.deb"
//              length="1234567" signature="BASE64 of 64 bytes"/>
//   </feed>
//   <!-- signature: BASE64 of 64 bytes -->
// The feed signature covers every byte before "<!--"; a package signature
// covers the package's bytes.
#pragma once

#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QString>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include <qcoro/qcorotask.h>

#include "host/app/update_gate.h"
#include "platform/clock/clock.h"

class QWidget;

namespace kvr::host {

inline constexpr qint64 kMaxFeedBytes = 64 * 1024;
inline constexpr qint64 kMaxPackageBytes = 512LL * 1024 * 1024;

// True when signature is a valid Ed25519 signature of message under the 32-byte publicKey.
bool verifyEd25519(const QByteArray& publicKey, const QByteArray& message, const QByteArray& signature);

// One release of the feed.
struct Release {
  QString version;
  QUrl url;
  qint64 length = 0;
  QByteArray signature;  // 64 bytes
  friend bool operator==(const Release&, const Release&) = default;
};

// Why a feed or a package was refused.
enum class UpdateError {
  feedUnavailable,     // the feed could not be fetched (status, network, time-out, too large)
  feedUnsigned,        // no signature line, or a malformed one
  feedSignature,       // the feed's signature does not verify
  feedMalformed,       // the signed document is not a valid feed
  packageUnavailable,  // the package could not be fetched
  packageSize,         // the package's size differs from the feed's length
  packageSignature,    // the package's signature does not verify
};

// The newest release of a signed feed, none when the feed lists none. A
// release URL must be https on feedUrl's host and port.
std::variant<std::optional<Release>, UpdateError> parseSignedFeed(const QByteArray& body, const QByteArray& publicKey,
                                                                  const QUrl& feedUrl);

// Compares dotted numeric versions ("1.10.2"); none when either is not one.
std::optional<int> compareVersions(const QString& a, const QString& b);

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

// Hands a verified package file to the system's package installer.
using PackageInstaller = std::function<bool(const QString& packagePath)>;
// The system's installer: pkexec with apt-get, which asks for the administrator's approval itself.
bool installWithSystemInstaller(const QString& packagePath);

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
