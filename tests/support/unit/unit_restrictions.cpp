/*
 * Reads the [Service] section of a systemd unit file into a UnitRestrictions, then applies it to
 * the calling thread. Reading checks each handled directive against systemd's spellings and fails
 * with the offending line. Entering follows a fixed order. First come a private mount namespace
 * and the file-system protections, while the thread still has every capability. Then the bounding
 * set is cut down, the other sets are set to it, ambient capabilities are raised, and no_new_privs
 * is set last.
 */
#include "tests/support/unit/unit_restrictions.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/mount.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace kvr::testing {
namespace {

// The kernel's capability names, by number.
const char* const kCapabilities[] = {
    "CAP_CHOWN", "CAP_DAC_OVERRIDE", "CAP_DAC_READ_SEARCH", "CAP_FOWNER", "CAP_FSETID", "CAP_KILL", "CAP_SETGID",
    "CAP_SETUID", "CAP_SETPCAP", "CAP_LINUX_IMMUTABLE", "CAP_NET_BIND_SERVICE", "CAP_NET_BROADCAST",
    "CAP_NET_ADMIN", "CAP_NET_RAW", "CAP_IPC_LOCK", "CAP_IPC_OWNER", "CAP_SYS_MODULE", "CAP_SYS_RAWIO",
    "CAP_SYS_CHROOT", "CAP_SYS_PTRACE", "CAP_SYS_PACCT", "CAP_SYS_ADMIN", "CAP_SYS_BOOT", "CAP_SYS_NICE",
    "CAP_SYS_RESOURCE", "CAP_SYS_TIME", "CAP_SYS_TTY_CONFIG", "CAP_MKNOD", "CAP_LEASE", "CAP_AUDIT_WRITE",
    "CAP_AUDIT_CONTROL", "CAP_SETFCAP", "CAP_MAC_OVERRIDE", "CAP_MAC_ADMIN", "CAP_SYSLOG", "CAP_WAKE_ALARM",
    "CAP_BLOCK_SUSPEND", "CAP_AUDIT_READ", "CAP_PERFMON", "CAP_BPF", "CAP_CHECKPOINT_RESTORE"};
constexpr int kCapabilityCount = sizeof kCapabilities / sizeof kCapabilities[0];
// The table's index is the capability number, so it must list exactly the capabilities these
// kernel headers know.
static_assert(kCapabilityCount == CAP_LAST_CAP + 1);

// Each space-separated word must be a name from the table and becomes its index. One unknown word
// fails the whole value, and an empty value gives an empty list.
std::optional<std::vector<int>> parseCapabilities(const std::string& value) {
  std::istringstream words(value);
  std::vector<int> out;
  for (std::string word; words >> word;) {
    auto* found = std::find_if(std::begin(kCapabilities), std::end(kCapabilities),
                               [&](const char* name) { return word == name; });
    if (found == std::end(kCapabilities)) return std::nullopt;
    out.push_back(static_cast<int>(found - std::begin(kCapabilities)));
  }
  return out;
}

std::optional<bool> parseBool(const std::string& value) {
  if (value == "yes" || value == "true" || value == "1" || value == "on") return true;
  if (value == "no" || value == "false" || value == "0" || value == "off") return false;
  return std::nullopt;
}

// Reads errno, so it must run right after the call that failed.
std::string failed(const std::string& what) { return what + ": " + std::strerror(errno); }

// The calling thread's capabilities: effective, permitted and inheritable.
bool setCapabilities(const std::vector<int>& capabilities) {
  // Version 3 takes two data structs, one for capabilities 0 to 31 and one for 32 and up;
  // capability 33, for example, sets bit 1 of data[1]. Inheritable is set too, because raising an
  // ambient capability needs it in both permitted and inheritable.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  for (int capability : capabilities) {
    data[capability / 32].effective |= 1u << (capability % 32);
    data[capability / 32].permitted |= 1u << (capability % 32);
    data[capability / 32].inheritable |= 1u << (capability % 32);
  }
  return ::syscall(SYS_capset, &header, data) == 0;
}

