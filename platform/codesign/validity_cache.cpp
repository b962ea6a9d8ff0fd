#include "platform/codesign/validity_cache.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "platform/codesign/seal.h"
#include "platform/dispatch/background.h"

namespace kvr::platform::codesign {
namespace {

constexpr std::size_t kMaxEntries = 64;
constexpr std::size_t kMaxFiles = 100000;

struct Identity {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  mode_t mode = 0;
  off_t size = 0;
  std::int64_t modified = 0, changed = 0;  // nanoseconds
  bool operator==(const Identity&) const = default;
};

std::optional<Identity> identityOf(const std::string& path, const struct stat& st) {
  Identity id;
  id.path = path;
  id.device = st.st_dev;
  id.inode = st.st_ino;
  id.mode = st.st_mode;
  id.size = st.st_size;
  id.modified = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  id.changed = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return id;
}

std::optional<Identity> lstatIdentity(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return identityOf(path, st);
}

// Every entry of the bundle (links not followed) and the anchor files;
// nothing when the walk fails. Each path looked at is handed to visit
// first, when given.
std::optional<std::vector<Identity>> fingerprint(const std::string& bundlePath, const std::string& anchors,
                                                 const std::function<void(const std::string&)>& visit = nullptr) {
  std::vector<Identity> out;
  if (visit) visit(bundlePath);
  auto top = lstatIdentity(bundlePath);
  if (!top) return std::nullopt;
  out.push_back(*top);
  std::error_code error;
  std::filesystem::recursive_directory_iterator walk(bundlePath, std::filesystem::directory_options::none, error);
  if (error) return std::nullopt;
  for (auto end = std::filesystem::recursive_directory_iterator(); walk != end; walk.increment(error)) {
    if (error || out.size() > kMaxFiles) return std::nullopt;
    const std::string path = walk->path().string();
    if (visit) visit(path);
    auto id = lstatIdentity(path);
    if (!id) return std::nullopt;
    out.push_back(*id);
  }
  if (error) return std::nullopt;
  if (visit) visit(anchors);
  for (const char* name : {"/platform.pem", "/developer.pem"}) {
    // A missing anchor file is part of the state too.
    if (visit) visit(anchors + name);
    auto id = lstatIdentity(anchors + name);
    out.push_back(id ? *id : Identity{anchors + name});
  }
  return out;
}

// Whether a file was changed so recently that a change in the same tick of
// the file system's clock would not show: such a state is not kept.
std::atomic<std::int64_t> recentWindow{2000000000};
std::atomic<std::size_t> fullChecks{0};

bool racy(const std::vector<Identity>& files) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const std::int64_t recent = static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec - recentWindow.load();
  for (const auto& file : files)
    if (file.changed >= recent || file.modified >= recent) return true;
  return false;
}

struct Entry {
  std::vector<Identity> files;
  std::optional<Signature> result;
  std::string anchors;  // the anchor folder it was checked with
  // Every entry of the bundle and the anchors is watched: the result holds
  // while no change was reported since (changes == the bundle's count).
  bool watched = false;
  std::uint64_t changes = 0;
};

std::mutex mutex;  // guards what follows
std::map<std::string, Entry> bundles;
std::map<std::tuple<dev_t, ino_t, off_t, std::int64_t, std::int64_t>, std::string> digests;

// Changes reported by the kernel (inotify), on the inodes of the bundles'
// files, folders and anchors: on the inode, so a change through another
// link of a file is seen too. A write, truncation, new link, rename,
// removal, new entry or change of owner, mode or times counts. Whatever is
// written into a file through a shared writable mapping is not reported
// (nor does it always change the file's times).
constexpr std::uint32_t kChangeEvents = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE |
                                        IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW;
// Watches are the user's (root's) to share with every other program: at
// most this many are taken, and a bundle's go when it leaves the cache.
constexpr std::size_t kMaxWatches = 32768;
int watcher = -1;                                                // the inotify descriptor, made at first use
std::unordered_map<int, std::set<std::string>> watchedBy;        // watch -> bundles
std::map<std::string, std::set<int>> watchesOf;                  // bundle -> watches
std::map<std::string, std::uint64_t> changeCounts;               // bundle -> changes reported
std::uint64_t lostChanges = 0;                                   // queue overflows: every bundle changed

// Ends the watches that only bundlePath needed.
void unwatchLocked(const std::string& bundlePath) {
  auto it = watchesOf.find(bundlePath);
  if (it == watchesOf.end()) return;
  for (int wd : it->second) {
    auto by = watchedBy.find(wd);
    if (by == watchedBy.end()) continue;
    by->second.erase(bundlePath);
    if (by->second.empty()) {
      ::inotify_rm_watch(watcher, wd);
      watchedBy.erase(by);
    }
  }
  watchesOf.erase(it);
}

std::uint64_t changesOfLocked(const std::string& bundlePath) {
  auto it = changeCounts.find(bundlePath);
  return lostChanges + (it == changeCounts.end() ? 0 : it->second);
}

// Counts the changes reported so far against their bundles.
void takeChangesLocked() {
  if (watcher < 0) return;
  alignas(inotify_event) char buffer[16384];
  for (;;) {
    ssize_t got = ::read(watcher, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if (event->mask & IN_Q_OVERFLOW) {
        ++lostChanges;
        continue;
      }
      auto it = watchedBy.find(event->wd);
      if (it == watchedBy.end()) continue;
      for (const auto& bundle : it->second) ++changeCounts[bundle];
      if (event->mask & IN_IGNORED) {  // the inode is gone: so is its watch
        for (const auto& bundle : it->second) watchesOf[bundle].erase(event->wd);
        watchedBy.erase(it);
      }
    }
  }
}

// Watches path's inode for bundlePath's sake, adding the watch to *watches;
// false when it cannot. A file that is missing where its folder is watched
// (an anchor file) counts as watched: its coming shows in the folder.
bool watch(const std::string& path, const std::string& bundlePath, std::vector<int>* watches, bool mayBeMissing) {
  std::lock_guard lock(mutex);
  if (watcher < 0) watcher = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watcher < 0 || watchedBy.size() >= kMaxWatches) return false;
  const int wd = ::inotify_add_watch(watcher, path.c_str(), kChangeEvents);
  if (wd < 0) return mayBeMissing && errno == ENOENT;
  watchedBy[wd].insert(bundlePath);
  watchesOf[bundlePath].insert(wd);
  watches->push_back(wd);
  return true;
}

