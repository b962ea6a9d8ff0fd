// The tunnel's DNS servers on the machine: given to systemd-resolved over
// D-Bus for the tunnel's link when resolved runs, else written into
// resolv.conf, whose earlier content is kept in a backup of the service's own
// and put back when the tunnel stops (or, after a crash, when the service
// starts again).
//
// The backup is on disk (file and folder synced) before resolv.conf is first
// changed, so a crash at any point leaves the machine's file either in place
// or in the backup. resolv.conf itself is written without a sync: after a
// crash it may read empty or cut short, which the restore takes for a file
// of ours. The backup costs a sync or two; prepare() does it ahead, while
// the tunnel negotiates, and apply() then only checks that it still holds
// the file.
#pragma once

#include <string>
#include <system_error>

#include "platform/ne/provider.h"

namespace kvr::platform {

struct SystemDNSOptions {
  // D-Bus address of the bus where resolved is looked for (empty: the system bus).
  std::string busAddress;
  std::string resolvConfPath = "/etc/resolv.conf";
  // Kept on disk, so that a crash followed by a reboot still finds it.
  std::string backupPath = "/var/lib/kelvora/resolv.conf.backup";
  // The machine's root as its init process sees it. The service's unit keeps
  // /etc read only but for resolv.conf, which it binds writable when the
  // service starts; a program that later renames a new file over it (charon's
  // resolve plugin, resolvconf) leaves the service looking at the new file
  // through the read-only /etc. Where the service's own view is read only,
  // resolv.conf is written through this root instead, its links followed
  // inside it (empty: never).
  std::string machineRoot = "/proc/1/root";
};

class SystemDNS {
 public:
  explicit SystemDNS(SystemDNSOptions options) : options_(std::move(options)) {}
  // Decides between resolved and resolv.conf and, for resolv.conf, puts the
  // machine's file into the backup now; apply() does whatever is left.
  void prepare();
  // Applies (or applies again) the servers for the link; the first call
  // (or prepare) decides between resolved and resolv.conf.
  std::error_code apply(unsigned interfaceIndex, const DNSSettings& dns);
  // Undoes what apply did, and drops a backup that prepare made for nothing.
  void revert();

 private:
  enum class Via { nothing, resolved, resolvConf };
  // Decides where the servers go (once).
  void decide();
  // Makes sure the backup holds the machine's file (or an earlier
  // instance's backup stands); on disk when it answers no error. own: the
  // backup is this one's, not one that stood beside a resolv.conf of ours.
  std::error_code keepBackup(bool* own);
  const SystemDNSOptions options_;
  Via via_ = Via::nothing;
  unsigned interfaceIndex_ = 0;
  bool resolvedSet_ = false;  // the link's servers were given to resolved
  bool written_ = false;      // resolv.conf may hold ours
  // prepare made the backup, and apply has not written resolv.conf since.
  bool prepared_ = false;
};

// Puts back the resolv.conf that a backup holds if the file is still the one
// the service wrote (or one that a crash cut short while it was written),
// and drops the backup; true when a backup was there.
bool restoreResolvConf(const SystemDNSOptions& options);

// The first line of every resolv.conf the service writes.
inline constexpr const char* kResolvConfHeader = "# Kelvora: the tunnel's DNS servers (the earlier file returns when the tunnel stops)\n";

}  // namespace kvr::platform