bool remount(const char* path, std::uint64_t set) {
  mount_attr attributes{};
  attributes.attr_set = set;
  // AT_RECURSIVE applies the attribute to every mount below the path as well.
  return ::syscall(SYS_mount_setattr, AT_FDCWD, path, AT_RECURSIVE, &attributes, sizeof attributes) == 0;
}

bool exists(const char* path) { return ::access(path, F_OK) == 0; }

}  // namespace

std::optional<UnitRestrictions> readUnitRestrictions(const std::string& unitFile, std::string* why) {
  std::ifstream in(unitFile);
  if (!in) {
    *why = "cannot read " + unitFile;
    return std::nullopt;
  }
  UnitRestrictions out;
  // inService holds from a [Service] header until the next section header.
  bool boundingSeen = false, inService = false;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      inService = line == "[Service]";
      continue;
    }
    auto equals = line.find('=');
    if (!inService || equals == std::string::npos) continue;
    // The line is split at the first '=' with no trimming, so a key only matches when written
    // without surrounding spaces.
    const std::string key = line.substr(0, equals), value = line.substr(equals + 1);
    auto bad = [&] {
      *why = "not understood: " + line;
      return std::nullopt;
    };
    if (key == "CapabilityBoundingSet" || key == "AmbientCapabilities") {
      auto capabilities = parseCapabilities(value);
      if (!capabilities) return bad();
      if (key == "AmbientCapabilities") {
        // A repeated directive replaces the earlier list rather than adding to it.
        out.ambient = *capabilities;
      } else {
        out.boundingSet = *capabilities;
        boundingSeen = true;
      }
    } else if (key == "NoNewPrivileges" || key == "PrivateTmp") {
      auto on = parseBool(value);
      if (!on) return bad();
      (key == "PrivateTmp" ? out.privateTmp : out.noNewPrivileges) = *on;
    } else if (key == "ProtectSystem") {
      auto on = parseBool(value);
      if (on) {
        // Booleans are stored as "yes" or "no", so enterUnitRestrictions compares only against
        // those spellings; ProtectSystem=true, for example, is stored as "yes".
        out.protectSystem = *on ? "yes" : "no";
      } else if (value == "full" || value == "strict") {
        out.protectSystem = value;
      } else {
        return bad();
      }
    } else if (key == "ReadWritePaths") {
      std::istringstream words(value);
      for (std::string word; words >> word;) {
        UnitRestrictions::Path path{word, false};
        // A leading '-' marks the path optional: "-/var/lib/x" becomes /var/lib/x with optional
        // set.
        if (path.path.front() == '-') {
          path.optional = true;
          path.path.erase(0, 1);
        }
        if (path.path.empty() || path.path.front() != '/') return bad();
        out.readWritePaths.push_back(std::move(path));
      }
    } else if (key == "ProtectHome") {
      auto on = parseBool(value);
      if (on) {
        out.protectHome = *on ? "yes" : "no";
      } else if (value == "read-only" || value == "tmpfs") {
        out.protectHome = value;
      } else {
        return bad();
      }
    }
  }
  // With no CapabilityBoundingSet line, the bounding set keeps every capability from 0 to
  // CAP_LAST_CAP.
  if (!boundingSeen)
    for (int i = 0; i < kCapabilityCount; ++i) out.boundingSet.push_back(i);
  return out;
}

