/*
 * Builds the list of installed applications. Each root is walked in name order up to
 * kMaxApplicationLevel deep, and every ".app" found is turned into an entry from its
 * code-signature identity, display name and icon. Only the first entry for each id is kept. The
 * walk stops once kMaxInstalledApplications entries exist and returns them in discovery order;
 * otherwise they are sorted with a Korean collator. scanInstalledApplications runs the walk on a
 * thread pool, and installedApplicationsAnswer turns the result into channel maps.
 */
#include "host/applications/application_list.h"
#include "host/applications/application_icon.h"
#include "host/applications/display_name.h"

#include <QCollator>
#include <QDir>
#include <QLocale>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "extension/identity/application_identity.h"
#include "platform/bundle/local_file.h"

namespace kvr::host {
namespace fs = std::filesystem;

namespace {

bool isHidden(const fs::path& item) {
  const std::string name = item.filename().string();
  return !name.empty() && name.front() == '.';
}

// Directories that the enumeration treats as packages and never enters.
bool isPackage(const fs::path& item) {
  // The extension is lowercased, so "X.APP" is a package that is never entered, though
  // scanFolder's own ".app" test is case-sensitive and does not list it.
  std::string extension = item.extension().string();
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return extension == ".app" || extension == ".bundle" || extension == ".framework" || extension == ".plugin" ||
         extension == ".appex" || extension == ".xpc";
}

// Walks one folder's items in name order (level 1 directly in the root).
// Returns false once the list is full.
bool scanFolder(const fs::path& folder, int level, std::vector<ApplicationEntry>& list, std::set<std::string>& ids) {
  std::error_code error;
  fs::directory_iterator it(folder, fs::directory_options::none, error);
  // An unreadable folder is skipped rather than ending the scan, so its siblings are still walked.
  if (error) {
    return true;
  }
  std::vector<fs::directory_entry> items;
  for (const fs::directory_iterator end; it != end; it.increment(error)) {
    if (error) {
      break;
    }
    items.push_back(*it);
  }
  // Paths compare by bytes, so "Zoom.app" precedes "alpha.app"; this order decides which duplicate
  // id wins and which entries make the cap.
  std::sort(items.begin(), items.end(),
            [](const fs::directory_entry& a, const fs::directory_entry& b) { return a.path() < b.path(); });
  for (const fs::directory_entry& item : items) {
    if (isHidden(item.path())) {
      continue;
    }
    // Only an exact ".app" is listed, and such a bundle is never entered, whether or not it yields
    // an entry.
    if (item.path().extension() == ".app") {
      if (std::optional<ApplicationEntry> entry = makeApplicationEntry(item.path().string())) {
        // A later bundle with an already-seen id is dropped, so the first one in root order, then
        // name order, wins.
        if (ids.insert(entry->id).second) {
          list.push_back(std::move(*entry));
          if (list.size() >= kMaxInstalledApplications) {
            return false;
          }
        }
      }
      continue;
    }
    // Ordinary folders are entered; links to folders and packages are not,
    // and nothing below the deepest level is visited.
    std::error_code kind;
    // Root items are level 1, so with a limit of 3 only folders at levels 1 and 2 are entered, and
    // bundles are found at most three levels below a root.
    if (level < kMaxApplicationLevel && item.is_directory(kind) && !item.is_symlink(kind) &&
        !isPackage(item.path())) {
      // false propagates upward, so a full list ends every enclosing loop at once.
      if (!scanFolder(item.path(), level + 1, list, ids)) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

toolkit::EncodableMap ApplicationEntry::toMap() const {
  toolkit::EncodableMap map;
  map.insert("id", id);
  map.insert("name", name);
  map.insert("path", path);
  if (icon) map.insert("icon", *icon);
  return map;
}

std::vector<std::string> standardApplicationRoots() {
  return {"/Applications", "/System/Applications", QDir::homePath().toStdString() + "/Applications"};
}

std::string applicationDisplayName(const std::string& location) {
  fs::path bundle = fs::path(location).lexically_normal();
  if (!bundle.has_filename()) {
    bundle = bundle.parent_path();  // a trailing slash
  }
  if (const auto plist = platform::readLocalFile(bundle / "Contents/Info.plist", kMaxInfoPlistBytes)) {
    if (auto name = displayNameInInfoPlist(*plist)) return *name;
  }
  // Reached when the plist is missing, too large or has no usable name: "/A/Foo.app" gives "Foo".
  return fitDisplayName(QString::fromStdString(bundle.stem().string()));
}

std::optional<ApplicationEntry> makeApplicationEntry(const std::string& location) {
  const std::optional<identity::ApplicationIdentity> identity =
      identity::ApplicationIdentity::fromApplicationURL(location);
  if (!identity) {
    return std::nullopt;
  }
  std::optional<std::string> token = identity->token();
  // A token over the identity's limit leaves the bundle unlisted rather than truncated.
  if (!token || token->size() > identity::kMaxTokenLength) {
    return std::nullopt;
  }
  // The name and icon are read through location, while path comes from the identity.
  return ApplicationEntry{std::move(*token), applicationDisplayName(location), identity->path,
                          applicationIcon(location)};
}

void sortByName(std::vector<ApplicationEntry>& entries) {
  QCollator collator{QLocale(QLocale::Korean, QLocale::SouthKorea)};
  collator.setNumericMode(true);
  collator.setCaseSensitivity(Qt::CaseInsensitive);
  std::vector<std::pair<QString, std::size_t>> keyed;
  keyed.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    keyed.emplace_back(QString::fromStdString(entries[i].name), i);
  }
  // stable_sort keeps walk order among names the collator finds equal, such as "App" and "app".
  std::stable_sort(keyed.begin(), keyed.end(),
                   [&](const auto& a, const auto& b) { return collator.compare(a.first, b.first) < 0; });
  std::vector<ApplicationEntry> sorted;
  sorted.reserve(entries.size());
  for (const auto& [name, index] : keyed) {
    sorted.push_back(std::move(entries[index]));
  }
  entries = std::move(sorted);
}

std::vector<ApplicationEntry> listInstalledApplications(const std::vector<std::string>& roots) {
  std::vector<ApplicationEntry> list;
  std::set<std::string> ids;
  for (const std::string& root : roots) {
    if (!scanFolder(fs::path(root), 1, list, ids)) {
      return list;  // full: in the order found
    }
  }
  sortByName(list);
  return list;
}

QCoro::Task<std::vector<ApplicationEntry>> scanInstalledApplications(std::vector<std::string> roots) {
  QFuture<std::vector<ApplicationEntry>> scan = QtConcurrent::run([roots = std::move(roots)] {
    try {
      return listInstalledApplications(roots);
    } catch (...) {
      // Any exception in the walk becomes an empty list, so the awaited task always yields a
      // value.
      return std::vector<ApplicationEntry>{};  // the scan never fails
    }
  });
  co_return co_await scan;
}

QCoro::Task<toolkit::EncodableList> installedApplicationsAnswer(std::vector<std::string> roots) {
  const std::vector<ApplicationEntry> entries = co_await scanInstalledApplications(std::move(roots));
  co_return toList(entries);
}

toolkit::EncodableList toList(const std::vector<ApplicationEntry>& entries) {
  toolkit::EncodableList list;
  list.reserve(entries.size());
  for (const ApplicationEntry& entry : entries) {
    list.emplace_back(entry.toMap());
  }
  return list;
}

}  // namespace kvr::host
