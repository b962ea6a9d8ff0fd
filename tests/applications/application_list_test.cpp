// The installed-application scan and the entry of one bundle, on fixtures of
// signed, unsigned, damaged, hidden, nested, deep, capitalised and linked
// bundles in temporary roots.
#include <gtest/gtest.h>

#include <QApplication>
#include <QThread>

#include <qcoro/qcorotask.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "extension/identity/application_identity.h"
#include "host/applications/application_list.h"
#include "tests/applications/application_fixture.h"

namespace kvr::host {
namespace {
namespace fs = std::filesystem;
using kvr::testing::TempDir;

// One fixture is built on first call and never destroyed, so every test in this file shares it and
// it is never torn down while the process exits.
kvr::testing::ApplicationFixture& fixture() {
  static kvr::testing::ApplicationFixture* made = new kvr::testing::ApplicationFixture;
  return *made;
}

// Drops the ids so a whole listing, order included, can be compared in one EXPECT_EQ against
// readable (name, path) pairs.
std::vector<std::pair<std::string, std::string>> namesAndPaths(const std::vector<ApplicationEntry>& entries) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const ApplicationEntry& e : entries) {
    out.emplace_back(e.name, e.path);
  }
  return out;
}

// A signed bundle gives an entry whose id decodes back to the bundle path, and whose map carries
// exactly the keys id, name and path.
TEST(ApplicationEntry, OfASignedBundle) {
  TempDir dir;
  const std::string bundle = fixture().app(dir.path(), "Preview.app");
  const std::optional<ApplicationEntry> entry = makeApplicationEntry(bundle);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->name, "Preview");
  EXPECT_EQ(entry->path, bundle);
  const auto identity = identity::ApplicationIdentity::fromToken(entry->id);
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->path, bundle);
  EXPECT_EQ(entry->toMap(), (toolkit::EncodableMap{{"id", entry->id}, {"name", "Preview"}, {"path", bundle}}));

  // Through a link: the path is the resolved one, the name read through the link.
  fs::create_symlink(bundle, dir.path() + "/Shortcut.app");
  // Equal ids for the link and its target show that the id follows the resolved bundle, while the
  // name "Shortcut" comes from the link's own file name.
  const std::optional<ApplicationEntry> linked = makeApplicationEntry(dir.path() + "/Shortcut.app");
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->id, entry->id);
  EXPECT_EQ(linked->path, bundle);
  EXPECT_EQ(linked->name, "Shortcut");

  // A bundle made with the last fixture argument false (unsigned) and a path that does not exist
  // both give no entry at all.
  EXPECT_FALSE(makeApplicationEntry(fixture().app(dir.path(), "Unsigned.app", {}, false)));
  EXPECT_FALSE(makeApplicationEntry(dir.path() + "/Missing.app"));
}

// Builds the over-long names for the length cases; a count of zero or less gives an empty string.
std::string repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

