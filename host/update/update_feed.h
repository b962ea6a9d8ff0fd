// The signed release feed and the Ed25519 checks of the self-updater, kept
// free of coroutines and of the network so the fuzzer and the tools can use
// them.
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
#include <QString>
#include <QStringView>
#include <QUrl>
#include <optional>
#include <variant>

namespace kvr::host {

inline constexpr qint64 kMaxFeedBytes = 64 * 1024;
inline constexpr qint64 kMaxPackageBytes = 512LL * 1024 * 1024;
// The longest package address a feed may give.
inline constexpr qsizetype kMaxReleaseUrlLength = 2048;

// Exactly size bytes in standard Base64, as update::decodeBase64Exactly reads
// it; none otherwise.
std::optional<QByteArray> decodeBase64Exactly(QStringView text, qsizetype size);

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

// The newest release of a feed document whose signature has been checked
// (none inside when it lists none); nothing when it is not a valid feed.
std::optional<std::optional<Release>> parseFeedDocument(const QByteArray& document, const QUrl& feedUrl);

// Compares dotted numeric versions ("1.10.2"); none when either is not one.
std::optional<int> compareVersions(const QString& a, const QString& b);

}  // namespace kvr::host
