/*
 * Keeps each user's profiles in one JSON file, <uid>.json under the store's folder, read whole on
 * every call. Every public method holds one mutex across reading and writing, so save's
 * read-modify-write cannot interleave with another call. A file that is too large, or that does
 * not parse as version 1 with valid profiles, is renamed aside and its uid is remembered. That
 * lets load report the damage once, even when find or save met it first. Writes go through a
 * temporary file, fsync and rename, so the file holds either the old list or the new one.
 */
#include "extension/service/profile_store.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/nevpn/wire.h"

namespace kvr::service {

namespace {

nevpn::VPNError storeError(const std::string& message) {
  return {nevpn::kVPNErrorDomain, nevpn::configurationReadWriteFailed, message};
}

nevpn::VPNError damagedError() {
  return {nevpn::kServiceErrorDomain, nevpn::profileStoreDamaged, "the stored profiles are damaged"};
}

// Loops over partial writes and retries on EINTR; a write of zero bytes counts as failure, so the
// loop cannot spin.
bool writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

// Formats sixteen random bytes as a version-4 UUID: the high nibble of byte 6 becomes 4 and the
// top two bits of byte 8 become 10. A failing getrandom throws.
std::string newIdentifier() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::system_error(errno, std::system_category(), "getrandom");
    got += static_cast<std::size_t>(n);
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  // 32 hex digits, 4 hyphens and the terminating NUL fill 37 bytes.
  char text[37];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
                bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

ProfileStore::ProfileStore(std::filesystem::path folder) : folder_(std::move(folder)) {}

std::filesystem::path ProfileStore::fileOf(uid_t uid) const { return folder_ / (std::to_string(uid) + ".json"); }

ProfileStore::Loaded ProfileStore::load(uid_t uid) {
  std::lock_guard lock(mutex_);
  auto loaded = readLocked(uid);
  // Damage that another request came upon is reported here, once.
  if (damaged_.erase(uid) && !loaded.error) return {damagedError(), {}};
  return loaded;
}

// Read errors and damage give none, just as an unknown identifier does.
std::optional<nevpn::Profile> ProfileStore::find(uid_t uid, const std::string& identifier) {
  std::lock_guard lock(mutex_);
  auto loaded = readLocked(uid);
  for (auto& profile : loaded.profiles) {
    if (profile.identifier == identifier) return std::move(profile);
  }
  return std::nullopt;
}

ProfileStore::Saved ProfileStore::save(uid_t uid, nevpn::Profile profile, const Check& accept) {
  std::lock_guard lock(mutex_);
  auto loaded = readLocked(uid);
  if (loaded.error) return {loaded.error, {}};
  // An empty identifier means a new profile, refused once the user holds kMaxProfilesPerUser.
  // Otherwise the stored profile with the same identifier and kind is replaced, and an unknown
  // identifier is reported as stale.
  if (profile.identifier.empty()) {
    if (loaded.profiles.size() >= kMaxProfilesPerUser) {
      return {nevpn::VPNError{nevpn::kVPNErrorDomain, nevpn::configurationInvalid, "too many profiles"}, {}};
    }
    profile.identifier = newIdentifier();
    loaded.profiles.push_back(profile);
  } else {
    bool replaced = false;
    for (auto& stored : loaded.profiles) {
      if (stored.identifier != profile.identifier) continue;
      if (stored.kind != profile.kind) {
        return {nevpn::VPNError{nevpn::kVPNErrorDomain, nevpn::configurationInvalid, "the profile's kind cannot change"},
                {}};
      }
      stored = profile;
      replaced = true;
    }
    if (!replaced) {
      return {nevpn::VPNError{nevpn::kVPNErrorDomain, nevpn::configurationStale, "no saved profile has this identifier"},
              {}};
    }
  }
  // accept sees the whole list as it would be written; a returned error leaves the file unchanged.
  if (accept) {
    if (auto refused = accept(loaded.profiles)) return {std::move(refused), {}};
  }
  if (auto error = writeLocked(uid, loaded.profiles)) return {error, {}};
  // The caller gets the profile as stored, with its new identifier when one was assigned.
  return {std::nullopt, std::move(profile)};
}

ProfileStore::Loaded ProfileStore::readLocked(uid_t uid) {
  auto file = fileOf(uid);
  // O_NOFOLLOW makes the read fail when a symlink stands in place of the file. A missing file
  // gives an empty list, not an error.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    return {storeError("the profiles cannot be read"), {}};
  }
  std::string text;
  char buffer[8192];
  bool tooLarge = false;
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return {storeError("the profiles cannot be read"), {}};
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    // Reading stops as soon as the text passes kMaxFileSize, and the file then counts as damaged.
    if (text.size() > kMaxFileSize) {
      tooLarge = true;
      break;
    }
  }
  ::close(fd);
  Loaded loaded;
  bool damaged = tooLarge;
  if (!damaged) {
    auto document = nevpn::wire::parse(text);
    auto list = document.is_object() ? document.find("profiles") : document.end();
    auto version = document.is_object() ? document.find("version") : document.end();
    // Only an object with an integer version equal to 1 and a profiles array of at most
    // kMaxProfilesPerUser entries is accepted. One entry that does not convert, or that lacks an
    // identifier, damages the whole file.
    if (document.is_discarded() || !document.is_object() || version == document.end() ||
        !version->is_number_integer() || *version != 1 || list == document.end() || !list->is_array() ||
        list->size() > kMaxProfilesPerUser) {
      damaged = true;
    } else {
      for (const auto& item : *list) {
        auto profile = nevpn::profileFromJson(item);
        if (!profile || profile->identifier.empty()) {
          damaged = true;
          break;
        }
        loaded.profiles.push_back(std::move(*profile));
      }
    }
  }
  if (damaged) {
    // Kept aside for a person to look at; the user's next save starts afresh.
    auto aside = file;
    aside += ".damaged";
    std::error_code ignored;
    // A failed rename is ignored, since the damage is reported either way.
    std::filesystem::rename(file, aside, ignored);
    damaged_.insert(uid);
    return {damagedError(), {}};
  }
  return loaded;
}

std::optional<nevpn::VPNError> ProfileStore::writeLocked(uid_t uid, const std::vector<nevpn::Profile>& profiles) {
  std::error_code error;
  std::filesystem::create_directories(folder_, error);
  if (error) return storeError("the state folder cannot be made");
  nlohmann::json list = nlohmann::json::array();
  for (const auto& profile : profiles) list.push_back(nevpn::profileToJson(profile));
  auto text = nlohmann::json{{"version", 1}, {"profiles", std::move(list)}}.dump();
  auto file = fileOf(uid);
  auto temporary = file;
  temporary += ".tmp";
  // O_TRUNC empties a temporary left by an earlier failed write. fchmod sets 0600 even when that
  // file already existed, since the open mode applies only on creation.
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return storeError("the profiles cannot be written");
  bool ok = ::fchmod(fd, 0600) == 0 && writeAll(fd, text) && ::fsync(fd) == 0;
  // close runs even when an earlier step failed, and its own failure also fails the write.
  ok = (::close(fd) == 0) && ok;
  // rename replaces the file in one step. On any failure the temporary is removed and the old file
  // stays as it was.
  if (!ok || ::rename(temporary.c_str(), file.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return storeError("the profiles cannot be written");
  }
  // Syncing the folder makes the rename itself durable; a failure here is not reported.
  int folder = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    ::fsync(folder);
    ::close(folder);
  }
  return std::nullopt;
}

}  // namespace kvr::service
