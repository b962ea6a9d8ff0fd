// Which local process sent an intercepted flow: the sending socket found by
// its addresses through NETLINK_SOCK_DIAG (uid, inode, cgroup), then the
// process that holds that socket, searched among the last few owners found
// (a program opens many flows), then the processes of its cgroup (cgroup v2),
// then of its uid, then all; and the audit token that names it.
//
// A socket belongs to the process that made it. A process can hold a socket
// it did not make by inheriting it at fork (before its program starts), or by
// being handed one (SCM_RIGHTS, pidfd_getfd), which its own code asks for.
// So the sockets a process holds when it is first seen are suspect: for them
// the oldest holder among the user's processes is looked for (a scan of
// /proc). A socket the process did not hold when first seen came to it
// later, not by inheritance: it is the process's own, and costs no scan.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/ne/rtnetlink.h"

namespace kvr::platform::proxy {

// An IPv4 or IPv6 address and port.
struct SocketAddress {
  int family = 0;  // AF_INET or AF_INET6
  std::array<std::uint8_t, 16> address{};  // 4 or 16 bytes used
  std::uint16_t port = 0;
  bool operator==(const SocketAddress&) const = default;
  auto operator<=>(const SocketAddress&) const = default;
};

// The numeric text of the address ("192.0.2.1", "2001:db8::1").
std::string addressText(const SocketAddress& address);

struct SocketOwner {
  uid_t uid = 0;
  std::uint64_t inode = 0;
  std::uint64_t cgroupId = 0;  // 0: unknown
};

// One lookup at a time (the caller serialises).
class SocketOwnerLookup {
 public:
  SocketOwnerLookup();
  ~SocketOwnerLookup();
  SocketOwnerLookup(const SocketOwnerLookup&) = delete;
  SocketOwnerLookup& operator=(const SocketOwnerLookup&) = delete;

  // The socket that sent protocol's (IPPROTO_TCP/UDP) flow from source (the
  // application's address) to destination; nothing for a UDP port that
  // several sockets share.
  std::optional<SocketOwner> findSocket(int protocol, const SocketAddress& source, const SocketAddress& destination);
  // The process that holds the socket.
  std::optional<pid_t> findProcess(const SocketOwner& owner);
  // The audit token (32 bytes) of the process that sent the flow: the one
  // that holds its socket, or of several holders the oldest (the one that
  // made it) when one of them runs from a bundle; *inode (when given) is set
  // to the sending socket's inode, or 0, and *signingIdentifier (when given)
  // to what the process's bundle declares (declaredSigningIdentifier).
  std::optional<std::vector<std::uint8_t>> auditToken(int protocol, const SocketAddress& source,
                                                      const SocketAddress& destination, std::uint64_t* inode = nullptr,
                                                      std::string* signingIdentifier = nullptr);

 private:
  std::optional<std::vector<pid_t>> cgroupProcesses(std::uint64_t cgroupId);
  // Whether more than one UDP socket receives at the source's address and port.
  bool sharedUdpPort(const SocketAddress& source);
  // Of every process of the socket's user that holds the socket, the one
  // started first.
  std::optional<pid_t> oldestHolder(std::uint64_t inode, uid_t socketUid);
  rtnl::Socket diag_;
  int cgroupRoot_ = -1;
};

// True when process pid has the socket with that inode among its descriptors.
bool holdsSocket(pid_t pid, std::uint64_t inode);
// The descriptor under which process pid holds the socket, or -1.
int socketDescriptor(pid_t pid, std::uint64_t inode);
// True when descriptor fd of process pid is the socket.
bool holdsSocketAt(pid_t pid, int fd, std::uint64_t inode);

// The socket inodes process pid holds, sorted; nothing when its descriptors
// cannot be read.
std::optional<std::vector<std::uint64_t>> socketsOf(pid_t pid);

// The sockets each process held when it was first seen, kept per process
// (pid, start time and the executable's file, so a new program in the same
// process is a new one). Safe from any thread.
class FirstSight {
 public:
  // The process-wide record.
  static FirstSight& shared();
  explicit FirstSight(std::size_t capacity = 4096) : capacity_(capacity) {}
  // True when process pid holds no socket `inode` in its first-seen record:
  // it came to the process after that, so not by inheritance. The first call
  // for a process takes the record (which then holds what it holds now, so
  // false for every socket it has). False when the process cannot be read.
  // startTime: the process's, when the caller has read it (pid pinned).
  bool obtainedLater(pid_t pid, std::uint64_t inode, std::optional<std::uint64_t> startTime = std::nullopt);
  // How many processes' descriptors were read for a record (for tests).
  std::size_t recordsTaken() const;

 private:
  struct Key {
    std::uint64_t startTime = 0, device = 0, inode = 0;
    pid_t pid = 0;
    auto operator<=>(const Key&) const = default;
  };
  static std::optional<Key> keyOf(pid_t pid, std::optional<std::uint64_t> startTime = std::nullopt);
  mutable std::mutex mutex_;
  std::map<Key, std::vector<std::uint64_t>> records_;
  std::size_t capacity_;
  std::size_t taken_ = 0;
};
// The signing identifier that the innermost ".app" bundle around the
// process's executable declares (unchecked; empty when there is none).
std::string declaredSigningIdentifier(pid_t pid);

}  // namespace kvr::platform::proxy
