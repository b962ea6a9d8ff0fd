// The tunnel's DNS servers on the machine: given to systemd-resolved over
// D-Bus for the tunnel's link when resolved runs, else written into
// resolv.conf, whose earlier content is kept in a backup of the service's own
// and put back when the tunnel stops (or, after a crash, when the service
// starts again).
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
  // Applies (or applies again) the servers for the link; the first call
  // decides between resolved and resolv.conf.
  std::error_code apply(unsigned interfaceIndex, const DNSSettings& dns);
  // Undoes what apply did; nothing when it did nothing.
  void revert();

 private:
  enum class Via { nothing, resolved, resolvConf };
  const SystemDNSOptions options_;
  Via via_ = Via::nothing;
  unsigned interfaceIndex_ = 0;
};

// Puts back the resolv.conf that a backup holds if the file is still the one
// the service wrote, and drops the backup; true when a backup was there.
bool restoreResolvConf(const SystemDNSOptions& options);

// The first line of every resolv.conf the service writes.
inline constexpr const char* kResolvConfHeader = "# Kelvora: the tunnel's DNS servers (the earlier file returns when the tunnel stops)\n";

}  // namespace kvr::platform
