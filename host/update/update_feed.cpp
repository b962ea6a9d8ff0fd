/*
 * Checks and reads the signed release feed. parseSignedFeed splits off the last signature line,
 * verifies the bytes before it with verifyEd25519, and only then hands them to parseFeedDocument.
 * That reader walks the XML token by token and accepts only a bare feed root with release
 * children. It validates each release through readRelease and keeps the highest version by
 * compareVersions.
 */
#include "host/update/update_feed.h"

#include <openssl/evp.h>

#include <QStringList>
#include <QXmlStreamReader>
#include <algorithm>
#include <memory>

#include "host/update/base64.h"

namespace kvr::host {
namespace {

constexpr const char* kSignatureLineStart = "<!-- signature: ";
constexpr const char* kSignatureLineEnd = " -->";

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Refuses empty text, text longer than maxLength, and any character that is not an ASCII digit;
// "0" and leading zeros pass.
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
  // Exactly four attributes are allowed, so an extra one invalidates the release; a missing one of
  // the four fails its own check below.
  if (attributes.size() != 4) return std::nullopt;
  Release release;
  // Nothing longer than a valid value is kept: a version is at most four
  // parts of nine digits, a package address is bounded, a signature is 64 bytes.
  const QStringView version = attributes.value(QLatin1String("version"));
  // 4 * 9 + 3 = 39: four nine-digit parts and three dots.
  if (version.size() > 4 * 9 + 3) return std::nullopt;
  release.version = version.toString();
  // Comparing the version with itself only checks that it parses: nullopt means it is not one to
  // four dot-separated parts of one to nine digits.
  if (!compareVersions(release.version, release.version)) return std::nullopt;
  const QStringView url = attributes.value(QLatin1String("url"));
  if (url.size() > kMaxReleaseUrlLength) return std::nullopt;
  release.url = QUrl(url.toString(), QUrl::StrictMode);
  if (!sameOrigin(release.url, feedUrl)) return std::nullopt;
  const QStringView length = attributes.value(QLatin1String("length"));
  // At most ten digits reach toLongLong, so the number cannot overflow; the range check below then
  // bounds it by kMaxPackageBytes.
  if (!isDigits(length, 10)) return std::nullopt;
  release.length = length.toLongLong();
  if (release.length <= 0 || release.length > kMaxPackageBytes) return std::nullopt;
  const auto signature = decodeBase64Exactly(attributes.value(QLatin1String("signature")), 64);
  if (!signature) return std::nullopt;
  release.signature = *signature;
  return release;
}

}  // namespace

std::optional<QByteArray> decodeBase64Exactly(QStringView text, qsizetype size) {
  // Characters outside Latin-1 become '?', which no Base64 text holds.
  if (size <= 0) return std::nullopt;
  const QByteArray latin1 = text.toLatin1();
  const std::string decoded = update::decodeBase64Exactly(std::string_view(latin1.constData(), static_cast<std::size_t>(latin1.size())),
                                                          static_cast<std::size_t>(size));
  if (decoded.empty()) return std::nullopt;
  return QByteArray(decoded.data(), static_cast<qsizetype>(decoded.size()));
}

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
  // Missing parts count as zero, so "1.2" equals "1.2.0", and nine-digit parts fit in long long.
  // Example: "1.10" against "1.9" compares 10 with 9 and gives 1.
  for (qsizetype i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    const long long x = i < pa.size() ? pa[i].toLongLong() : 0;
    const long long y = i < pb.size() ? pb[i].toLongLong() : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

std::optional<std::optional<Release>> parseFeedDocument(const QByteArray& document, const QUrl& feedUrl) {
  if (document.size() > kMaxFeedBytes) return std::nullopt;
  QXmlStreamReader xml(document);
  // Only the newest release is kept while reading, whatever the feed lists.
  std::optional<Release> newest;
  int depth = 0;
  bool sawRoot = false;
  while (!xml.atEnd()) {
    switch (xml.readNext()) {
      case QXmlStreamReader::StartElement:
        ++depth;
        if (depth == 1) {
          // A second root element, a root not named feed, or a root with attributes makes the
          // document invalid.
          if (sawRoot || xml.name() != QLatin1String("feed") || !xml.attributes().isEmpty()) return std::nullopt;
          sawRoot = true;
        } else if (depth == 2 && xml.name() == QLatin1String("release")) {
          auto release = readRelease(xml.attributes(), feedUrl);
          if (!release) return std::nullopt;
          // Only a strictly greater version replaces the kept one, so among equal versions the
          // first listed wins. The dereference holds because readRelease has already checked both
          // versions.
          if (!newest || *compareVersions(release->version, newest->version) > 0) newest = std::move(release);
        } else {
          return std::nullopt;
        }
        break;
      case QXmlStreamReader::EndElement:
        --depth;
        break;
      case QXmlStreamReader::Characters:
        // Only whitespace text is allowed between elements; DTDs, entity references and processing
        // instructions are refused outright.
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
  return newest;
}

std::variant<std::optional<Release>, UpdateError> parseSignedFeed(const QByteArray& body, const QByteArray& publicKey,
                                                                  const QUrl& feedUrl) {
  if (body.size() > kMaxFeedBytes) return UpdateError::feedUnavailable;
  // The last "\n<!-- signature: " decides. Example: for "...</feed>\n<!-- signature: S -->\n",
  // signedPart ends with "</feed>\n", and line is "<!-- signature: S -->" once the final newline
  // is chopped.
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
  // The signature is checked before the document is parsed, so the XML reader only ever sees
  // signed bytes.
  if (!verifyEd25519(publicKey, signedPart, *signature)) return UpdateError::feedSignature;

  auto newest = parseFeedDocument(signedPart, feedUrl);
  if (!newest) return UpdateError::feedMalformed;
  return std::move(*newest);
}

}  // namespace kvr::host
