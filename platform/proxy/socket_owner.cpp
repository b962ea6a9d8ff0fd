#include "platform/proxy/socket_owner.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "platform/codesign/running_code.h"
#include "platform/codesign/seal.h"
#include "platform/codesign/static_code.h"
#include "platform/dispatch/background.h"

namespace kvr::platform::proxy {
namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

void putAddress(__be32* out, const SocketAddress& address) {
  std::memcpy(out, address.address.data(), address.family == AF_INET ? 4 : 16);
}

// Pids listed one per line.
std::vector<pid_t> parsePids(const std::string& text) {
  std::vector<pid_t> pids;
  long value = 0;
  bool any = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      if (value < INT_MAX / 10) value = value * 10 + (c - '0');
      any = true;
    } else {
      if (any && value > 0) pids.push_back(static_cast<pid_t>(value));
      value = 0;
      any = false;
    }
  }
  if (any && value > 0) pids.push_back(static_cast<pid_t>(value));
  return pids;
}

// Every process (by the numeric entries of /proc), with its owner's uid.
std::vector<std::pair<pid_t, uid_t>> allProcesses() {
  std::vector<std::pair<pid_t, uid_t>> out;
  Dir proc(::opendir("/proc"));
  if (!proc) return out;
  while (auto* entry = ::readdir(proc.get())) {
    const char* name = entry->d_name;
    if (*name < '1' || *name > '9') continue;
    struct stat st {};
    if (::fstatat(::dirfd(proc.get()), name, &st, 0) != 0) continue;
    out.emplace_back(static_cast<pid_t>(std::strtol(name, nullptr, 10)), st.st_uid);
  }
  return out;
}

std::optional<std::string> readAll(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) return text;
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

// Where the cgroup v2 hierarchy is mounted ("/sys/fs/cgroup", or
// "/sys/fs/cgroup/unified" next to v1 hierarchies); empty when nowhere.
std::string cgroup2Mount() {
  auto mounts = codesign::readSmallFile("/proc/self/mountinfo", 1u << 20);
  if (!mounts) return {};
  std::size_t start = 0;
  while (start < mounts->size()) {
    std::size_t end = mounts->find('\n', start);
    if (end == std::string::npos) end = mounts->size();
    const std::string line = mounts->substr(start, end - start);
    start = end + 1;
    // ID PARENT MAJ:MIN ROOT MOUNTPOINT OPTIONS... - TYPE SOURCE ...
    auto separator = line.find(" - ");
    if (separator == std::string::npos || line.compare(separator + 3, 8, "cgroup2 ") != 0) continue;
    std::size_t field = 0, position = 0;
    while (field < 4 && position != std::string::npos) {
      position = line.find(' ', position);
      if (position != std::string::npos) ++position;
      ++field;
    }
    if (position == std::string::npos) continue;
    auto stop = line.find(' ', position);
    std::string point = line.substr(position, stop - position);
    if (point.find('\\') == std::string::npos) return point;  // no escaped characters
  }
  return {};
}

// The identifier a bundle's manifest declares, read again only when the
// file changed (device, inode, size, modification and change times).
std::string manifestIdentifier(const std::string& manifestPath) {
  struct Known {
    dev_t device;
    ino_t inode;
    off_t size;
    timespec modified, changed;
    std::string identifier;
  };
  static std::mutex mutex;
  static std::map<std::string, Known>* known = new std::map<std::string, Known>();
  struct stat st {};
  if (::stat(manifestPath.c_str(), &st) != 0) return {};
  auto same = [&st](const Known& k) {
    return k.device == st.st_dev && k.inode == st.st_ino && k.size == st.st_size &&
           k.modified.tv_sec == st.st_mtim.tv_sec && k.modified.tv_nsec == st.st_mtim.tv_nsec &&
           k.changed.tv_sec == st.st_ctim.tv_sec && k.changed.tv_nsec == st.st_ctim.tv_nsec;
  };
  {
    std::lock_guard lock(mutex);
    if (auto it = known->find(manifestPath); it != known->end() && same(it->second)) return it->second.identifier;
  }
  auto bytes = codesign::readSmallFile(manifestPath, 16u << 20);
  if (!bytes) return {};
  auto manifest = codesign::decodeManifest(*bytes);
  std::string identifier = manifest ? manifest->identifier : std::string();
  struct stat after {};
  // Kept only when the file read is the one looked at.
  if (::stat(manifestPath.c_str(), &after) == 0 && after.st_ino == st.st_ino && after.st_dev == st.st_dev &&
      after.st_ctim.tv_sec == st.st_ctim.tv_sec && after.st_ctim.tv_nsec == st.st_ctim.tv_nsec) {
    std::lock_guard lock(mutex);
    if (known->size() >= 256) known->clear();
    (*known)[manifestPath] = Known{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim, identifier};
  }
  return identifier;
}

