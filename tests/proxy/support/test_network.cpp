/*
 * Builds the private network described in the header and serves its echo and talker servers. setUp
 * creates the two namespaces and veth pair through `ip` commands, opens every server socket while
 * the thread is in the server namespace, then moves the thread into the client namespace and
 * starts one thread per TCP listener and one for all UDP sockets. Each serving loop polls the read
 * end of the stop pipe beside its sockets. The destructor writes to that pipe, shuts down accepted
 * connections so blocked workers return, joins the threads, closes descriptors, returns to the
 * original namespace and deletes both namespaces.
 */
#include "tests/proxy/support/test_network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <cstring>

namespace kvr::testing {
namespace {

// True only when the shell command exits with status zero; its output and errors are discarded.
bool sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Named namespaces are the files `ip netns add` leaves under /var/run/netns; -1 when the file
// cannot be opened.
int openNs(const std::string& name) { return ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC); }

// Binds in whatever namespace the calling thread is in at that moment, so setUp calls it only
// after entering the server namespace; on any failure the socket is closed and -1 returned.
int listenOn(int type, std::uint16_t port) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // 4 << 20 is 4194304 bytes of receive buffer, so bursts of datagrams or stream data are less
  // likely to be dropped or stall.
  int big = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, TestNetwork::kServerAddress, &a.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || (type == SOCK_STREAM && ::listen(fd, 1024) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Loops over partial sends; MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE,
// EINTR is retried and any other error gives false.
bool writeAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

std::unique_ptr<TestNetwork> TestNetwork::create(std::string* why) {
  if (::geteuid() != 0) {
    *why = "needs root for network namespaces";
    return nullptr;
  }
  std::unique_ptr<TestNetwork> net(new TestNetwork);
  if (!net->setUp(why)) return nullptr;
  return net;
}

// Namespaces left behind by a run that was killed (its pid is gone).
static void removeStaleNamespaces() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/var/run/netns", ec)) {
    const std::string name = entry.path().filename().string();
    for (const char* prefix : {"kvrbpc", "kvrbps"}) {
      const std::string p = prefix;
      // A name must start with the prefix and have more after it; "kvrbpc" alone is skipped.
      if (name.rfind(p, 0) != 0 || name.size() == p.size()) continue;
      const std::string pid = name.substr(p.size());
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      // For "kvrbpc1234" the namespace is deleted only when /proc/1234 does not exist.
      if (::access(("/proc/" + pid).c_str(), F_OK) != 0) sh("ip netns del " + name);
    }
  }
}

bool TestNetwork::setUp(std::string* why) {
  removeStaleNamespaces();
  const std::string id = std::to_string(::getpid());
  clientNs_ = "kvrbpc" + id;
  serverNs_ = "kvrbps" + id;
  link_ = "kvrbp" + id;
  const std::string peer = "kvrbq" + id;
  // The || chain stops at the first command that fails.
  if (!sh("ip netns add " + clientNs_) || !sh("ip netns add " + serverNs_) ||
      !sh("ip link add " + link_ + " netns " + clientNs_ + " type veth peer name " + peer + " netns " + serverNs_) ||
      !sh("ip -n " + clientNs_ + " addr add " + kClientAddress + "/24 dev " + link_) ||
      !sh("ip -n " + serverNs_ + " addr add " + kServerAddress + "/24 dev " + peer) ||
      !sh("ip -n " + clientNs_ + " link set lo up") || !sh("ip -n " + serverNs_ + " link set lo up") ||
      !sh("ip -n " + clientNs_ + " link set " + link_ + " up") || !sh("ip -n " + serverNs_ + " link set " + peer + " up")) {
    *why = "cannot create network namespaces here";
    return false;
  }
  // Kept so the destructor can put the thread back before the namespaces are deleted.
  originalNs_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  int client = openNs(clientNs_);
  int server = openNs(serverNs_);
  bool ok = originalNs_ >= 0 && client >= 0 && server >= 0;
  // Servers' sockets are made in the server namespace, then this thread (and
  // every thread started after it) moves to the client namespace for good.
  std::vector<int> udp;
  int echo = -1, talker = -1;
  if (ok && ::setns(server, CLONE_NEWNET) == 0) {
    echo = listenOn(SOCK_STREAM, kTcpEchoPort);
    talker = listenOn(SOCK_STREAM, kTcpTalkerPort);
    for (int i = 0; i < kUdpPorts; ++i) udp.push_back(listenOn(SOCK_DGRAM, static_cast<std::uint16_t>(kUdpFirstPort + i)));
    // The thread moves to the client namespace even when a listener failed; ok then reports both
    // results.
    ok = ::setns(client, CLONE_NEWNET) == 0 && echo >= 0 && talker >= 0;
    for (int fd : udp) ok = ok && fd >= 0;
  } else {
    ok = false;
  }
  if (client >= 0) ::close(client);
  if (server >= 0) ::close(server);
  if (!ok) {
    *why = "cannot enter the test namespaces";
    return false;
  }
  // Looked up after the move, in the client namespace where link_ lives.
  interface_ = {link_, ::if_nametoindex(link_.c_str()), platform::InterfaceType::wiredEthernet};
  if (::pipe2(stop_, O_CLOEXEC) != 0) return false;
  fds_ = udp;
  fds_.push_back(echo);
  fds_.push_back(talker);
  threads_.emplace_back([this, echo] { serveTcp(echo, false); });
  threads_.emplace_back([this, talker] { serveTcp(talker, true); });
  threads_.emplace_back([this, udp] { serveUdp(udp); });
  return true;
}

