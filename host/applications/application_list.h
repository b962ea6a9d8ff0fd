// The installed applications the user may let bypass the tunnel, and the
// entry of one application bundle.
//
// An application is a sealed ".app" bundle that the code-signing layer
// validates (platform/codesign); nothing else qualifies. Each travels as an
// entry {"id": its identity's token, "name": its display name, "path": its
// resolved path} with "icon", the PNG bytes of its own icon, when it has one.
//
// For the dispatcher:
//   "installedApplications": co_await installedApplicationsAnswer() on the
//       main thread (the scan runs on a worker thread, the task resumes on
//       the main thread) and answer the list.
//   "pickApplication": co_await pickApplication(window) (host/applications/
//       application_picker.h); cancelled answers null, invalid answers
//       "invalid_configuration", picked answers the entry's toMap().
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "host/applications/display_name.h"
#include "platform/toolkit/encodable_value.h"

namespace kvr::host {

struct ApplicationEntry {
  std::string id;    // "mac1:" token of the code-signature identity
  std::string name;  // the bundle's display name, else its file name without ".app"
  std::string path;  // the identity's path: links resolved, standardized
  std::optional<toolkit::Bytes> icon = std::nullopt;  // its own icon as PNG (application_icon.h), when it has one

  // {"id", "name", "path"}, in this order, and "icon" (the PNG's bytes) when it has one.
  toolkit::EncodableMap toMap() const;

  friend bool operator==(const ApplicationEntry&, const ApplicationEntry&) = default;
};

// At most this many entries are listed; the scan ends at once when it has them.
inline constexpr std::size_t kMaxInstalledApplications = 4096;
// Bundles deeper below a root than this are not found.
inline constexpr int kMaxApplicationLevel = 3;

// The folders searched, in this order: "/Applications",
// "/System/Applications" and the user's home folder + "/Applications".
std::vector<std::string> standardApplicationRoots();

// The entry of the bundle at location: its identity derived from the strictly
// validated signature (links resolved), its token, and the display name and
// icon read through location itself. Nothing when any step fails. Any thread.
std::optional<ApplicationEntry> makeApplicationEntry(const std::string& location);

// An Info.plist larger than this is not read.
inline constexpr std::size_t kMaxInfoPlistBytes = 1024 * 1024;

// The display name: "CFBundleDisplayName" of the bundle's Info.plist when it
// is a text (the empty text too), else the file name without its extension.
// Either is fitted by fitDisplayName (display_name.h). An Info.plist that is not a regular file
// of at most kMaxInfoPlistBytes is not read.
std::string applicationDisplayName(const std::string& location);

// Scans the roots on the calling thread: bundles at levels 1 to 3 whose
// extension is exactly "app", hidden items and bundle contents skipped, each
// id once. Ends at once, unsorted, with kMaxInstalledApplications entries;
// otherwise sorted by name in the Finder's order (stable). Never fails.
std::vector<ApplicationEntry> listInstalledApplications(const std::vector<std::string>& roots);

// The same on a worker thread; resumes on the thread that awaits (the main
// thread for the dispatcher).
QCoro::Task<std::vector<ApplicationEntry>> scanInstalledApplications(
    std::vector<std::string> roots = standardApplicationRoots());

// The entries as the channel's list of maps.
toolkit::EncodableList toList(const std::vector<ApplicationEntry>& entries);

// The answer to "installedApplications": the scan off the main thread, as the
// channel's list of maps, resumed on the awaiting thread.
QCoro::Task<toolkit::EncodableList> installedApplicationsAnswer(
    std::vector<std::string> roots = standardApplicationRoots());

// Sorts stably by name: numbers by value, case ignored, in an explicit locale
// (the Finder's order of names).
void sortByName(std::vector<ApplicationEntry>& entries);

}  // namespace kvr::host