std::string enterUnitRestrictions(const UnitRestrictions& restrictions) {
  // The file system first, while the thread may still mount.
  if (::unshare(CLONE_NEWNS) != 0) return failed("unshare");
  // Slave propagation keeps the mounts made below from reaching the host's namespace, while host
  // mounts still arrive here.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) return failed("mount slave");
  // strict makes the whole tree read-only and then clears the flag again on the kernel's file
  // systems.
  if (restrictions.protectSystem == "strict") {
    if (!remount("/", MOUNT_ATTR_RDONLY)) return failed("read-only /");
    // The kernel's own file systems stay as they are.
    for (const char* api : {"/dev", "/proc", "/sys"}) {
      mount_attr attributes{};
      attributes.attr_clr = MOUNT_ATTR_RDONLY;
      if (::syscall(SYS_mount_setattr, AT_FDCWD, api, AT_RECURSIVE, &attributes, sizeof attributes) != 0)
        return failed(std::string("writable ") + api);
    }
  } else if (restrictions.protectSystem != "no") {
    // For yes and full, /usr, /boot and /efi become read-only where they exist; full adds /etc.
    for (const char* path : {"/usr", "/boot", "/efi"})
      if (exists(path) && !remount(path, MOUNT_ATTR_RDONLY)) return failed(std::string("read-only ") + path);
    if (restrictions.protectSystem == "full" && !remount("/etc", MOUNT_ATTR_RDONLY)) return failed("read-only /etc");
  }
  for (const char* home : {"/home", "/root", "/run/user"}) {
    if (restrictions.protectHome == "no" || !exists(home)) continue;
    if (restrictions.protectHome == "read-only") {
      // A folder of its own that can be marked read only.
      if (::mount(home, home, nullptr, MS_BIND | MS_REC, nullptr) != 0) return failed(std::string("bind ") + home);
      if (!remount(home, MOUNT_ATTR_RDONLY)) return failed(std::string("read-only ") + home);
    } else {
      // Hidden ("yes": empty and inaccessible; "tmpfs": empty).
      const char* mode = restrictions.protectHome == "yes" ? "mode=000" : "mode=755";
      // Mounting tmpfs over the folder hides what lies beneath it, in this namespace only.
      if (::mount("tmpfs", home, "tmpfs", MS_NOSUID | MS_NODEV, mode) != 0) return failed(std::string("hide ") + home);
    }
  }
  // Runs after the read-only remounts, so each path gets a fresh bind that is then made writable.
  // Flags 0 clear read-only on that one mount, not on the mounts below it.
  for (const auto& writable : restrictions.readWritePaths) {
    const char* path = writable.path.c_str();
    if (!exists(path)) {
      if (writable.optional) continue;
      return failed(std::string("no ") + path);
    }
    mount_attr attributes{};
    attributes.attr_clr = MOUNT_ATTR_RDONLY;
    if (::mount(path, path, nullptr, MS_BIND, nullptr) != 0 ||
        ::syscall(SYS_mount_setattr, AT_FDCWD, path, 0, &attributes, sizeof attributes) != 0)
      return failed(std::string("writable ") + path);
  }
  // Mode 1777 is world-writable with the sticky bit, the usual mode of /tmp.
  if (restrictions.privateTmp) {
    for (const char* tmp : {"/tmp", "/var/tmp"})
      if (::mount("tmpfs", tmp, "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0)
        return failed(std::string("private ") + tmp);
  }
  // Then the capabilities: the bounding set, root's sets within it, the
  // ambient ones.
  for (int capability = 0; capability < kCapabilityCount; ++capability) {
    if (std::find(restrictions.boundingSet.begin(), restrictions.boundingSet.end(), capability) !=
        restrictions.boundingSet.end())
      continue;
    // EINVAL, which the kernel gives for a capability number it does not support, is passed over.
    // This way a table longer than the running kernel's list still works.
    if (::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0 && errno != EINVAL) return failed("bounding set");
  }
  // Effective, permitted and inheritable all become the bounding set, as root's sets would be
  // under it.
  if (!setCapabilities(restrictions.boundingSet)) return failed("capset");
  // Raising an ambient capability needs it already permitted and inheritable, so this must follow
  // capset.
  for (int capability : restrictions.ambient)
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, capability, 0, 0) != 0) return failed("ambient");
  // Once set, no_new_privs cannot be cleared, and later execs gain no privileges from set-user-ID
  // or file capabilities.
  if (restrictions.noNewPrivileges && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return failed("no new privileges");
  return {};
}

}  // namespace kvr::testing
