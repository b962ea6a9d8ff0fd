// Each application's own icon: from its bundle's image or from the icon theme
// through the desktop entry it carries, on real bundle folders and a data
// folder of the test's own; whatever sits at those paths, the answer comes at
// once and is a small PNG or nothing.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QImage>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/applications/application_icon.h"
#include "host/applications/application_list.h"
#include "tests/applications/application_fixture.h"

namespace kvr::host {
namespace {
namespace fs = std::filesystem;
using kvr::testing::TempDir;

// Encodes a solid image of one colour as PNG bytes in memory, so a case can check the size and the
// centre colour of the answer.
std::string png(int width, int height, QColor colour) {
  QImage image(width, height, QImage::Format_ARGB32);
  image.fill(colour);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes.toStdString();
}

// Creates the parent folders first; truncation lets a later write replace an earlier one.
void write(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::string plist(const std::string& dict) {
  return "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict>" + dict + "</dict></plist>\n";
}
// Names the bundle's image through CFBundleIconFile in a minimal Info.plist.
std::string iconFileKey(const std::string& name) { return plist("<key>CFBundleIconFile</key><string>" + name + "</string>"); }
// Icon= sits in the [Desktop Entry] group, the only place the lookup is expected to take it from.
std::string desktopEntry(const std::string& icon) {
  return "[Desktop Entry]\nType=Application\nName=App\nIcon=" + icon + "\n";
}

// Decodes as PNG only, so an answer in any other format comes back as a null image.
QImage decoded(const toolkit::Bytes& bytes) {
  return QImage::fromData(QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size())),
                          "PNG");
}

// What an icon must decode to: its pixel size and the colour at its centre.
struct Shown {
  QSize size;
  QColor colour;
};

// Each case builds a fresh bundle and data folder, asks for the icon and compares the result with
// what should be shown, or with no icon at all.
TEST(ApplicationIcon, SourcesAndWhatIsRefused) {
  const QColor red(0xE6, 0x30, 0x20), blue(0x20, 0x50, 0xD0), green(0x20, 0xA0, 0x40), yellow(0xF0, 0xC0, 0x10);
  struct Case {
    const char* what;
    std::function<void(const fs::path& bundle, const fs::path& data)> make;
    std::optional<Shown> shown;  // none: no icon
  };
  const Case cases[] = {
      {"the bundle's image, named with its extension",
       [&](const fs::path& b, const fs::path&) {
         write(b / "Contents/Info.plist", iconFileKey("AppIcon.png"));
         // A 256-pixel square comes back 64 by 64, so larger images are scaled down to a 64-pixel
         // side.
         write(b / "Contents/Resources/AppIcon.png", png(256, 256, red));
       },
       Shown{{64, 64}, red}},
      {"the bundle's image, named without extension, not enlarged",
       [&](const fs::path& b, const fs::path&) {
         write(b / "Contents/Info.plist", iconFileKey("AppIcon"));
         // The name has no extension and a .png file is found; the 32-pixel image stays 32, so
         // nothing is enlarged.
         write(b / "Contents/Resources/AppIcon.png", png(32, 32, blue));
       },
       Shown{{32, 32}, blue}},
      {"a wide image keeps its shape",
       [&](const fs::path& b, const fs::path&) {
         write(b / "Contents/Info.plist", iconFileKey("Wide.png"));
         // Both sides shrink by the same factor of four, from 256 by 128 to 64 by 32.
         write(b / "Contents/Resources/Wide.png", png(256, 128, blue));
       },
       Shown{{64, 32}, blue}},
      {"the desktop entry's icon through the theme, the size nearest above 64 first",
       [&](const fs::path& b, const fs::path& d) {
         write(b / "Contents/Resources/App.desktop", desktopEntry("example-app"));
         write(d / "icons/hicolor/48x48/apps/example-app.png", png(48, 48, green));
         // The 128 size is chosen over 48 and scaled down to 64, which the yellow centre shows.
         write(d / "icons/hicolor/128x128/apps/example-app.png", png(128, 128, yellow));
       },
       Shown{{64, 64}, yellow}},
      {"the theme's smaller size when there is no larger one",
       [&](const fs::path& b, const fs::path& d) {
         write(b / "Contents/Resources/App.desktop", desktopEntry("example-app"));
         // Only 48 exists, and it comes back at 48 since it is not enlarged.
         write(d / "icons/hicolor/48x48/apps/example-app.png", png(48, 48, green));
       },
       Shown{{48, 48}, green}},
      {"pixmaps when the theme has none",
       [&](const fs::path& b, const fs::path& d) {
         write(b / "Contents/Resources/App.desktop", desktopEntry("example-app"));
         write(d / "pixmaps/example-app.png", png(64, 64, green));
       },
       Shown{{64, 64}, green}},
      {"the bundle's own image before the desktop entry's",
       [&](const fs::path& b, const fs::path& d) {
         write(b / "Contents/Info.plist", iconFileKey("AppIcon"));
         // Both sources exist; the red answer shows that the bundle's own image wins.
         write(b / "Contents/Resources/AppIcon.png", png(64, 64, red));
         write(b / "Contents/Resources/App.desktop", desktopEntry("example-app"));
         write(d / "pixmaps/example-app.png", png(64, 64, green));
       },
       Shown{{64, 64}, red}},
      {"a missing own image falls back to the desktop entry's",
       [&](const fs::path& b, const fs::path& d) {
         // "Gone" names no file in Resources, so the lookup goes on to the desktop entry.
         write(b / "Contents/Info.plist", iconFileKey("Gone"));
         write(b / "Contents/Resources/App.desktop", desktopEntry("example-app"));
         write(d / "pixmaps/example-app.png", png(64, 64, green));
       },
       Shown{{64, 64}, green}},
      {"no icon anywhere", [&](const fs::path& b, const fs::path&) { write(b / "Contents/Info.plist", plist("")); },
       std::nullopt},
      {"an image name that leaves the resources",
       [&](const fs::path& b, const fs::path&) {
         write(b / "Contents/Info.plist", iconFileKey("../../Outside.png"));
         write(b.parent_path() / "Outside.png", png(64, 64, red));
       },
       std::nullopt},
      {"a theme name that is a path",
       [&](const fs::path& b, const fs::path& d) {
         // An absolute path as Icon= gives no icon, even though a valid image sits at that path.
         write(b / "Contents/Resources/App.desktop", desktopEntry((d / "pixmaps/example-app.png").string()));
         write(d / "pixmaps/example-app.png", png(64, 64, green));
       },
       std::nullopt},
      {"Icon= outside the desktop entry's group",
       [&](const fs::path& b, const fs::path& d) {
         // Icon= appears only in an action group, and the [Desktop Entry] group has none.
         write(b / "Contents/Resources/App.desktop", "[Desktop Action New]\nIcon=example-app\n[Desktop Entry]\nName=A\n");
         write(d / "pixmaps/example-app.png", png(64, 64, green));
       },
       std::nullopt},
      {"a FIFO at the image",
       [&](const fs::path& b, const fs::path&) {
         write(b / "Contents/Info.plist", iconFileKey("AppIcon.png"));
         fs::create_directories(b / "Contents/Resources");
         // The answer must come at once even though opening a FIFO for reading would wait for a
         // writer; ASSERT here leaves only the lambda.
         ASSERT_EQ(::mkfifo((b / "Contents/Resources/AppIcon.png").c_str(), 0600), 0);
       },
       std::nullopt},
      {"a FIFO at the desktop entry",
       [&](const fs::path& b, const fs::path&) {
         fs::create_directories(b / "Contents/Resources");
         // With no Info.plist, the desktop entry is the only source, and it is a FIFO.
         ASSERT_EQ(::mkfifo((b / "Contents/Resources/App.desktop").c_str(), 0600), 0);
       },
       std::nullopt},
      {"not an image",
       [&](const fs::path& b, const fs::path&) {
         write(b / "Contents/Info.plist", iconFileKey("AppIcon.png"));
         write(b / "Contents/Resources/AppIcon.png", "#!/bin/sh\necho not an image\n");
       },
       std::nullopt},
      {"a cut-off image",
       [&](const fs::path& b, const fs::path&) {
         write(b / "Contents/Info.plist", iconFileKey("AppIcon.png"));
         // The first 60 bytes of a valid PNG: a header with its image data cut off.
         write(b / "Contents/Resources/AppIcon.png", png(256, 256, red).substr(0, 60));
       },
       std::nullopt},
      {"an image file above the size limit",
       [&](const fs::path& b, const fs::path&) {
         write(b / "Contents/Info.plist", iconFileKey("AppIcon.png"));
         // A valid PNG followed by kMaxIconFileBytes zero bytes is over the file limit by the
         // PNG's own length, though its start decodes.
         write(b / "Contents/Resources/AppIcon.png", png(64, 64, red) + std::string(kMaxIconFileBytes, '\0'));
       },
       std::nullopt},
      {"a small file declaring a side above the limit",
       [&](const fs::path& b, const fs::path&) {
         write(b / "Contents/Info.plist", iconFileKey("AppIcon.png"));
         // Only a few bytes long, but the header declares a width one above kMaxIconSourceSide.
         write(b / "Contents/Resources/AppIcon.png", png(kMaxIconSourceSide + 1, 1, red));
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh temporary root per case, so no case sees another's files.
    TempDir dir;
    const fs::path bundle = fs::path(dir.path()) / "Applications/App.app";
    const fs::path data = fs::path(dir.path()) / "share";
    fs::create_directories(bundle / "Contents/MacOS");
    fs::create_directories(data);
    c.make(bundle, data);
    const auto started = std::chrono::steady_clock::now();
    // The test's own data folder is the only data folder passed.
    const std::optional<toolkit::Bytes> icon = applicationIcon(bundle.string(), {data.string()});
    // Five seconds bounds each lookup; the FIFO cases rely on it returning at once.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    ASSERT_EQ(icon.has_value(), c.shown.has_value());
    if (!icon) continue;
    EXPECT_LE(icon->size(), kMaxIconBytes);
    const QImage image = decoded(*icon);
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.size(), c.shown->size);
    // rgb() makes alpha opaque, so only red, green and blue are compared at the centre pixel.
    EXPECT_EQ(image.pixelColor(image.width() / 2, image.height() / 2).rgb(), c.shown->colour.rgb());
  }
}

TEST(ApplicationIcon, DataFoldersFromTheEnvironment) {
  // Saves both variables for 779 and 780; isNull tells an unset variable from one set to empty.
  const QByteArray home = qgetenv("XDG_DATA_HOME"), dirs = qgetenv("XDG_DATA_DIRS");
  qputenv("XDG_DATA_HOME", "/home/someone/.data");
  qputenv("XDG_DATA_DIRS", "/opt/share::relative:/usr/share");
  // The empty and relative entries are dropped, and the order is kept with the home folder first.
  EXPECT_EQ(iconDataDirectories(), (std::vector<std::string>{"/home/someone/.data", "/opt/share", "/usr/share"}));
  qunsetenv("XDG_DATA_DIRS");
  EXPECT_EQ(iconDataDirectories(),
            (std::vector<std::string>{"/home/someone/.data", "/usr/local/share", "/usr/share"}));
  home.isNull() ? qunsetenv("XDG_DATA_HOME") : qputenv("XDG_DATA_HOME", home);
  dirs.isNull() ? qunsetenv("XDG_DATA_DIRS") : qputenv("XDG_DATA_DIRS", dirs);
}

// A signed application with an image of its own: its entry, as listed and
// as sent over the channel, carries the icon; one without has no "icon".
TEST(ApplicationIcon, TravelsInTheListedEntry) {
  // Built once per process and never freed, so later runs of this test reuse its CA and template.
  static kvr::testing::ApplicationFixture* fixture = new kvr::testing::ApplicationFixture;
  TempDir dir;
  const std::string root = dir.path() + "/Applications";
  // Left unsigned so the image can be added first; signing at 791 then seals the bundle with the
  // image.
  const std::string withIcon = fixture->app(root, "Painter.app", iconFileKey("Painter"), false);
  write(fs::path(withIcon) / "Contents/Resources/Painter.png", png(128, 128, QColor(0x80, 0x20, 0xA0)));
  fixture->sign(withIcon);
  fixture->signedApp(root, "Plain.app");

  const std::vector<ApplicationEntry> list = listInstalledApplications({root});
  ASSERT_EQ(list.size(), 2u);
  ASSERT_EQ(list[0].name, "Painter");
  ASSERT_TRUE(list[0].icon);
  // The 128-pixel image is listed at 64 by 64.
  EXPECT_EQ(decoded(*list[0].icon).size(), QSize(64, 64));
  const toolkit::EncodableMap sent = list[0].toMap();
  const toolkit::EncodableValue* icon = sent.find("icon");
  ASSERT_TRUE(icon && icon->ifBytes());
  EXPECT_EQ(*icon->ifBytes(), *list[0].icon);

  EXPECT_FALSE(list[1].icon);
  // An entry without an icon has no "icon" key at all, not a null one.
  EXPECT_EQ(list[1].toMap().find("icon"), nullptr);
}

}  // namespace
}  // namespace kvr::host