// The owners found last, most recent first, with the descriptor under
// which each held the socket found: shared by every lookup of the process,
// so that a program's flows taken by different threads find it at once.
class RecentOwners {
 public:
  struct Owner {
    pid_t pid;
    int fd;
  };
  static RecentOwners& shared() {
    static auto* owners = new RecentOwners();
    return *owners;
  }
  std::vector<Owner> list() const {
    std::lock_guard lock(mutex_);
    return owners_;
  }
  void remember(pid_t pid, int fd) {
    std::lock_guard lock(mutex_);
    owners_.erase(std::remove_if(owners_.begin(), owners_.end(), [pid](const Owner& o) { return o.pid == pid; }),
                  owners_.end());
    owners_.insert(owners_.begin(), Owner{pid, fd});
    if (owners_.size() > 16) owners_.pop_back();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Owner> owners_;
};

}  // namespace

std::string addressText(const SocketAddress& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (!::inet_ntop(address.family, address.address.data(), text, sizeof text)) return {};
  return text;
}

std::optional<std::vector<std::uint64_t>> socketsOf(pid_t pid) {
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  Dir fds(::opendir(folder.c_str()));
  if (!fds) return std::nullopt;
  std::vector<std::uint64_t> inodes;
  char target[64];
  static constexpr char kPrefix[] = "socket:[";
  constexpr std::size_t prefix = sizeof kPrefix - 1;
  errno = 0;
  while (auto* entry = ::readdir(fds.get())) {
    if (entry->d_name[0] == '.') continue;
    ssize_t n = ::readlinkat(::dirfd(fds.get()), entry->d_name, target, sizeof target - 1);
    if (n <= static_cast<ssize_t>(prefix) || std::memcmp(target, kPrefix, prefix) != 0 || target[n - 1] != ']') continue;
    target[n - 1] = '\0';
    char* end = nullptr;
    const unsigned long long value = std::strtoull(target + prefix, &end, 10);
    if (end == target + n - 1) inodes.push_back(value);
  }
  if (errno != 0) return std::nullopt;  // the listing broke off
  std::sort(inodes.begin(), inodes.end());
  inodes.erase(std::unique(inodes.begin(), inodes.end()), inodes.end());
  return inodes;
}

FirstSight& FirstSight::shared() {
  static FirstSight* record = new FirstSight();
  return *record;
}

std::optional<FirstSight::Key> FirstSight::keyOf(pid_t pid, std::optional<std::uint64_t> startTime) {
  if (!startTime) {
    auto token = codesign::AuditToken::forProcess(pid);
    if (!token) return std::nullopt;
    startTime = token->startTime;
  }
  struct stat exe {};
  if (::stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &exe) != 0) return std::nullopt;
  return Key{*startTime, static_cast<std::uint64_t>(exe.st_dev), static_cast<std::uint64_t>(exe.st_ino), pid};
}

bool FirstSight::obtainedLater(pid_t pid, std::uint64_t inode, std::optional<std::uint64_t> startTime) {
  auto key = keyOf(pid, startTime);
  if (!key) return false;
  auto absent = [inode](const std::vector<std::uint64_t>& held) {
    return !std::binary_search(held.begin(), held.end(), inode);
  };
  {
    std::lock_guard lock(mutex_);
    if (auto it = records_.find(*key); it != records_.end()) return absent(it->second);
  }
  // The record, read outside the lock; it counts only when the process is
  // the same one (no exit, no new program) after the reading.
  auto held = socketsOf(pid);
  if (!held || keyOf(pid) != key) return false;
  std::lock_guard lock(mutex_);
  ++taken_;
  if (records_.size() >= capacity_) records_.clear();  // later sights start new records: more scans, never fewer
  // Another lane may have recorded the process first: the earlier record holds.
  auto it = records_.emplace(*key, std::move(*held)).first;
  return absent(it->second);
}

