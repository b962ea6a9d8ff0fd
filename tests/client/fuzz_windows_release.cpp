// Fuzzes the latest-release document's parse as the update service runs it:
// strict JSON decoding, then the release rules. An accepted release must hold
// the rules' promises and read back the same from its own document. With the
// first byte odd, the rest is the whole document; with it even, the rest is
// the version of an otherwise good document whose address follows it, so
// the version rules and the accepted path are reached too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "client/client_errors.h"
#include "client/windows_release.h"

using namespace kvr::client;

namespace {

Json documentOf(const WindowsRelease& release) {
  Json doc = Json::object();
  doc["schema_version"] = 1;
  doc["platform"] = "windows";
  doc["architecture"] = "x64";
  doc["version"] = release.version;
  doc["build"] = release.build;
  doc["bytes"] = release.bytes;
  doc["sha256"] = release.sha256;
  doc["download_url"] = release.downloadUri;
  return doc;
}

}  // namespace

static Json documentFor(std::string_view text) {
  WindowsRelease release;
  release.version = std::string(text);
  release.build = 8;
  release.bytes = 4;
  release.sha256 = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  release.downloadUri = WindowsRelease::installerAddress(WindowsRelease::defaultOrigin(), text);
  Json doc = documentOf(release);
  return doc;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  try {
    const bool whole = (data[0] & 1) != 0;
    if (!whole && !validUtf8(text)) {
      return 0;  // a JSON string holds only text
    }
    const WindowsRelease release = WindowsRelease::parse(whole ? decodeJson(text) : documentFor(text));
    WindowsRelease::versionParts(release.version);
    if (release.build < 1 || release.build > kMaxWindowsBuild || release.bytes < 1 ||
        release.bytes > kMaxWindowsInstallerBytes || release.sha256.size() != 64 ||
        release.downloadUri != WindowsRelease::installerAddress(WindowsRelease::defaultOrigin(), release.version) ||
        WindowsRelease::parse(documentOf(release)) != release) {
      std::abort();
    }
    for (char c : release.sha256) {
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
        std::abort();
      }
    }
  } catch (const ClientError& e) {
    if (e.kind() != ClientError::Kind::format) {
      std::abort();
    }
  }
  return 0;
}
