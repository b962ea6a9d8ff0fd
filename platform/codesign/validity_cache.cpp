#include "platform/codesign/validity_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

#include "platform/codesign/seal.h"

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
// nothing when the walk fails.
std::optional<std::vector<Identity>> fingerprint(const std::string& bundlePath) {
  std::vector<Identity> out;
  auto top = lstatIdentity(bundlePath);
  if (!top) return std::nullopt;
  out.push_back(*top);
  std::error_code error;
  std::filesystem::recursive_directory_iterator walk(bundlePath, std::filesystem::directory_options::none, error);
  if (error) return std::nullopt;
  for (auto end = std::filesystem::recursive_directory_iterator(); walk != end; walk.increment(error)) {
    if (error || out.size() > kMaxFiles) return std::nullopt;
    auto id = lstatIdentity(walk->path().string());
    if (!id) return std::nullopt;
    out.push_back(*id);
  }
  if (error) return std::nullopt;
  const std::string anchors = anchorDirectory();
  for (const char* name : {"/platform.pem", "/developer.pem"}) {
    // A missing anchor file is part of the state too.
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
};

std::mutex mutex;
std::map<std::string, Entry> bundles;
std::map<std::tuple<dev_t, ino_t, off_t, std::int64_t, std::int64_t>, std::string> digests;

}  // namespace

std::optional<Signature> cachedStaticValidity(const std::string& bundlePath) {
  auto before = fingerprint(bundlePath);
  if (!before) return checkStaticValidity(bundlePath);
  {
    std::lock_guard lock(mutex);
    auto known = bundles.find(bundlePath);
    if (known != bundles.end() && known->second.files == *before) return known->second.result;
  }
  ++fullChecks;
  auto result = checkStaticValidity(bundlePath);
  // Kept only when nothing changed while the bundle was read.
  auto after = fingerprint(bundlePath);
  if (after && *after == *before && !racy(*after)) {
    std::lock_guard lock(mutex);
    if (bundles.size() >= kMaxEntries && !bundles.count(bundlePath)) bundles.clear();
    bundles[bundlePath] = Entry{std::move(*after), result};
  }
  return result;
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
  auto digest = digestFile(fd);
  struct stat after {};
  if (digest && ::fstat(fd, &after) == 0 && identityOf("", after) == id && !racy({*id})) {
    std::lock_guard lock(mutex);
    if (digests.size() >= kMaxEntries) digests.clear();
    digests[key] = *digest;
  }
  return digest;
}

void setRecentChangeWindow(std::chrono::nanoseconds window) { recentWindow = window.count(); }

std::size_t fullStaticChecks() { return fullChecks.load(); }

void clearValidityCache() {
  std::lock_guard lock(mutex);
  bundles.clear();
  digests.clear();
}

}  // namespace kvr::platform::codesign
