// The profiles of each user, kept in the service's state folder: one file
// per user id ("<uid>.json", root-owned, mode 0600), written atomically
// (temporary file, fsync, rename, fsync of the folder) and validated when
// read. A damaged file is moved aside ("<uid>.json.damaged"), whichever
// request came upon it, and the user's next load answers the error (once),
// never an empty list. Passwords are never stored.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/nevpn/profile.h"

namespace kvr::service {

class ProfileStore {
 public:
  static constexpr std::size_t kMaxProfilesPerUser = 32;
  static constexpr std::size_t kMaxFileSize = 1024 * 1024;

  explicit ProfileStore(std::filesystem::path folder);

  // Every profile of uid, or the error (read failure, damaged file).
  struct Loaded {
    std::optional<nevpn::VPNError> error;
    std::vector<nevpn::Profile> profiles;
  };
  Loaded load(uid_t uid);
  // One profile of uid by identifier.
  std::optional<nevpn::Profile> find(uid_t uid, const std::string& identifier);
  // Saves profile for uid: a new one (empty identifier) gets a fresh
  // identifier; an existing one is replaced. When given, accept sees the
  // user's profiles as they would be and may refuse them with an error. The
  // saved copy, or the error.
  struct Saved {
    std::optional<nevpn::VPNError> error;
    nevpn::Profile profile;
  };
  using Check = std::function<std::optional<nevpn::VPNError>(const std::vector<nevpn::Profile>&)>;
  Saved save(uid_t uid, nevpn::Profile profile, const Check& accept = nullptr);

 private:
  std::filesystem::path fileOf(uid_t uid) const;
  Loaded readLocked(uid_t uid);
  std::optional<nevpn::VPNError> writeLocked(uid_t uid, const std::vector<nevpn::Profile>& profiles);

  std::filesystem::path folder_;
  std::mutex mutex_;
  // Users whose damaged file was set aside and whose load has not said so yet.
  std::set<uid_t> damaged_;
};

// A fresh random identifier (a version-4 UUID in lower case).
std::string newIdentifier();

}  // namespace kvr::service
