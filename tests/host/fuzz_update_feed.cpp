// Fuzzes the release feed's reader. The document reader runs on the input as
// it is (as it does once a signature has verified), and the signed-feed
// parse runs on it as a whole body under a fixed key. An accepted release
// must keep the promises of the reader: https on the feed's origin, a
// bounded address, a valid version, a length within the limit, 64 bytes of
// signature.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "host/update/update_feed.h"

using namespace kvr::host;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const QUrl feed(QStringLiteral("https://www.kelvora.example/updates/linux/appcast.xml"));
  static const QByteArray key(32, 1);
  const QByteArray input(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  const auto document = parseFeedDocument(input, feed);
  if (document && *document) {
    const Release& release = **document;
    if (release.url.scheme() != QLatin1String("https") || release.url.host() != feed.host() ||
        release.url.toString().size() > 4 * kMaxReleaseUrlLength || !compareVersions(release.version, "1") ||
        release.length <= 0 || release.length > kMaxPackageBytes || release.signature.size() != 64) {
      std::abort();
    }
  }
  const auto signedFeed = parseSignedFeed(input, key, feed);
  if (std::holds_alternative<std::optional<Release>>(signedFeed)) std::abort();  // nobody holds the key's secret
  return 0;
}
