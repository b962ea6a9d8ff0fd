/*
 * Watches the kernel's IPv4 links, addresses and routes over rtnetlink and turns them into a
 * NetworkPath posted to the monitor's queue. start() opens an event socket subscribed to link,
 * address and route changes, a second socket for dump requests and an eventfd, then hands them to
 * a thread running run(). Each batch of events leads to readPath(), which dumps the three tables
 * into a Snapshot, keeps interfaces that are up and running with an address and a route, orders
 * them by default-route metric and types them from sysfs. A change in the path, or in the first
 * address of any kept interface, is posted through PathDelivery. cancel() stops delivery, wakes
 * the thread through the eventfd and joins it.
 */
#include "platform/pathmonitor/linux_path_monitor.h"

#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_arp.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "platform/pathmonitor/path_delivery.h"

#ifndef ARPHRD_RAWIP
// Defined here where the headers lack it; typeOf treats links of this type as cellular.
#define ARPHRD_RAWIP 519
#endif

namespace kvr::platform {
namespace {

// What a link dump says of one interface: flags holds the IFF_ bits and arpType the ARPHRD_ type.
struct Link {
  std::string name;
  unsigned flags = 0;
  unsigned short arpType = 0;
  std::string kind;  // IFLA_INFO_KIND, e.g. "tun", "veth"
};

// One reading of the three tables, keyed by interface index; dump() merges each table's part into
// it.
struct Snapshot {
  std::map<std::uint32_t, Link> links;
  // index -> its usable IPv4 addresses (network byte order), in the kernel's order
  std::map<std::uint32_t, std::vector<std::uint32_t>> addresses;
  std::map<std::uint32_t, bool> hasRoute;       // index -> carries a unicast IPv4 route
  std::map<std::uint32_t, std::uint32_t> defaultMetric;  // index -> lowest default-route metric
};

// Owns a descriptor and closes it on destruction; release() hands it on unclosed, as start() does
// when passing sockets to the thread.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// A groups of 0 gives a socket for dump requests only; a nonzero mask also subscribes to those
// multicast groups. Non-blocking, so recv never waits outside a poll.
int openNetlink(unsigned groups) {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return -1;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = groups;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

template <class Fn>
void forEachAttribute(const rtattr* rta, int len, Fn fn) {
  for (; RTA_OK(rta, len); rta = RTA_NEXT(rta, len)) fn(rta);
}

// Stops at the first zero byte or at the payload's end, so an unterminated attribute is not read
// past its payload.
std::string attributeString(const rtattr* rta) {
  const char* data = static_cast<const char*>(RTA_DATA(rta));
  std::size_t n = RTA_PAYLOAD(rta);
  return std::string(data, strnlen(data, n));
}

void parseLink(const nlmsghdr* h, Snapshot& s) {
  if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return;
  auto* ifi = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
  Link link;
  link.flags = ifi->ifi_flags;
  link.arpType = ifi->ifi_type;
  // Only the name and, nested in IFLA_LINKINFO, the driver kind are read; other attributes are
  // ignored.
  forEachAttribute(IFLA_RTA(ifi), static_cast<int>(IFLA_PAYLOAD(h)), [&](const rtattr* a) {
    if (a->rta_type == IFLA_IFNAME) link.name = attributeString(a);
    if (a->rta_type == IFLA_LINKINFO) {
      forEachAttribute(static_cast<const rtattr*>(RTA_DATA(a)), static_cast<int>(RTA_PAYLOAD(a)), [&](const rtattr* b) {
        if (b->rta_type == IFLA_INFO_KIND) link.kind = attributeString(b);
      });
    }
  });
  // An interface without a positive index or a name is not kept.
  if (ifi->ifi_index > 0 && !link.name.empty()) s.links[static_cast<std::uint32_t>(ifi->ifi_index)] = std::move(link);
}

void parseAddress(const nlmsghdr* h, Snapshot& s) {
  if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return;
  auto* ifa = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
  if (ifa->ifa_family != AF_INET || ifa->ifa_scope >= RT_SCOPE_HOST) return;
  std::uint32_t flags = ifa->ifa_flags;
  // The local address; the peer's (IFA_ADDRESS) only stands in where there is
  // no local one, as the system's interface list does it.
  std::optional<std::uint32_t> local, address;
  forEachAttribute(IFA_RTA(ifa), static_cast<int>(IFA_PAYLOAD(h)), [&](const rtattr* a) {
    if ((a->rta_type == IFA_LOCAL || a->rta_type == IFA_ADDRESS) && RTA_PAYLOAD(a) >= 4) {
      std::uint32_t value;
      std::memcpy(&value, RTA_DATA(a), sizeof value);
      (a->rta_type == IFA_LOCAL ? local : address) = value;
    }
    // IFA_FLAGS, when present, replaces the 8-bit ifa_flags with the full 32-bit set.
    if (a->rta_type == IFA_FLAGS && RTA_PAYLOAD(a) >= sizeof(std::uint32_t)) std::memcpy(&flags, RTA_DATA(a), sizeof flags);
  });
  if (!local) local = address;
  // Addresses still under duplicate detection, or that failed it, are not usable.
  if (!local || (flags & (IFA_F_TENTATIVE | IFA_F_DADFAILED))) return;
  // Pushed in dump order, so front() later gives the first address the kernel listed.
  s.addresses[ifa->ifa_index].push_back(*local);
}

void parseRoute(const nlmsghdr* h, Snapshot& s) {
  if (h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return;
  auto* rtm = static_cast<const rtmsg*>(NLMSG_DATA(h));
  // Only IPv4 unicast routes count; local, broadcast and other types are ignored.
  if (rtm->rtm_family != AF_INET || rtm->rtm_type != RTN_UNICAST) return;
  std::vector<std::uint32_t> oifs;
  // A route without RTA_PRIORITY counts as metric 0.
  std::uint32_t metric = 0;
  forEachAttribute(RTM_RTA(rtm), static_cast<int>(RTM_PAYLOAD(h)), [&](const rtattr* a) {
    if (a->rta_type == RTA_OIF && RTA_PAYLOAD(a) >= 4) {
      std::uint32_t oif;
      std::memcpy(&oif, RTA_DATA(a), sizeof oif);
      oifs.push_back(oif);
    } else if (a->rta_type == RTA_PRIORITY && RTA_PAYLOAD(a) >= 4) {
      std::memcpy(&metric, RTA_DATA(a), sizeof metric);
    } else if (a->rta_type == RTA_MULTIPATH) {
      auto* nh = static_cast<const rtnexthop*>(RTA_DATA(a));
      int len = static_cast<int>(RTA_PAYLOAD(a));
      // Each next hop must fit in what remains of the attribute; a hop with index 0 names no
      // interface.
      while (len >= static_cast<int>(sizeof(rtnexthop)) && nh->rtnh_len >= sizeof(rtnexthop) && nh->rtnh_len <= len) {
        if (nh->rtnh_ifindex > 0) oifs.push_back(static_cast<std::uint32_t>(nh->rtnh_ifindex));
        len -= RTNH_ALIGN(nh->rtnh_len);
        nh = RTNH_NEXT(nh);
      }
    }
  });
  for (auto oif : oifs) {
    s.hasRoute[oif] = true;
    // A destination length of 0 is a default route; an interface keeps the lowest metric among its
    // default routes, e.g. 600 and 100 give 100.
    if (rtm->rtm_dst_len == 0) {
      auto [it, inserted] = s.defaultMetric.emplace(oif, metric);
      if (!inserted) it->second = std::min(it->second, metric);
    }
  }
}

// NLMSG_OK without its signed/unsigned comparison.
bool messageFits(const nlmsghdr* h, int len) {
  return len >= static_cast<int>(sizeof(nlmsghdr)) && h->nlmsg_len >= sizeof(nlmsghdr) &&
         h->nlmsg_len <= static_cast<unsigned>(len);
}

// What one buffer of dump answers said.
struct Walked {
  bool done = false;         // the dump's end came
  bool interrupted = false;  // the tables changed during the dump
  bool failed = false;       // the kernel answered with an error
};

// Reads the answers to the request with this sequence number in buffer.
Walked walkAnswers(char* buffer, int len, std::uint32_t sequence, Snapshot& part) {
  Walked walked;
  for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); messageFits(h, len); h = NLMSG_NEXT(h, len)) {
    // Messages with another sequence number, such as late answers to an earlier request, are
    // skipped.
    if (h->nlmsg_seq != sequence) continue;
    // NLM_F_DUMP_INTR may mark any message of the dump, so it is checked before the type.
    if (h->nlmsg_flags & NLM_F_DUMP_INTR) walked.interrupted = true;
    if (h->nlmsg_type == NLMSG_DONE) {
      walked.done = true;
      break;
    }
    // NLMSG_ERROR ends the walk as a failure whatever its code.
    if (h->nlmsg_type == NLMSG_ERROR) {
      walked.failed = true;
      break;
    }
    if (h->nlmsg_type == RTM_NEWLINK) parseLink(h, part);
    if (h->nlmsg_type == RTM_NEWADDR) parseAddress(h, part);
    if (h->nlmsg_type == RTM_NEWROUTE) parseRoute(h, part);
  }
  return walked;
}

// One dump request; false when the kernel cannot be asked or answers with an error.
bool dump(int fd, std::uint16_t type, unsigned char family, Snapshot& s) {
  // One counter for every dump in the process, so each request's answers are told apart by their
  // sequence number.
  static std::atomic<std::uint32_t> sequence{0};
  // Up to five tries while the kernel reports that the tables changed mid-dump; a fifth
  // interrupted dump fails.
  for (int attempt = 0; attempt < 5; ++attempt) {
    struct {
      nlmsghdr header;
      rtgenmsg body;
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtgenmsg));
    request.header.nlmsg_type = type;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = ++sequence;
    request.body.rtgen_family = family;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
      return false;
    }
    // Answers gather in part, and only an uninterrupted dump is merged into s.
    Snapshot part;
    bool interrupted = false;
    alignas(nlmsghdr) char buffer[32768];
    for (bool done = false; !done;) {
      pollfd p{fd, POLLIN, 0};
      // Five seconds without an answer, or a poll error, fails the dump.
      if (::poll(&p, 1, 5000) <= 0) return false;
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return false;
      const Walked walked = walkAnswers(buffer, static_cast<int>(n), request.header.nlmsg_seq, part);
      if (walked.failed) return false;
      interrupted = interrupted || walked.interrupted;
      done = walked.done;
    }
    if (interrupted) continue;  // the tables changed during the dump: ask again
    // merge() moves only keys s lacks; each dump fills its own maps, so nothing clashes.
    s.links.merge(part.links);
    s.addresses.merge(part.addresses);
    s.hasRoute.merge(part.hasRoute);
    s.defaultMetric.merge(part.defaultMetric);
    return true;
  }
  return false;
}

