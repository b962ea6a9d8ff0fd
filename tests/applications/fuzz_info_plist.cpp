// Fuzzes the display name read from an application's Info.plist, which
// whoever made the bundle wrote: nothing may crash, and a name found is
// fitted to be shown (no controls or bidirectional controls, at most 255
// code points).
#include <QList>
#include <QString>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "host/applications/display_name.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto name = kvr::host::displayNameInInfoPlist(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!name) return 0;
  const QList<uint> points = QString::fromStdString(*name).toUcs4();
  if (static_cast<std::size_t>(points.size()) > kvr::host::kMaxDisplayNameLength) std::abort();
  for (uint c : points) {
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f) || (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069)) {
      std::abort();
    }
  }
  if (kvr::host::fitDisplayName(QString::fromStdString(*name)) != *name) std::abort();
  return 0;
}
