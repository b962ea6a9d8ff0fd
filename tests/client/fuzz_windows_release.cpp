// Fuzzes the latest-release document's parse as the update service runs it:
// strict JSON decoding, then the release rules. An accepted release must hold
// the rules' promises and read back the same from its own document.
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

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const WindowsRelease release = WindowsRelease::parse(decodeJson(text));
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