bool pathExists(const std::filesystem::path& p) {
  std::error_code error;
  return std::filesystem::exists(p, error);
}

// True when the device's uevent lists DEVTYPE=wwan; a missing file reads as false.
bool isWwan(const std::filesystem::path& device) {
  std::ifstream uevent(device / "uevent");
  std::string line;
  while (std::getline(uevent, line)) {
    if (line == "DEVTYPE=wwan") return true;
  }
  return false;
}

// Tests run in order: loopback, tun kind, a wwan device type, raw-IP links, then Ethernet-type
// links, which count as Wi-Fi when sysfs shows a wireless or phy80211 entry.
InterfaceType typeOf(const Link& link, const std::filesystem::path& sysfs) {
  if (link.arpType == ARPHRD_LOOPBACK || (link.flags & IFF_LOOPBACK)) return InterfaceType::loopback;
  // A tun device counts as other before sysfs is consulted.
  if (link.kind == "tun") return InterfaceType::other;
  // A name that could leave the sysfs folder is not looked up.
  const bool plainName = link.name != "." && link.name != ".." && link.name.find('/') == std::string::npos;
  const auto device = sysfs / link.name;
  if (plainName && isWwan(device)) return InterfaceType::cellular;
  if (link.arpType == ARPHRD_RAWIP) return InterfaceType::cellular;
  if (link.arpType == ARPHRD_ETHER) {
    if (plainName && (pathExists(device / "wireless") || pathExists(device / "phy80211"))) return InterfaceType::wifi;
    return InterfaceType::wiredEthernet;
  }
  return InterfaceType::other;
}

