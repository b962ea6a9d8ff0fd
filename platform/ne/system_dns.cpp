#include "platform/ne/system_dns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/bus/system_bus.h"

namespace kvr::platform {

namespace {

std::error_code errnoCode(int value) { return {value, std::system_category()}; }

constexpr const char* kBackupPresent = "kelvora-resolv.conf-backup present\n";
constexpr const char* kBackupAbsent = "kelvora-resolv.conf-backup absent\n";
constexpr std::uint64_t kBusTimeout = 5'000'000;  // microseconds

// --- files ---

// The file's bytes; nothing (and no error) when it does not exist.
std::optional<std::string> readFile(const std::string& path, std::error_code& error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) error = errnoCode(errno);
    return std::nullopt;
  }
  std::string content;
  char buffer[4096];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) error = errnoCode(errno);
    if (got <= 0) break;
    content.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  if (error) return std::nullopt;
  return content;
}

std::error_code writeAll(int fd, const std::string& content, bool sync) {
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t wrote = ::write(fd, content.data() + done, content.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) return errnoCode(errno);
    done += static_cast<std::size_t>(wrote);
  }
  if (!sync) return {};
  return ::fsync(fd) == 0 ? std::error_code{} : errnoCode(errno);
}

// Puts a folder's entries (a rename, a new file) on disk.
std::error_code syncFolder(const std::filesystem::path& folder) {
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errnoCode(errno);
  std::error_code error;
  if (::fsync(fd) != 0) error = errnoCode(errno);
  ::close(fd);
  return error;
}

// Opens path (absolute) inside the folder root, following the file's own
// links as the machine would: an absolute target is taken inside root, a
// relative one beside the link. (openat2's RESOLVE_IN_ROOT would do this,
// but systemd's RestrictSUIDSGID= refuses openat2 altogether.) -1 and errno
// on failure.
int openInRoot(const std::string& root, const std::string& path, int flags, mode_t mode) {
  std::string inside = path;
  for (int hop = 0; hop < 8; ++hop) {
    const std::string full = root + inside;
    int fd = ::open(full.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0 || errno != ELOOP) return fd;
    char target[4096];
    const ssize_t length = ::readlink(full.c_str(), target, sizeof target);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) return -1;
    const std::string link(target, static_cast<std::size_t>(length));
    inside = link.front() == '/' ? link : std::filesystem::path(inside).parent_path().string() + "/" + link;
  }
  errno = ELOOP;
  return -1;
}

// Opens resolv.conf through the service's own view, or, where that view is
// read only, through the machine's root.
int openResolvConf(const SystemDNSOptions& options, int flags, mode_t mode = 0) {
  int fd = ::open(options.resolvConfPath.c_str(), flags | O_CLOEXEC, mode);
  if (fd >= 0 || errno != EROFS || options.machineRoot.empty()) return fd;
  return openInRoot(options.machineRoot, options.resolvConfPath, flags, mode);
}

