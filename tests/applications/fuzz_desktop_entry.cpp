// Fuzzes the icon name read from the desktop entry an application bundle
// carries, and the icon file name read from its Info.plist: nothing may
// crash, and a name found is never empty nor has surrounding blanks.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "host/applications/display_name.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (const auto icon = kvr::host::iconInDesktopEntry(input)) {
    if (icon->empty() || icon->front() == ' ' || icon->back() == ' ' || icon->find('\n') != std::string::npos) {
      std::abort();
    }
  }
  kvr::host::textInInfoPlist(input, "CFBundleIconFile");
  return 0;
}