TEST(ApplicationEntry, DisplayNames) {
  // Wraps a dict body in a minimal XML plist, so each case writes only its keys; an empty body
  // gives a plist with an empty dict.
  const auto plist = [](const std::string& dict) { return "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict>" + dict + "</dict></plist>\n"; };
  struct Case {
    const char* what;
    const char* file;
    std::optional<std::string> plist;  // none: no Info.plist at all
    std::string name;
  } cases[] = {
      {"display name", "Kakao.app", plist("<key>CFBundleDisplayName</key><string>카카오톡</string>"), "카카오톡"},
      {"among other keys", "A.app",
       plist("<key>CFBundleName</key><string>Short</string><key>CFBundleDisplayName</key><string>Long Name</string>"),
       "Long Name"},
      {"kept unchanged", "A.app", plist("<key>CFBundleDisplayName</key><string>  Spaced &amp; Co </string>"),
       "  Spaced & Co "},
      {"empty text", "Empty.app", plist("<key>CFBundleDisplayName</key><string></string>"), ""},
      {"not a text", "Number.app", plist("<key>CFBundleDisplayName</key><integer>5</integer>"), "Number"},
      {"only a bundle name", "Only.app", plist("<key>CFBundleName</key><string>Other</string>"), "Only"},
      {"no keys", "Plain.app", plist(""), "Plain"},
      {"no Info.plist", "Bare.app", std::nullopt, "Bare"},
      {"in a nested dictionary", "Nested.app",
       plist("<key>Other</key><dict><key>CFBundleDisplayName</key><string>Inner</string></dict>"), "Nested"},
      {"as a value, not a key", "Value.app", plist("<key>Title</key><string>CFBundleDisplayName</string>"), "Value"},
      {"malformed document", "Broken.app", std::string("<plist><dict><key>CFBundleDisplayName</key><string>X</string>"),
       "Broken"},
      {"dots in the file name", "My.Tool.app", plist(""), "My.Tool"},
      // Names never reorder or break the text they are shown in.
      {"bidirectional override", "Bidi.app",
       plist("<key>CFBundleDisplayName</key><string>Photo\u202Egnp.exe\u2066x\u2069\u200F</string>"),
       "Photognp.exex"},
      {"line breaks and tabs", "Lines.app",
       plist("<key>CFBundleDisplayName</key><string>A&#10;B&#9;C&#13;D\u2028E\u0085F</string>"), "ABCDEF"},
      {"in the file name", "Evil\u202Etxt.app", std::nullopt, "Eviltxt"},
      {"long name cut after 255 code points", "Long.app",
       plist("<key>CFBundleDisplayName</key><string>" + repeat("가", 300) + "</string>"), repeat("가", 255)},
      {"cut by code points, not UTF-16 units", "Wide.app",
       plist("<key>CFBundleDisplayName</key><string>" + repeat("\U0001F600", 256) + "</string>"),
       repeat("\U0001F600", 255)},
  };
  // Each case gets its own TempDir, because two cases both use "A.app" and would otherwise share
  // one bundle.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path bundle = fs::path(dir.path()) / c.file;
    // Contents is made even when no Info.plist is written, so a bare case differs from the others
    // only by the missing file.
    fs::create_directories(bundle / "Contents");
    if (c.plist) {
      std::ofstream(bundle / "Contents/Info.plist") << *c.plist;
    }
    EXPECT_EQ(applicationDisplayName(bundle.string()), c.name);
    // A trailing slash must give the same name, so the name cannot come from the empty last
    // component after the slash.
    EXPECT_EQ(applicationDisplayName(bundle.string() + "/"), c.name);
  }
}

// Whatever sits at Info.plist, the name comes back at once: a FIFO, a
// folder or a file above the limit give the file name.
TEST(ApplicationEntry, InfoPlistThatIsNoSmallFile) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    std::string name;
  };
  const std::string good = "<plist><dict><key>CFBundleDisplayName</key><string>Shown</string></dict></plist>";
  // A FIFO with no writer would block a plain read-only open. The expected "App" says it is
  // refused without being read, just as a folder is refused.
  const Case cases[] = {
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "App"},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }, "App"},
      {"above the limit",
       [good](const fs::path& p) {
         // Padding of kMaxInfoPlistBytes alone already exceeds the limit, so the file is refused
         // whole even though its display name comes first. The padding sits in an XML comment
         // after the root, so only the size decides.
         std::ofstream(p) << good << "<!--" << std::string(kMaxInfoPlistBytes, ' ') << "-->";
       },
       "App"},
      {"just at the limit",
       [good](const fs::path& p) {
         // The file is good.size() + 4 + (kMaxInfoPlistBytes − good.size() − 7) + 3 bytes, which
         // is exactly kMaxInfoPlistBytes, so a file at the limit is still read.
         std::ofstream(p) << good << "<!--" << std::string(kMaxInfoPlistBytes - good.size() - 7, ' ') << "-->";
       },
       "Shown"},
      {"a link to a good file",
       [good](const fs::path& p) {
         std::ofstream(p.parent_path() / "real.plist") << good;
         // The relative target resolves against Contents, where real.plist was written, so a link
         // to a small regular file is followed.
         fs::create_symlink("real.plist", p);
       },
       "Shown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path bundle = fs::path(dir.path()) / "App.app";
    fs::create_directories(bundle / "Contents");
    c.make(bundle / "Contents/Info.plist");
    EXPECT_EQ(applicationDisplayName(bundle.string()), c.name);
  }
}