std::size_t FirstSight::recordsTaken() const {
  std::lock_guard lock(mutex_);
  return taken_;
}

namespace {
// What a descriptor's link reads for the socket of inode.
std::string socketLink(std::uint64_t inode) { return "socket:[" + std::to_string(inode) + "]"; }

// Whether the link read into target (n bytes, as readlink gives) is wanted.
bool linkIs(const char* target, ssize_t n, const std::string& wanted) {
  return n == static_cast<ssize_t>(wanted.size()) && std::memcmp(target, wanted.data(), wanted.size()) == 0;
}
}  // namespace

int socketDescriptor(pid_t pid, std::uint64_t inode) {
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  Dir fds(::opendir(folder.c_str()));
  if (!fds) return -1;
  const std::string wanted = socketLink(inode);
  char target[64];
  while (auto* entry = ::readdir(fds.get())) {
    if (entry->d_name[0] == '.') continue;
    ssize_t n = ::readlinkat(::dirfd(fds.get()), entry->d_name, target, sizeof target);
    if (linkIs(target, n, wanted)) return static_cast<int>(std::strtol(entry->d_name, nullptr, 10));
  }
  return -1;
}

bool holdsSocket(pid_t pid, std::uint64_t inode) { return socketDescriptor(pid, inode) >= 0; }

bool holdsSocketAt(pid_t pid, int fd, std::uint64_t inode) {
  if (fd < 0) return false;
  const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  char target[64];
  return linkIs(target, ::readlink(link.c_str(), target, sizeof target), socketLink(inode));
}

std::string declaredSigningIdentifier(pid_t pid) {
  char buffer[PATH_MAX];
  ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buffer, sizeof buffer - 1);
  if (n <= 0) return {};
  std::string path(buffer, static_cast<std::size_t>(n));
  for (auto end = path.rfind('/'); end != std::string::npos && end > 0; end = path.rfind('/', end - 1)) {
    std::string folder = path.substr(0, end);
    if (folder.size() > 4 && folder.compare(folder.size() - 4, 4, ".app") == 0)
      return manifestIdentifier(folder + "/" + codesign::kManifestFile);
  }
  return {};
}