// One reading: the path, and the address each of its interfaces is used by
// (its first usable IPv4 address, the one the system's interface list shows
// first). The path names no address, yet a consumer that looks up the address
// of its interface must hear when it changes, so a change of either counts.
// A further address behind the first changes nothing a consumer reads.
struct Reading {
  NetworkPath path;
  std::map<std::uint32_t, std::uint32_t> addresses;  // index -> first usable address

  bool operator==(const Reading&) const = default;
};

std::optional<Reading> readPath(int dumpSocket, const std::filesystem::path& sysfs,
                                const std::vector<InterfaceType>& prohibited) {
  Snapshot s;
  // Link, address and route dumps run in that order; any failure fails the whole reading.
  if (!dump(dumpSocket, RTM_GETLINK, AF_UNSPEC, s) || !dump(dumpSocket, RTM_GETADDR, AF_INET, s) ||
      !dump(dumpSocket, RTM_GETROUTE, AF_INET, s)) {
    return std::nullopt;
  }
  struct Entry {
    NetworkInterface interface;
    std::uint64_t metric;
  };
  std::vector<Entry> usable;
  for (const auto& [index, link] : s.links) {
    // Both IFF_UP and IFF_RUNNING are needed, so an interface that is up without carrier is left
    // out.
    if ((link.flags & (IFF_UP | IFF_RUNNING)) != (IFF_UP | IFF_RUNNING)) continue;
    // It also needs a usable IPv4 address and at least one unicast route through it.
    if (!s.addresses.count(index) || !s.hasRoute.count(index)) continue;
    auto metric = s.defaultMetric.find(index);
    // An interface without a default route gets the largest metric and sorts last.
    usable.push_back({{link.name, index, typeOf(link, sysfs)},
                      metric == s.defaultMetric.end() ? std::numeric_limits<std::uint64_t>::max() : metric->second});
  }
  // stable_sort keeps index order among equal metrics: metrics 100, none and 100 on indexes 2, 3
  // and 5 give 2, 5, 3.
  std::stable_sort(usable.begin(), usable.end(), [](const Entry& a, const Entry& b) { return a.metric < b.metric; });
  NetworkPath path;
  for (const auto& e : usable) {
    path.availableInterfaces.push_back(e.interface);
    // Each type is listed once, in the order of the first interface that has it.
    if (!path.usesInterfaceType(e.interface.type)) path.usedInterfaceTypes.push_back(e.interface.type);
  }
  path.status = path.availableInterfaces.empty() ? PathStatus::unsatisfied : PathStatus::satisfied;
  Reading reading{detail::withoutProhibited(std::move(path), prohibited), {}};
  // Addresses are taken only for the interfaces left after filtering, so a change on a prohibited
  // interface alone posts nothing; front() exists because every kept interface had an address.
  for (const auto& i : reading.path.availableInterfaces) reading.addresses[i.index] = s.addresses[i.index].front();
  return reading;
}