// sortByName is expected to compare numbers by value, ignore case, keep equal names in the order
// found, and put Hangul before Latin and an empty name first.
TEST(ApplicationList, FinderOrder) {
  struct Case {
    const char* what;
    std::vector<std::string> found;
    std::vector<std::string> sorted;
  } cases[] = {
      {"numbers by value", {"App 10", "App 2", "App 1"}, {"App 1", "App 2", "App 10"}},
      {"case ignored", {"beta", "Alpha", "alpha 2", "ALPHA 1"}, {"Alpha", "ALPHA 1", "alpha 2", "beta"}},
      {"equal names keep the order found", {"app", "App", "APP", "aPp"}, {"app", "App", "APP", "aPp"}},
      {"Hangul names", {"하나", "가방", "나무"}, {"가방", "나무", "하나"}},
      // Korean order: Hangul before Latin.
      {"Hangul and Latin", {"Zoom", "카카오톡", "Alpha", "가방"}, {"가방", "카카오톡", "Alpha", "Zoom"}},
      {"numbers in Hangul names", {"메모 10", "메모 9"}, {"메모 9", "메모 10"}},
      {"empty name first", {"b", "", "a"}, {"", "a", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<ApplicationEntry> entries;
    for (std::size_t i = 0; i < c.found.size(); ++i) {
      // Each entry gets an id and a path unique to its index, so only the name can decide the
      // order; the brace order is id, name, path.
      entries.push_back({"id" + std::to_string(i), c.found[i], "/p" + std::to_string(i)});
    }
    sortByName(entries);
    std::vector<std::string> names;
    for (const ApplicationEntry& e : entries) {
      names.push_back(e.name);
    }
    EXPECT_EQ(names, c.sorted);
  }
}

TEST(ApplicationList, ScansTheRootsByTheRules) {
  auto& f = fixture();
  TempDir top;
  const std::string r1 = top.path() + "/Applications";
  const std::string r2 = top.path() + "/System/Applications";
  const std::string r3 = top.path() + "/home/Applications";
  const std::string far = top.path() + "/Downloads";
  // Found.
  const std::string alpha = f.app(r1, "Alpha.app");
  // beta sits two levels below the root and Gamma 10 three levels below, while Delta at four
  // levels is not found. The walk therefore goes three folder levels deep.
  const std::string beta = f.app(r1 + "/Utilities", "beta.app");
  const std::string gamma = f.app(r1 + "/A/B", "Gamma 10.app");
  const std::string gamma2 = f.app(r2, "Gamma 9.app");
  const std::string alphaCopy = top.path() + "/System/Applications/Alpha.app";
  fs::create_directories(r2);
  // The copy has the same signature at another path, and both are listed, so entries are told
  // apart by path. The r1 copy comes first because equal names keep the root order.
  fs::copy(alpha, alphaCopy, fs::copy_options::recursive);  // same signature, another path
  const std::string farAway = f.app(far, "Far.app");
  // A link to a bundle outside every root is listed, with the target's path but the link's name
  // "Linked".
  fs::create_symlink(farAway, r1 + "/Linked.app");
  const std::string outer = f.app(r1, "Outer.app", {}, false);
  f.app(outer + "/Contents/Helpers", "Inner.app");  // a signed bundle inside a bundle
  // Outer is signed only after Inner is placed inside it, so Inner is part of what Outer's
  // signature covers. Changing a signed bundle afterwards is what makes Damaged.app fail below.
  // Inner itself is not listed, so the walk does not enter bundles.
  f.sign(outer);
  // Not found.
  f.app(r1 + "/A/B/C", "Delta.app");       // level 4
  f.app(r1, "Unsigned.app", {}, false);
  const std::string damaged = f.app(r1, "Damaged.app");
  // Appending to a resource after signing breaks the strict validation, so the bundle is left out.
  std::ofstream(damaged + "/Contents/Resources/data.txt", std::ios::app) << "changed";
  f.app(r1, ".Hidden.app");
  f.app(r1 + "/.hidden", "InHidden.app");
  // ".APP" in capitals is not taken as a bundle, so the suffix is matched case-sensitively; hidden
  // names and hidden folders are skipped too.
  f.app(r1, "Capital.APP");
  f.app(r1 + "/Thing.bundle", "Packaged.app");  // inside a package
  fs::create_directories(top.path() + "/elsewhere");
  f.app(top.path() + "/elsewhere", "Beyond.app");
  fs::create_symlink(top.path() + "/elsewhere", r1 + "/LinkedFolder");  // links to folders are not entered
  fs::create_directories(r3);
  // The link resolves to alpha, which r1 already gave, so it is not listed a second time.
  fs::create_symlink(alpha, r3 + "/Alpha again.app");  // the same application through a link: listed once

  // A root that does not exist is skipped without failing the other roots.
  const std::vector<ApplicationEntry> list = listInstalledApplications({r1, r2, r3, top.path() + "/missing"});
  // "Gamma 9" comes before "Gamma 10" and lowercase "beta" falls between the Alphas and the
  // Gammas: the result passed through sortByName.
  EXPECT_EQ(namesAndPaths(list), (std::vector<std::pair<std::string, std::string>>{
                                     {"Alpha", alpha},
                                     {"Alpha", alphaCopy},
                                     {"beta", beta},
                                     {"Gamma 9", gamma2},
                                     {"Gamma 10", gamma},
                                     {"Linked", farAway},
                                     {"Outer", outer},
                                 }));
  EXPECT_TRUE(listInstalledApplications({}).empty());
  // Roots that are missing or cannot be listed give an empty list, as does no root at all.
  EXPECT_TRUE(listInstalledApplications({top.path() + "/missing", "/proc/self/fdinfo/none"}).empty());
}

TEST(ApplicationList, EndsAtTheCapUnsorted) {
  // "App 1" ... "App 4097": found in the order of the file names ("App 10"
  // before "App 9"), sorted by value.
  auto& f = fixture();
  TempDir top;
  const std::string root = top.path() + "/Applications";
  const std::string later = top.path() + "/Later";
  std::vector<std::string> byFileName;
  for (int i = 1; i <= 4097; ++i) {
    f.copy(root, "App " + std::to_string(i) + ".app");
    byFileName.push_back("App " + std::to_string(i));
  }
  // The lexicographic order ("App 1", "App 10", "App 100", "App 1000", "App 1001", ...) is the
  // order in which a capped scan returns entries, since it stops without sorting.
  std::sort(byFileName.begin(), byFileName.end());
  // The first root alone fills the cap, so Aaa.app, which would sort first, must not appear.
  f.copy(later, "Aaa.app");  // a later root is never reached

  std::vector<ApplicationEntry> list = listInstalledApplications({root, later});
  ASSERT_EQ(list.size(), kMaxInstalledApplications);
  for (std::size_t i = 0; i < list.size(); ++i) {
    ASSERT_EQ(list[i].name, byFileName[i]) << i;
  }

  // Two fewer: 4095 entries, sorted.
  fs::remove_all(root + "/" + byFileName[0] + ".app");
  // These remove "App 1" and "App 10", the first two file names, which leaves 4095 bundles, below
  // the cap, so the full sort applies.
  fs::remove_all(root + "/" + byFileName[1] + ".app");
  fs::remove_all(later);
  list = listInstalledApplications({root});
  ASSERT_EQ(list.size(), kMaxInstalledApplications - 1);
  std::vector<std::string> expected(byFileName.begin() + 2, byFileName.end());
  std::sort(expected.begin(), expected.end(), [](const std::string& a, const std::string& b) {
    // substr(4) skips "App " so the numbers compare by value, matching the natural order.
    return std::stoi(a.substr(4)) < std::stoi(b.substr(4));
  });
  for (std::size_t i = 0; i < list.size(); ++i) {
    ASSERT_EQ(list[i].name, expected[i]) << i;
  }
}

// The roots are taken by value so they outlive the suspension. The task returns whether it resumed
// on the application's main thread after the scan.
QCoro::Task<bool> scanAndCheckThread(std::vector<std::string> roots, std::vector<ApplicationEntry>* out) {
  *out = co_await scanInstalledApplications(std::move(roots));
  co_return QThread::currentThread() == QCoreApplication::instance()->thread();
}

TEST(ApplicationList, ScanRunsOffTheMainThreadAndAnswersOnIt) {
  auto& f = fixture();
  TempDir top;
  f.app(top.path() + "/Applications", "Zed.app");
  f.app(top.path() + "/Applications", "Ant.app");
  std::vector<ApplicationEntry> list;
  // waitFor runs the event loop until the task ends; true means the answer came back on the main
  // thread.
  EXPECT_TRUE(QCoro::waitFor(scanAndCheckThread({top.path() + "/Applications"}, &list)));
  // The asynchronous scan must give the same list as the synchronous one.
  EXPECT_EQ(list, listInstalledApplications({top.path() + "/Applications"}));
  ASSERT_EQ(list.size(), 2u);
  // Ant comes first though it was made after Zed, so the answer is sorted.
  EXPECT_EQ(list[0].name, "Ant");
  const toolkit::EncodableList answer = QCoro::waitFor(installedApplicationsAnswer({top.path() + "/Applications"}));
  ASSERT_EQ(answer.size(), 2u);
  // The answer is each entry's toMap in list order, wrapped as an EncodableValue.
  EXPECT_EQ(answer[0], toolkit::EncodableValue(list[0].toMap()));
  EXPECT_EQ(answer[1], toolkit::EncodableValue(list[1].toMap()));
}

}  // namespace
}  // namespace kvr::host
