// The restrictions a systemd unit puts on its service, read from the unit
// file, and entered by the calling thread (and whatever it starts later), so a
// test runs the service's code as systemd would run it. The directives read:
// CapabilityBoundingSet, AmbientCapabilities, NoNewPrivileges, ProtectSystem,
// ProtectHome, PrivateTmp and ReadWritePaths. Any other value of those than systemd's own
// spelling fails the reading, so a changed unit cannot be silently ignored.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kvr::testing {

struct UnitRestrictions {
  std::vector<int> boundingSet;  // capability numbers; every capability when the unit sets none
  std::vector<int> ambient;
  bool noNewPrivileges = false;
  std::string protectSystem = "no";  // no, yes, full, strict
  std::string protectHome = "no";    // no, yes, read-only, tmpfs
  bool privateTmp = false;
  // Paths left writable under the protections, bound over themselves as
  // systemd does (a file stays writable only while it is the file bound).
  struct Path {
    std::string path;
    bool optional = false;  // "-": a missing path is passed over
  };
  std::vector<Path> readWritePaths;
};

// The [Service] section's restrictions; nothing (and the reason in *why) when
// the file cannot be read or holds a value not understood.
std::optional<UnitRestrictions> readUnitRestrictions(const std::string& unitFile, std::string* why);

// Enters them on the calling thread: a mount namespace of its own with the
// file-system protections, then the capabilities of root under the bounding
// set, and no new privileges. The thread needs all of root's power before.
// Empty on success, else what failed.
std::string enterUnitRestrictions(const UnitRestrictions& restrictions);

}  // namespace kvr::testing