TestNetwork::~TestNetwork() {
  // Nobody reads this byte, so the pipe stays readable and every serving loop sees it.
  if (stop_[1] >= 0) {
    char c = 0;
    (void)!::write(stop_[1], &c, 1);
  }
  {
    std::lock_guard lock(connectionsMutex_);
    // Wakes workers blocked in recv so each serveTcp can join them.
    for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : threads_) t.join();
  for (int fd : fds_) ::close(fd);
  // Closed only after every thread has joined, so no worker still uses these descriptors.
  for (int fd : connections_) ::close(fd);
  if (stop_[0] >= 0) ::close(stop_[0]);
  if (stop_[1] >= 0) ::close(stop_[1]);
  if (originalNs_ >= 0) {
    ::setns(originalNs_, CLONE_NEWNET);
    ::close(originalNs_);
  }
  sh("ip netns del " + clientNs_);
  sh("ip netns del " + serverNs_);
}

void TestNetwork::serveTcp(int listener, bool talker) {
  std::vector<std::thread> workers;
  for (;;) {
    pollfd p[2] = {{listener, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // The stop signal is checked before accept, so it wins over a waiting connection.
    if (p[1].revents) break;
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++accepted_;
    {
      std::lock_guard lock(connectionsMutex_);
      connections_.push_back(fd);
    }
    workers.emplace_back([fd, talker] {
      char buf[65536];
      // The talker half-closes after its greeting and drains input until the client ends or fails.
      if (talker) {
        writeAll(fd, kGreeting, std::strlen(kGreeting));
        ::shutdown(fd, SHUT_WR);
        while (::recv(fd, buf, sizeof buf, 0) > 0) {
        }
        return;
      }
      // Echoes until end of stream or an error, then ends only its sending side.
      for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (!writeAll(fd, buf, static_cast<std::size_t>(n))) break;
      }
      ::shutdown(fd, SHUT_WR);
    });
  }
  {
    std::lock_guard lock(connectionsMutex_);
    for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& w : workers) w.join();
}

void TestNetwork::serveUdp(std::vector<int> sockets) {
  std::vector<pollfd> p;
  for (int fd : sockets) p.push_back({fd, POLLIN, 0});
  p.push_back({stop_[0], POLLIN, 0});
  std::vector<char> buf(70000);
  for (;;) {
    if (::poll(p.data(), p.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p.back().revents) return;
    // The stop pipe is the last entry, so i + 1 < p.size() skips it.
    for (std::size_t i = 0; i + 1 < p.size(); ++i) {
      if (!(p[i].revents & POLLIN)) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      // 70000 bytes exceeds any UDP payload, and MSG_DONTWAIT keeps a spurious wake from blocking;
      // an empty datagram (n == 0) is echoed empty.
      ssize_t n = ::recvfrom(p[i].fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
      if (n >= 0) ::sendto(p[i].fd, buf.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
}

}  // namespace kvr::testing
