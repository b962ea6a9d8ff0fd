/*
 * Finds an application's icon by trying the image named in the bundle's Info.plist, then the name
 * from its desktop entry in each data folder's hicolor theme and pixmaps. Every name read from a
 * file must pass plainName before it is joined to a path, and every read goes through
 * readLocalFile with a byte limit. iconFromImage checks the declared size before decoding, shrinks
 * the image to kIconSide and re-encodes it as PNG. The first candidate that yields a usable image
 * wins.
 */
#include "host/applications/application_icon.h"

#include <QBuffer>
#include <QByteArray>
#include <QDir>
#include <QImage>
#include <QImageReader>

#include <cstdlib>
#include <filesystem>

#include "host/applications/display_name.h"
#include "platform/bundle/local_file.h"

namespace kvr::host {
namespace fs = std::filesystem;

namespace {

// Desktop entries and Info.plist files larger than this are not read.
constexpr std::size_t kMaxDescriptionBytes = 1024 * 1024;

// A name that stays inside the folder it is looked up in: one path
// component, not hidden, of the characters icon and file names use.
bool plainName(const std::string& name) {
  // '/' is outside the allowed set and a leading '.' is refused, so "../x" and "a/b" both fail and
  // the joined path stays one component below the folder.
  if (name.empty() || name.size() > 255 || name.front() == '.') return false;
  for (unsigned char c : name) {
    const bool fits = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '_' || c == '-' || c == '+' || c == ' ';
    if (!fits) return false;
  }
  return true;
}

std::optional<toolkit::Bytes> iconFile(const fs::path& path) {
  const std::optional<std::string> image = platform::readLocalFile(path, kMaxIconFileBytes);
  if (!image) return std::nullopt;
  // A file that is no usable image yields nothing, like a missing one, so callers fall through to
  // the next candidate.
  return iconFromImage(*image);
}

// 1. The image the bundle's Info.plist names.
std::optional<toolkit::Bytes> bundleIcon(const fs::path& bundle) {
  const std::optional<std::string> plist = platform::readLocalFile(bundle / "Contents/Info.plist", kMaxDescriptionBytes);
  if (!plist) return std::nullopt;
  const std::optional<std::string> name = textInInfoPlist(*plist, "CFBundleIconFile");
  if (!name || !plainName(*name)) return std::nullopt;
  const fs::path resources = bundle / "Contents/Resources";
  // A name with an extension is tried as is first, with name + ".png" as the fallback: "App" tries
  // App.png, "App.icns" tries App.icns then App.icns.png.
  if (fs::path(*name).has_extension()) {
    if (auto icon = iconFile(resources / *name)) return icon;
  }
  return iconFile(resources / (*name + ".png"));
}

// 2. The themed icon of the bundle's desktop entry: the largest size up to
// 256 that is not below kIconSide, else the nearest smaller one, in each
// data folder's hicolor theme, then in pixmaps.
std::optional<toolkit::Bytes> themedIcon(const fs::path& bundle, const std::vector<std::string>& dataDirectories) {
  const fs::path entryPath = bundle / "Contents/Resources" / (bundle.stem().string() + ".desktop");
  const std::optional<std::string> entry = platform::readLocalFile(entryPath, kMaxDescriptionBytes);
  if (!entry) return std::nullopt;
  const std::optional<std::string> name = iconInDesktopEntry(*entry);
  if (!name || !plainName(*name)) return std::nullopt;
  // The order tries 64 and up first, then below 64 descending, so the first hit is the smallest
  // size not below 64, else the largest smaller one; each folder's sizes are all tried before the
  // next folder.
  static const char* const kSizes[] = {"64x64", "96x96", "128x128", "256x256", "48x48", "32x32", "24x24", "16x16"};
  for (const std::string& data : dataDirectories) {
    for (const char* size : kSizes) {
      if (auto icon = iconFile(fs::path(data) / "icons/hicolor" / size / "apps" / (*name + ".png"))) return icon;
    }
  }
  for (const std::string& data : dataDirectories) {
    if (auto icon = iconFile(fs::path(data) / "pixmaps" / (*name + ".png"))) return icon;
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> iconDataDirectories() {
  std::vector<std::string> folders;
  const char* home = std::getenv("XDG_DATA_HOME");
  // An unset, empty or relative XDG_DATA_HOME falls back to ~/.local/share.
  folders.push_back(home && *home == '/' ? std::string(home) : QDir::homePath().toStdString() + "/.local/share");
  const char* dirs = std::getenv("XDG_DATA_DIRS");
  const std::string list = dirs && *dirs ? dirs : "/usr/local/share:/usr/share";
  std::size_t start = 0;
  // The loop also visits the piece after the last ':'; for "/a::b" it keeps "/a" and drops the
  // empty piece and the relative "b".
  while (start <= list.size()) {
    const std::size_t end = std::min(list.find(':', start), list.size());
    const std::string folder = list.substr(start, end - start);
    if (!folder.empty() && folder.front() == '/') folders.push_back(folder);
    start = end + 1;
  }
  return folders;
}

std::optional<toolkit::Bytes> iconFromImage(const std::string& image) {
  // fromRawData does not copy, so image must outlive bytes, buffer and reader, which it does
  // within this call.
  QByteArray bytes = QByteArray::fromRawData(image.data(), static_cast<qsizetype>(image.size()));
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  reader.setDecideFormatFromContent(true);
  // The declared size first: a small file may claim a huge image.
  const QSize declared = reader.size();
  // reader.size() reads only the header; an invalid size, as for an unknown format, is refused
  // too.
  if (!declared.isValid() || declared.width() > kMaxIconSourceSide || declared.height() > kMaxIconSourceSide) {
    return std::nullopt;
  }
  QImage decoded;
  if (!reader.read(&decoded) || decoded.isNull()) return std::nullopt;
  // KeepAspectRatio keeps the proportions: 200x100 becomes 64x32, and smaller images keep their
  // size.
  if (decoded.width() > kIconSide || decoded.height() > kIconSide) {
    decoded = decoded.scaled(kIconSide, kIconSide, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  }
  QByteArray png;
  QBuffer out(&png);
  out.open(QIODevice::WriteOnly);
  if (!decoded.save(&out, "PNG") || png.isEmpty() || static_cast<std::size_t>(png.size()) > kMaxIconBytes) {
    return std::nullopt;
  }
  return toolkit::Bytes(png.begin(), png.end());
}

std::optional<toolkit::Bytes> applicationIcon(const std::string& location,
                                              const std::vector<std::string>& dataDirectories) {
  fs::path bundle = fs::path(location).lexically_normal();
  // lexically_normal keeps a trailing slash as an empty file name, so "/A/X.app/" turns into
  // "/A/X.app" here.
  if (!bundle.has_filename()) bundle = bundle.parent_path();  // a trailing slash
  if (auto icon = bundleIcon(bundle)) return icon;
  return themedIcon(bundle, dataDirectories);
}

}  // namespace kvr::host
