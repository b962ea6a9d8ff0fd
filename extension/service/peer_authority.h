// Whether a peer outside the service's group may use it: polkit decides, as
// it does for the system's network manager. The peer's process (pid, its
// start time and uid, from SO_PEERCRED and /proc) is the subject of a
// CheckAuthorization call on the system bus for the service's action, with
// user interaction allowed: the action's defaults let the active local
// session in and ask for an administrator's authentication otherwise.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace kvr::service {

struct PeerProcess {
  pid_t pid = 0;
  uid_t uid = 0;
  std::uint64_t startTime = 0;  // field 22 of /proc/<pid>/stat, as polkit reads it
};

// The start time of a running process, or none when it cannot be read.
std::optional<std::uint64_t> processStartTime(pid_t pid);

struct PolkitOptions {
  // The D-Bus address of the system bus (empty: the system's).
  std::string busAddress;
  std::string actionId;
  // An authentication the user types can take a while.
  std::chrono::milliseconds timeout = std::chrono::minutes(5);
};

// True when polkit authorizes the process for the action. Any failure (no
// bus, no polkit, a malformed answer, the time-out) is a refusal.
bool polkitAuthorizes(const PolkitOptions& options, const PeerProcess& peer);

}  // namespace kvr::service