// Rewrites resolv.conf where it stands: it is often a mount point (in
// containers, under the service's unit) or a link, where a rename would
// fail or replace the link.
// sync: on disk before it answers.
std::error_code writeResolvConf(const SystemDNSOptions& options, const std::string& content, bool sync) {
  int fd = openResolvConf(options, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return errnoCode(errno);
  auto error = writeAll(fd, content, sync);
  ::close(fd);
  return error;
}

// Removes resolv.conf (one the service wrote where there was none).
std::error_code removeResolvConf(const SystemDNSOptions& options) {
  if (::unlink(options.resolvConfPath.c_str()) == 0) return {};
  if (errno != EROFS || options.machineRoot.empty()) return errnoCode(errno);
  const std::filesystem::path path(options.resolvConfPath);
  int folder = openInRoot(options.machineRoot, path.parent_path().string(), O_PATH | O_DIRECTORY, 0);
  if (folder < 0) return errnoCode(errno);
  std::error_code error;
  if (::unlinkat(folder, path.filename().c_str(), 0) != 0) error = errnoCode(errno);
  ::close(folder);
  return error;
}

// Replaces the file as a whole (readers see the old or the new one), and
// keeps it on disk: the file is synced before the rename, the folder after
// it (else a crash can lose the rename though the call returned).
std::error_code writeDurably(const std::string& path, const std::string& content) {
  std::error_code error;
  auto folder = std::filesystem::path(path).parent_path();
  if (!folder.empty() && !std::filesystem::exists(folder, error)) {
    if (error) return error;
    std::filesystem::create_directories(folder, error);
    if (error) return error;
    ::chmod(folder.c_str(), 0700);
    if ((error = syncFolder(folder.parent_path()))) return error;
  }
  std::string temporary = path + ".new";
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return errnoCode(errno);
  error = writeAll(fd, content, true);
  ::close(fd);
  if (!error && ::rename(temporary.c_str(), path.c_str()) != 0) error = errnoCode(errno);
  if (error) {
    ::unlink(temporary.c_str());
    return error;
  }
  return syncFolder(folder);
}

bool startsWith(const std::string& text, const std::string& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

// A resolv.conf of ours, or one that a crash cut short while it was written
// (resolv.conf is written without a sync): empty, part of the header, or
// blocks the file system allocated but never filled.
bool looksOurs(const std::string& text) {
  return startsWith(text, kResolvConfHeader) || startsWith(kResolvConfHeader, text) ||
         std::all_of(text.begin(), text.end(), [](char c) { return c == '\0'; });
}

// The backup and resolv.conf are read and changed by one tunnel at a time.
std::mutex& backupLock() {
  static std::mutex lock;
  return lock;
}

bool restoreLocked(const SystemDNSOptions& options);

// What the backup holds for the machine's file (nothing: there is none).
std::string backupOf(const std::optional<std::string>& current) {
  return current ? kBackupPresent + *current : std::string(kBackupAbsent);
}

// Every name goes to the tunnel's servers (no match domain, or the empty one).
bool routesAllNames(const DNSSettings& dns) {
  return dns.matchDomains.empty() ||
         std::find(dns.matchDomains.begin(), dns.matchDomains.end(), std::string()) != dns.matchDomains.end();
}

struct Server {
  int family;
  std::vector<std::uint8_t> bytes;
};

// The servers as addresses; nothing when one is not a plain address.
std::optional<std::vector<Server>> parseServers(const std::vector<std::string>& texts) {
  std::vector<Server> servers;
  for (const auto& text : texts) {
    Server server{AF_INET, std::vector<std::uint8_t>(4)};
    if (inet_pton(AF_INET, text.c_str(), server.bytes.data()) != 1) {
      server = {AF_INET6, std::vector<std::uint8_t>(16)};
      if (inet_pton(AF_INET6, text.c_str(), server.bytes.data()) != 1) return std::nullopt;
    }
    servers.push_back(std::move(server));
  }
  return servers;
}

// --- resolved ---

struct BusClose {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using Bus = std::unique_ptr<sd_bus, BusClose>;
struct MessageUnref {
  void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using BusMessage = std::unique_ptr<sd_bus_message, MessageUnref>;

bool resolvedRuns(sd_bus* bus) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int has = 0;
  if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner", &error,
                         &reply, "s", "org.freedesktop.resolve1") >= 0)
    (void)sd_bus_message_read(reply, "b", &has);
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  return has != 0;
}

BusMessage resolvedCall(sd_bus* bus, const char* method) {
  sd_bus_message* message = nullptr;
  if (sd_bus_message_new_method_call(bus, &message, "org.freedesktop.resolve1", "/org/freedesktop/resolve1",
                                     "org.freedesktop.resolve1.Manager", method) < 0)
    return nullptr;
  return BusMessage(message);
}

std::error_code send(sd_bus* bus, sd_bus_message* message) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  int result = sd_bus_call(bus, message, kBusTimeout, &error, nullptr);
  sd_bus_error_free(&error);
  return result < 0 ? errnoCode(-result) : std::error_code{};
}

std::error_code applyResolved(sd_bus* bus, unsigned index, const std::vector<Server>& servers, const DNSSettings& dns) {
  auto check = [](int result) { return result < 0 ? errnoCode(-result) : std::error_code{}; };
  auto link = static_cast<std::int32_t>(index);
  {
    auto message = resolvedCall(bus, "SetLinkDNS");
    if (!message) return errnoCode(ENOMEM);
    std::error_code error = check(sd_bus_message_append(message.get(), "i", link));
    if (!error) error = check(sd_bus_message_open_container(message.get(), 'a', "(iay)"));
    for (const auto& server : servers) {
      if (!error) error = check(sd_bus_message_open_container(message.get(), 'r', "iay"));
      if (!error) error = check(sd_bus_message_append(message.get(), "i", static_cast<std::int32_t>(server.family)));
      if (!error) error = check(sd_bus_message_append_array(message.get(), 'y', server.bytes.data(), server.bytes.size()));
      if (!error) error = check(sd_bus_message_close_container(message.get()));
    }
    if (!error) error = check(sd_bus_message_close_container(message.get()));
    if (!error) error = send(bus, message.get());
    if (error) return error;
  }
  auto message = resolvedCall(bus, "SetLinkDomains");
  if (!message) return errnoCode(ENOMEM);
  std::error_code error = check(sd_bus_message_append(message.get(), "i", link));
  if (!error) error = check(sd_bus_message_open_container(message.get(), 'a', "(sb)"));
  // Routing-only domains: the root domain sends every name to these servers.
  std::vector<std::string> domains;
  if (routesAllNames(dns)) domains.push_back(".");
  for (const auto& domain : dns.matchDomains)
    if (!domain.empty()) domains.push_back(domain);
  for (const auto& domain : domains)
    if (!error) error = check(sd_bus_message_append(message.get(), "(sb)", domain.c_str(), 1));
  if (!error) error = check(sd_bus_message_close_container(message.get()));
  if (!error) error = send(bus, message.get());
  return error;
}

}  // namespace

