// An application's own icon, as the pass list shows it beside the
// application's name.
//
// Where it comes from, in this order:
//   1. the bundle's own image: "CFBundleIconFile" of its Info.plist, a file
//      name in Contents/Resources (".png" added when it has no extension);
//   2. the icon named by "Icon=" in the desktop entry the bundle carries,
//      Contents/Resources/<the bundle's name without ".app">.desktop,
//      resolved through the icon theme (hicolor, then pixmaps) in the data
//      folders.
// Every file is read through readLocalFile (no FIFO or device waits, a size
// limit), an image's declared size is checked before it is decoded, and the
// icon is sent as a PNG of at most kIconSide pixels a side.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/toolkit/encodable_value.h"

namespace kvr::host {

// Image files larger than this are not read.
inline constexpr std::size_t kMaxIconFileBytes = 1024 * 1024;
// Images declaring a side longer than this are not decoded.
inline constexpr int kMaxIconSourceSide = 4096;
// The icon sent fits in a square of this side (32 points, twice for dense screens).
inline constexpr int kIconSide = 64;
// The largest icon sent: what the client app keeps.
inline constexpr std::size_t kMaxIconBytes = 131072;

// The folders searched for themed icons: $XDG_DATA_HOME (else ~/.local/share)
// and each of $XDG_DATA_DIRS (else /usr/local/share and /usr/share).
std::vector<std::string> iconDataDirectories();

// The icon of the bundle at location as PNG bytes, or nothing when it has
// none that can be shown. Any thread.
std::optional<toolkit::Bytes> applicationIcon(const std::string& location,
                                              const std::vector<std::string>& dataDirectories = iconDataDirectories());

// The image bytes made into the icon sent, or nothing when they are no image
// that can be shown (unknown format, broken, or a side above
// kMaxIconSourceSide).
std::optional<toolkit::Bytes> iconFromImage(const std::string& image);

}  // namespace kvr::host