// Reads everything pending on the event socket; true if anything arrived
// (or the kernel dropped events, which calls for a new reading too).
bool drainEvents(int fd) {
  // Contents are not parsed: any message only means the tables must be read again.
  bool any = false;
  alignas(nlmsghdr) char buffer[16384];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      any = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == ENOBUFS) {
      any = true;
      continue;
    }
    // EAGAIN or any other error ends the drain.
    return any;
  }
}

}  // namespace

LinuxPathMonitor::LinuxPathMonitor(std::vector<InterfaceType> prohibitedInterfaceTypes, std::filesystem::path sysfsNet)
    : prohibited_(std::move(prohibitedInterfaceTypes)), sysfs_(std::move(sysfsNet)) {}

LinuxPathMonitor::~LinuxPathMonitor() { cancel(); }

// A one-off reading on a fresh dump socket, independent of start(); any failure returns an empty
// path.
NetworkPath LinuxPathMonitor::currentPath() const {
  Fd dumpSocket(openNetlink(0));
  if (dumpSocket.get() < 0) return {};
  auto reading = readPath(dumpSocket.get(), sysfs_, prohibited_);
  return reading ? std::move(reading->path) : NetworkPath{};
}

void LinuxPathMonitor::start(std::shared_ptr<SerialQueue> queue) {
  std::lock_guard lock(mutex_);
  // start() takes effect once: a second call, a call after cancel(), or a null queue does nothing.
  if (started_ || cancelled_ || !queue) return;
  started_ = true;
  delivery_ = std::make_shared<detail::PathDelivery>(std::move(queue), pathUpdateHandler);
  // The sockets belong to the caller's network namespace.
  Fd events(openNetlink(RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE));
  Fd dumps(openNetlink(0));
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (events.get() < 0 || dumps.get() < 0 || wake.get() < 0) {
    // The monitor stays started with no thread, so cancel() finds nothing to join.
    delivery_->post(NetworkPath{});  // nothing can be watched: report no path
    return;
  }
  // The eventfd stays here for cancel() to write; the other two sockets go to the thread, which
  // owns and closes them.
  wakeFd_ = wake.release();
  sigset_t all, old;
  // Every signal is blocked while the thread is created, so it inherits the full mask and signals
  // go to other threads; the caller's mask is restored right after.
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  thread_ = std::thread(&LinuxPathMonitor::run, this, events.release(), dumps.release(), wakeFd_, delivery_);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void LinuxPathMonitor::cancel() {
  std::thread thread;
  {
    std::lock_guard lock(mutex_);
    // Set under the lock so a later start() does nothing; cancelling delivery stops posts and ends
    // run's loop.
    cancelled_ = true;
    if (delivery_) delivery_->cancel();
    if (wakeFd_ >= 0) {
      // The write wakes the thread's poll; its result is ignored.
      std::uint64_t one = 1;
      (void)!::write(wakeFd_, &one, sizeof one);
    }
    // The handle is taken under the lock and joined outside it, so a second cancel() finds nothing
    // to join.
    thread.swap(thread_);
  }
  if (thread.joinable()) thread.join();
  std::lock_guard lock(mutex_);
  // The eventfd closes only after the thread that polls it has ended.
  if (wakeFd_ >= 0) {
    ::close(wakeFd_);
    wakeFd_ = -1;
  }
}

void LinuxPathMonitor::run(int eventSocket, int dumpSocket, int wakeFd, std::shared_ptr<detail::PathDelivery> delivery) {
  Fd events(eventSocket), dumps(dumpSocket);
  // last starts empty, so the first reading is always posted, even an unreadable one.
  std::optional<Reading> last;
  bool reread = true;
  while (!delivery->isCancelled()) {
    if (reread) {
      auto reading = readPath(dumps.get(), sysfs_, prohibited_);
      // An unreadable table reads as an empty Reading, whose default path is posted when it
      // differs from the last one.
      if (!reading) reading = Reading{};  // unreadable: no usable path
      // A repeat of the same path on the same addresses is reported once.
      if (!last || *reading != *last) {
        delivery->post(reading->path);
        last = std::move(reading);
      }
      reread = false;
    }
    // Waits with no timeout on the event socket and the eventfd.
    pollfd fds[2] = {{events.get(), POLLIN, 0}, {wakeFd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      // Any other poll error ends the thread without a post.
      break;
    }
    // Any activity on the eventfd means cancel(); it is not read.
    if (fds[1].revents) break;
    if (fds[0].revents & (POLLERR | POLLHUP)) reread = true;  // e.g. events dropped
    // reread stays true when POLLERR already asked for it, even if nothing was drained.
    if (fds[0].revents & POLLIN) reread = drainEvents(events.get()) || reread;
  }
}

std::unique_ptr<PathMonitor> makePathMonitor(std::vector<InterfaceType> prohibitedInterfaceTypes) {
  return std::make_unique<LinuxPathMonitor>(std::move(prohibitedInterfaceTypes));
}

// Feeds one buffer through walkAnswers with the sequence of its first message and returns the
// number of links, address lists and routed interfaces it yielded; empty or oversize input gives
// 0.
std::size_t readNetlinkAnswersForTesting(const void* data, std::size_t size) {
  if (size == 0 || size > 32768) return 0;
  alignas(nlmsghdr) char buffer[32768];
  std::memcpy(buffer, data, size);
  std::uint32_t sequence = 0;
  // A buffer shorter than a header keeps sequence 0, and messageFits then ends the walk at once.
  if (size >= sizeof(nlmsghdr)) sequence = reinterpret_cast<const nlmsghdr*>(buffer)->nlmsg_seq;
  Snapshot part;
  walkAnswers(buffer, static_cast<int>(size), sequence, part);
  return part.links.size() + part.addresses.size() + part.hasRoute.size();
}

}  // namespace kvr::platform