void SystemDNS::decide() {
  if (via_ != Via::nothing) return;
  Bus bus(openBus(options_.busAddress));
  via_ = bus && resolvedRuns(bus.get()) ? Via::resolved : Via::resolvConf;
}

std::error_code SystemDNS::keepBackup(bool* own) {
  std::error_code error;
  auto current = readFile(options_.resolvConfPath, error);
  if (error) return error;
  auto backup = readFile(options_.backupPath, error);
  error.clear();
  if (own) *own = false;
  // A backup beside a file of ours is the earlier instance's (or another
  // tunnel's): it holds the machine's own file, which must not be replaced
  // by ours.
  if (backup && current && looksOurs(*current)) return {};
  const std::string wanted = backupOf(current);
  if (backup != wanted) error = writeDurably(options_.backupPath, wanted);
  if (!error && own) *own = true;
  return error;
}

void SystemDNS::prepare() {
  decide();
  if (via_ != Via::resolvConf || written_) return;
  std::lock_guard lock(backupLock());
  bool own = false;
  if (!keepBackup(&own) && own) prepared_ = true;
}

std::error_code SystemDNS::apply(unsigned interfaceIndex, const DNSSettings& dns) {
  auto servers = parseServers(dns.servers);
  if (!servers) return errnoCode(EINVAL);
  if (via_ == Via::nothing || via_ == Via::resolved) {
    if (Bus bus(openBus(options_.busAddress)); bus && (via_ == Via::resolved || resolvedRuns(bus.get()))) {
      via_ = Via::resolved;
      interfaceIndex_ = interfaceIndex;
      resolvedSet_ = true;
      return applyResolved(bus.get(), interfaceIndex, *servers, dns);
    }
    if (via_ == Via::resolved) return errnoCode(ECONNREFUSED);
    via_ = Via::resolvConf;
  }

  // resolv.conf sends every name to its servers: it cannot hold match domains.
  if (!routesAllNames(dns) || servers->empty()) return {};
  std::string content = kResolvConfHeader;
  std::vector<std::string> written;
  for (const auto& text : dns.servers) {
    if (std::find(written.begin(), written.end(), text) != written.end()) continue;
    written.push_back(text);
    content += "nameserver " + text + "\n";
  }
  std::lock_guard lock(backupLock());
  if (!written_) {
    // Usually prepare's backup, found in place: two reads.
    if (auto failed = keepBackup(nullptr)) return failed;
    written_ = true;
    prepared_ = false;
  }
  // No sync: the backup is on disk, and a file cut short reads as ours.
  return writeResolvConf(options_, content, false);
}

void SystemDNS::revert() {
  std::lock_guard lock(backupLock());
  if (resolvedSet_) {
    if (Bus bus{openBus(options_.busAddress)}) {
      if (auto message = resolvedCall(bus.get(), "RevertLink");
          message && sd_bus_message_append(message.get(), "i", static_cast<std::int32_t>(interfaceIndex_)) >= 0)
        (void)send(bus.get(), message.get());
    }
  } else if (written_) {
    restoreLocked(options_);
  } else if (prepared_) {
    // Never used: dropped unless resolv.conf is ours (another tunnel's now).
    std::error_code error;
    auto current = readFile(options_.resolvConfPath, error);
    if (!error && !(current && looksOurs(*current))) ::unlink(options_.backupPath.c_str());
  }
  via_ = Via::nothing;
  resolvedSet_ = false;
  written_ = false;
  prepared_ = false;
}

bool restoreResolvConf(const SystemDNSOptions& options) {
  std::lock_guard lock(backupLock());
  return restoreLocked(options);
}

namespace {

bool restoreLocked(const SystemDNSOptions& options) {
  std::error_code error;
  auto backup = readFile(options.backupPath, error);
  if (!backup) return false;
  auto current = readFile(options.resolvConfPath, error);
  // Put back only over a file of ours: one written since by someone else
  // stays. The machine's file is on disk before its backup goes.
  if (!error && current && looksOurs(*current)) {
    if (startsWith(*backup, kBackupPresent)) {
      error = writeResolvConf(options, backup->substr(std::string(kBackupPresent).size()), true);
    } else if (startsWith(*backup, kBackupAbsent)) {
      error = removeResolvConf(options);
      if (!error) error = syncFolder(std::filesystem::path(options.resolvConfPath).parent_path());
    }
  }
  // A failed restore keeps the backup for the next clean-up.
  if (!error) ::unlink(options.backupPath.c_str());
  return true;
}

}  // namespace

}  // namespace kvr::platform