SocketOwnerLookup::SocketOwnerLookup() : diag_(NETLINK_SOCK_DIAG) {
  const std::string mount = cgroup2Mount();
  if (!mount.empty()) cgroupRoot_ = ::open(mount.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

SocketOwnerLookup::~SocketOwnerLookup() {
  if (cgroupRoot_ >= 0) ::close(cgroupRoot_);
}

std::optional<SocketOwner> SocketOwnerLookup::findSocket(int protocol, const SocketAddress& source,
                                                         const SocketAddress& destination) {
  if (source.family != destination.family) return std::nullopt;
  inet_diag_req_v2 request{};
  request.sdiag_family = static_cast<std::uint8_t>(source.family);
  request.sdiag_protocol = static_cast<std::uint8_t>(protocol);
  request.idiag_states = ~0u;
  // A TCP socket is looked up as its own (local, remote) pair; a UDP socket as
  // the receiver of a datagram from the remote side, so the two swap.
  const bool udp = protocol == IPPROTO_UDP;
  const SocketAddress& first = udp ? destination : source;
  const SocketAddress& second = udp ? source : destination;
  request.id.idiag_sport = htons(first.port);
  request.id.idiag_dport = htons(second.port);
  putAddress(request.id.idiag_src, first);
  putAddress(request.id.idiag_dst, second);
  request.id.idiag_if = 0;
  request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  rtnl::Message message(SOCK_DIAG_BY_FAMILY, 0, &request, sizeof request);
  std::optional<SocketOwner> found;
  auto error = diag_.ask(message, [&](const nlmsghdr& answer) {
    if (answer.nlmsg_type != SOCK_DIAG_BY_FAMILY || answer.nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return;
    const auto* diag = static_cast<const inet_diag_msg*>(NLMSG_DATA(&answer));
    SocketOwner owner;
    owner.uid = diag->idiag_uid;
    owner.inode = diag->idiag_inode;
    rtnl::Attributes attributes(answer, sizeof(inet_diag_msg));
    if (auto cgroup = attributes.get(INET_DIAG_CGROUP_ID); cgroup && cgroup->size() == sizeof(std::uint64_t))
      std::memcpy(&owner.cgroupId, cgroup->data(), sizeof owner.cgroupId);
    found = owner;
  });
  if (error || !found || found->inode == 0) return std::nullopt;
  // Datagrams from a port that several sockets share (SO_REUSEPORT) cannot
  // be told apart: they are no one's.
  if (udp && sharedUdpPort(source)) return std::nullopt;
  return found;
}

bool SocketOwnerLookup::sharedUdpPort(const SocketAddress& source) {
  int sockets = 0;
  for (int family : {AF_INET, AF_INET6}) {
    inet_diag_req_v2 request{};
    request.sdiag_family = static_cast<std::uint8_t>(family);
    request.sdiag_protocol = IPPROTO_UDP;
    request.idiag_states = ~0u;
    // Only the sockets whose local port is the source's (the kernel filters):
    // equal, go on past the end (accept); else jump beyond it (reject).
    const inet_diag_bc_op compare[2] = {{INET_DIAG_BC_S_EQ, sizeof compare, sizeof compare + 4}, {0, 0, source.port}};
    rtnl::Message message(SOCK_DIAG_BY_FAMILY, NLM_F_DUMP, &request, sizeof request);
    message.attribute(INET_DIAG_REQ_BYTECODE, compare, sizeof compare);
    auto error = diag_.dump(message, [&](const nlmsghdr& answer) {
      if (answer.nlmsg_type != SOCK_DIAG_BY_FAMILY || answer.nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return;
      const auto* diag = static_cast<const inet_diag_msg*>(NLMSG_DATA(&answer));
      if (ntohs(diag->id.idiag_sport) != source.port) return;
      // Bound to the source's address, to a wildcard, or (IPv6) to the
      // IPv4 address mapped.
      std::uint8_t local[16];
      std::memcpy(local, diag->id.idiag_src, 16);
      static const std::uint8_t zero[16] = {};
      const std::size_t size = diag->idiag_family == AF_INET ? 4 : 16;
      bool receives = std::memcmp(local, zero, size) == 0;
      if (diag->idiag_family == source.family) {
        receives = receives || std::memcmp(local, source.address.data(), size) == 0;
      } else if (diag->idiag_family == AF_INET6 && source.family == AF_INET) {
        static const std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        receives = receives || (std::memcmp(local, mapped, 12) == 0 && std::memcmp(local + 12, source.address.data(), 4) == 0);
      }
      if (receives) ++sockets;
    });
    if (error) return true;  // not known to be alone
  }
  return sockets > 1;
}

std::optional<std::vector<pid_t>> SocketOwnerLookup::cgroupProcesses(std::uint64_t cgroupId) {
  if (cgroupRoot_ < 0 || cgroupId == 0) return std::nullopt;
  // A cgroup's id is the kernfs handle of its folder.
  struct {
    file_handle header;
    unsigned char id[sizeof(std::uint64_t)];
  } handle{};
  handle.header.handle_bytes = sizeof(std::uint64_t);
  handle.header.handle_type = 0xfe;  // FILEID_KERNFS
  std::memcpy(handle.header.f_handle, &cgroupId, sizeof cgroupId);
  int folder = ::open_by_handle_at(cgroupRoot_, &handle.header, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return std::nullopt;
  int procs = ::openat(folder, "cgroup.procs", O_RDONLY | O_CLOEXEC);
  ::close(folder);
  if (procs < 0) return std::nullopt;
  auto text = readAll(procs);
  ::close(procs);
  if (!text) return std::nullopt;
  return parsePids(*text);
}

std::optional<pid_t> SocketOwnerLookup::findProcess(const SocketOwner& owner) {
  // A program's sockets come and go under the same few descriptor numbers:
  // the number where a recent owner held its last one is looked at first.
  const auto recent = RecentOwners::shared().list();
  for (const auto& candidate : recent) {
    if (holdsSocketAt(candidate.pid, candidate.fd, owner.inode)) return candidate.pid;
  }
  std::vector<pid_t> looked;
  for (const auto& candidate : recent) looked.push_back(candidate.pid);
  auto found = [&](pid_t pid, int fd) {
    RecentOwners::shared().remember(pid, fd);
    return std::optional<pid_t>(pid);
  };
  for (pid_t pid : looked) {
    if (int fd = socketDescriptor(pid, owner.inode); fd >= 0) return found(pid, fd);
  }
  if (auto members = cgroupProcesses(owner.cgroupId)) {
    for (pid_t pid : *members)
      if (int fd = socketDescriptor(pid, owner.inode); fd >= 0) return found(pid, fd);
    looked.insert(looked.end(), members->begin(), members->end());
  }
  auto everyone = allProcesses();
  auto seen = [&](pid_t pid) { return std::find(looked.begin(), looked.end(), pid) != looked.end(); };
  for (const auto& [pid, uid] : everyone)
    if (uid == owner.uid && !seen(pid))
      if (int fd = socketDescriptor(pid, owner.inode); fd >= 0) return found(pid, fd);
  for (const auto& [pid, uid] : everyone)
    if (uid != owner.uid && !seen(pid))
      if (int fd = socketDescriptor(pid, owner.inode); fd >= 0) return found(pid, fd);
  return std::nullopt;
}

std::optional<pid_t> SocketOwnerLookup::oldestHolder(std::uint64_t inode, uid_t socketUid) {
  std::optional<pid_t> oldest;
  std::uint64_t oldestStart = 0;
  // A descriptor inherited through fork and exec stays with the user that
  // made the socket: other users' processes are not looked at.
  for (const auto& [pid, uid] : allProcesses()) {
    if (uid != socketUid) continue;
    if (!holdsSocket(pid, inode)) continue;
    auto token = codesign::AuditToken::forProcess(pid);
    if (!token) continue;
    if (!oldest || token->startTime < oldestStart || (token->startTime == oldestStart && pid < *oldest)) {
      oldest = pid;
      oldestStart = token->startTime;
    }
  }
  return oldest;
}

std::optional<std::vector<std::uint8_t>> SocketOwnerLookup::auditToken(int protocol, const SocketAddress& source,
                                                                       const SocketAddress& destination,
                                                                       std::uint64_t* inode,
                                                                       std::string* signingIdentifier) {
  if (inode) *inode = 0;
  if (signingIdentifier) signingIdentifier->clear();
  auto owner = findSocket(protocol, source, destination);
  if (!owner) return std::nullopt;
  if (inode) *inode = owner->inode;
  auto pid = findProcess(*owner);
  if (!pid) return std::nullopt;
  // Pinned while the token is read: the process that has the pid now still
  // holds the socket afterwards, so the token (pid and start time) names it.
  struct Pin {
    int fd = -1;
    ~Pin() {
      if (fd >= 0) ::close(fd);
    }
    std::optional<codesign::AuditToken> token;
    bool take(pid_t pid) {
      if (fd >= 0) ::close(fd);
      fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
      token = fd >= 0 ? codesign::AuditToken::forProcess(pid) : std::nullopt;
      return token.has_value();
    }
  } pin;
  if (!pin.take(*pid)) return std::nullopt;
  std::string identifier = declaredSigningIdentifier(*pid);
  // A socket belongs to the process that made it, which held it first: of
  // several holders (descriptors inherited or passed), the oldest. Only a
  // process in a bundle can be excluded, so only then are all holders
  // looked for, and only for a socket it already held when first seen (one
  // it may have inherited).
  if (!identifier.empty() && !FirstSight::shared().obtainedLater(*pid, owner->inode, pin.token->startTime)) {
    // A walk of every process's descriptors: at the lowest priority, as
    // the bundle's own check, so that other flows keep their processor.
    auto oldest = runInBackground([&] { return oldestHolder(owner->inode, owner->uid); });
    if (!oldest) return std::nullopt;
    if (*oldest != *pid) {
      pid = oldest;
      if (!pin.take(*pid)) return std::nullopt;
      identifier = declaredSigningIdentifier(*pid);
    }
  }
  int hint = -1;
  for (const auto& candidate : RecentOwners::shared().list())
    if (candidate.pid == *pid) hint = candidate.fd;
  bool held = holdsSocketAt(*pid, hint, owner->inode) || holdsSocket(*pid, owner->inode);
  pollfd alive{pin.fd, POLLIN, 0};
  held = held && ::poll(&alive, 1, 0) == 0;
  if (!held) return std::nullopt;
  if (signingIdentifier) *signingIdentifier = std::move(identifier);
  auto bytes = pin.token->bytes();
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

}  // namespace kvr::platform::proxy