// Whether every one of watches still serves bundlePath (none was ended
// meanwhile, by a bundle leaving the cache or its inode going).
bool stillWatchedLocked(const std::vector<int>& watches, const std::string& bundlePath) {
  for (int wd : watches) {
    auto by = watchedBy.find(wd);
    if (by == watchedBy.end() || !by->second.count(bundlePath)) return false;
  }
  return true;
}

// Called before a bundle is read whole, on the thread that reads it (tests).
std::mutex readHookMutex;
std::function<void(const std::string&)> readHook;

// The bundle read whole (or its entries compared, where unwatched), and the
// result kept when nothing changed meanwhile.
std::optional<Signature> readAndKeep(const std::string& bundlePath, const std::string& anchors) {
  // Each file looked at is watched from then on, before it is read.
  bool watched = true;
  std::vector<int> watches;
  auto before = fingerprint(bundlePath, anchors, [&](const std::string& path) {
    const bool anchorFile = path == anchors + "/platform.pem" || path == anchors + "/developer.pem";
    watched = watch(path, bundlePath, &watches, anchorFile) && watched;
  });
  if (!before) return checkStaticValidity(bundlePath);
  std::uint64_t changes;
  {
    std::lock_guard lock(mutex);
    takeChangesLocked();
    changes = changesOfLocked(bundlePath);
    auto known = bundles.find(bundlePath);
    // Not watched (no watch could be had): the files' identities decide.
    if (known != bundles.end() && !known->second.watched && !watched && known->second.anchors == anchors &&
        known->second.files == *before)
      return known->second.result;
  }
  ++fullChecks;
  auto result = checkStaticValidity(bundlePath);
  // Kept only when nothing changed while the bundle was read: no change
  // reported and the same files; unwatched, none changed too recently for
  // its times to show a change.
  auto after = fingerprint(bundlePath, anchors);
  if (after && *after == *before && (watched || !racy(*after))) {
    std::lock_guard lock(mutex);
    takeChangesLocked();
    if (changesOfLocked(bundlePath) == changes && (!watched || stillWatchedLocked(watches, bundlePath))) {
      if (bundles.size() >= kMaxEntries && !bundles.count(bundlePath)) {
        for (const auto& [path, entry] : bundles) unwatchLocked(path);
        bundles.clear();
      }
      bundles[bundlePath] = Entry{std::move(*after), result, anchors, watched, changes};
    }
  }
  return result;
}

}  // namespace

std::optional<Signature> cachedStaticValidity(const std::string& bundlePath) {
  const std::string anchors = anchorDirectory();
  {
    std::lock_guard lock(mutex);
    takeChangesLocked();
    auto known = bundles.find(bundlePath);
    if (known != bundles.end() && known->second.watched && known->second.anchors == anchors &&
        known->second.changes == changesOfLocked(bundlePath))
      return known->second.result;
  }
  // Reading may take a core for a long while: at the lowest priority, so
  // that the threads of every other flow keep theirs.
  return runInBackground([&] {
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard lock(readHookMutex);
      hook = readHook;
    }
    if (hook) hook(bundlePath);
    return readAndKeep(bundlePath, anchors);
  });
}

std::optional<std::string> cachedDigest(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return digestFile(fd);
  auto id = identityOf("", st);
  auto key = std::make_tuple(id->device, id->inode, id->size, id->modified, id->changed);
  {
    std::lock_guard lock(mutex);
    if (auto known = digests.find(key); known != digests.end()) return known->second;
  }
  auto digest = runInBackground([fd] { return digestFile(fd); });
  struct stat after {};
  if (digest && ::fstat(fd, &after) == 0 && identityOf("", after) == id && !racy({*id})) {
    std::lock_guard lock(mutex);
    if (digests.size() >= kMaxEntries) digests.clear();
    digests[key] = *digest;
  }
  return digest;
}

void setFullReadHook(std::function<void(const std::string& bundlePath)> hook) {
  std::lock_guard lock(readHookMutex);
  readHook = std::move(hook);
}

void setRecentChangeWindow(std::chrono::nanoseconds window) { recentWindow = window.count(); }

std::size_t fullStaticChecks() { return fullChecks.load(); }

void clearValidityCache() {
  std::lock_guard lock(mutex);
  bundles.clear();
  digests.clear();
  if (watcher >= 0) ::close(watcher);  // and its watches
  watcher = -1;
  watchedBy.clear();
  watchesOf.clear();
  changeCounts.clear();
  lostChanges = 0;
}

}  // namespace kvr::platform::codesign
