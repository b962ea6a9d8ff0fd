// Which sockets a process held when it was first seen (FirstSight): the
// ones it may have inherited, and so must be traced to their maker, against
// the ones that came to it later.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/proxy/socket_owner.h"

namespace kvr::platform::proxy {
namespace {

std::uint64_t inodeOf(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_ino) : 0;
}

// A child that holds a socket inherited from the test and, on request, makes
// one of its own ('m', its inode written back) or runs another program ('x').
class Child {
 public:
  Child() {
    inherited_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (::pipe(toChild_) != 0 || ::pipe(fromChild_) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      for (;;) {
        char command = 0;
        if (::read(toChild_[0], &command, 1) != 1) ::_exit(0);
        if (command == 'm') {
          int own = ::socket(AF_INET, SOCK_DGRAM, 0);
          struct stat st {};
          ::fstat(own, &st);
          std::uint64_t inode = st.st_ino;
          (void)!::write(fromChild_[1], &inode, sizeof inode);
        } else if (command == 'x') {
          ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
          ::_exit(127);
        }
      }
    }
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : {toChild_[0], toChild_[1], fromChild_[0], fromChild_[1], inherited_})
      if (fd >= 0) ::close(fd);
  }
  pid_t pid() const { return pid_; }
  std::uint64_t inherited() const { return inodeOf(inherited_); }
  std::uint64_t makeOwn() {
    std::uint64_t inode = 0;
    if (::write(toChild_[1], "m", 1) != 1 || ::read(fromChild_[0], &inode, sizeof inode) != sizeof inode) return 0;
    return inode;
  }
  // Runs /bin/sleep in the same process, and waits until it does.
  bool execute() {
    if (::write(toChild_[1], "x", 1) != 1) return false;
    for (int i = 0; i < 500; ++i) {
      char target[64] = {};
      ssize_t n = ::readlink(("/proc/" + std::to_string(pid_) + "/exe").c_str(), target, sizeof target - 1);
      if (n > 0 && std::string(target).find("sleep") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  void end() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
  int inherited_ = -1;
  int toChild_[2] = {-1, -1}, fromChild_[2] = {-1, -1};
};

TEST(FirstSightTest, SocketsHeldAtFirstSightAreSuspectLaterOnesAreTheProcesss) {
  Child child;
  ASSERT_GT(child.pid(), 0);
  FirstSight sight;
  const std::uint64_t early = child.makeOwn();
  ASSERT_NE(early, 0u);
  // First seen now: whatever it holds may be inherited, its own included.
  EXPECT_FALSE(sight.obtainedLater(child.pid(), child.inherited()));
  EXPECT_FALSE(sight.obtainedLater(child.pid(), early));
  const std::uint64_t own = child.makeOwn();
  ASSERT_NE(own, 0u);
  EXPECT_TRUE(sight.obtainedLater(child.pid(), own));
  EXPECT_FALSE(sight.obtainedLater(child.pid(), child.inherited()));
  EXPECT_EQ(sight.recordsTaken(), 1u);
  // A new program in the same process is seen anew: what it holds from
  // before is suspect again.
  ASSERT_TRUE(child.execute());
  // (While the new program is being set up its descriptors may not be
  // readable yet: no record is kept from then, and nothing passes.)
  for (int i = 0; i < 200 && sight.recordsTaken() < 2; ++i) {
    EXPECT_FALSE(sight.obtainedLater(child.pid(), own));
    if (sight.recordsTaken() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(sight.recordsTaken(), 2u);
  EXPECT_FALSE(sight.obtainedLater(child.pid(), own));
  // Gone: nothing is the process's.
  child.end();
  EXPECT_FALSE(sight.obtainedLater(child.pid(), own));
}

TEST(FirstSightTest, AFullRecordStartsOverAndNeverClearsASuspect) {
  Child first, second;
  ASSERT_GT(first.pid(), 0);
  ASSERT_GT(second.pid(), 0);
  FirstSight sight(1);
  EXPECT_FALSE(sight.obtainedLater(first.pid(), first.inherited()));
  const std::uint64_t own = first.makeOwn();
  EXPECT_TRUE(sight.obtainedLater(first.pid(), own));
  // The second process pushes the first out; seen again, the first process's
  // sockets are all suspect (a scan more, never one less).
  EXPECT_FALSE(sight.obtainedLater(second.pid(), second.inherited()));
  EXPECT_FALSE(sight.obtainedLater(first.pid(), own));
  EXPECT_FALSE(sight.obtainedLater(first.pid(), first.inherited()));
  EXPECT_EQ(sight.recordsTaken(), 3u);
}

TEST(SocketOwnerLookupTest, FindsEachSocketsHolderWhateverNumberItHas) {
  // Two processes make sockets under the same descriptor numbers; each
  // socket is found with the process that holds it, also when the number
  // where the last one was found now holds another process's socket.
  Child first, second;
  SocketOwnerLookup lookup;
  auto holder = [&](std::uint64_t inode) { return lookup.findProcess({::getuid(), inode, 0}); };
  const std::uint64_t firstOwn = first.makeOwn();
  ASSERT_NE(firstOwn, 0u);
  EXPECT_EQ(holder(firstOwn), first.pid());
  const std::uint64_t secondOwn = second.makeOwn();
  EXPECT_EQ(holder(secondOwn), second.pid());
  EXPECT_EQ(holder(firstOwn), first.pid());
  const std::uint64_t firstAgain = first.makeOwn();
  EXPECT_EQ(holder(firstAgain), first.pid());
  EXPECT_EQ(holder(secondOwn), second.pid());
  second.end();
  EXPECT_FALSE(holder(secondOwn)) << "its only holder is gone";
}

// The address a socket is bound to (IPv4).
SocketAddress boundAddress(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  SocketAddress out;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return out;
  out.family = AF_INET;
  std::memcpy(out.address.data(), &address.sin_addr, 4);
  out.port = ntohs(address.sin_port);
  return out;
}

SocketAddress loopback(std::uint16_t port) {
  SocketAddress out;
  out.family = AF_INET;
  out.address[0] = 127;
  out.address[3] = 1;
  out.port = port;
  return out;
}

int boundSocket(int type) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(SocketOwnerLookupTest, EachLookupGetsItsOwnAnswer) {
  // Sockets that exist and addresses that no socket has, looked up in turn
  // on one lookup, round after round: every answer (a socket, or the
  // kernel's refusal) belongs to the request it is read for.
  const int listener = boundSocket(SOCK_STREAM);
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int udp = boundSocket(SOCK_DGRAM);
  ASSERT_GE(listener, 0);
  ASSERT_GE(udp, 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  sockaddr_in to{};
  socklen_t length = sizeof to;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&to), &length), 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(accepted, 0);
  const SocketAddress clientAddress = boundAddress(client), serverAddress = boundAddress(listener);
  // A port no socket of the loopback's has: the one a closed socket had.
  const int gone = boundSocket(SOCK_DGRAM);
  const std::uint16_t unused = boundAddress(gone).port;
  ::close(gone);

  struct Case {
    const char* what;
    int protocol;
    SocketAddress source, destination;
    std::uint64_t inode;  // 0: none
  };
  const Case cases[] = {
      {"the connecting side", IPPROTO_TCP, clientAddress, serverAddress, inodeOf(client)},
      {"no such connection", IPPROTO_TCP, loopback(unused), serverAddress, 0},
      {"the accepted side", IPPROTO_TCP, serverAddress, clientAddress, inodeOf(accepted)},
      {"a UDP socket, sending to a remote", IPPROTO_UDP, boundAddress(udp), loopback(9), inodeOf(udp)},
      {"no UDP socket at that port", IPPROTO_UDP, loopback(unused), loopback(9), 0},
  };
  SocketOwnerLookup lookup;
  for (int round = 0; round < 3; ++round) {
    for (const auto& c : cases) {
      auto found = lookup.findSocket(c.protocol, c.source, c.destination);
      if (c.inode == 0) {
        EXPECT_FALSE(found) << c.what << ", round " << round;
      } else {
        ASSERT_TRUE(found) << c.what << ", round " << round;
        EXPECT_EQ(found->inode, c.inode) << c.what << ", round " << round;
        EXPECT_EQ(found->uid, ::getuid()) << c.what;
      }
    }
  }
  for (int fd : {listener, client, udp, accepted}) ::close(fd);
}

TEST(FirstSightTest, SocketsOfListsTheProcesssSockets) {
  Child child;
  ASSERT_GT(child.pid(), 0);
  const std::uint64_t own = child.makeOwn();
  auto held = socketsOf(child.pid());
  ASSERT_TRUE(held);
  EXPECT_TRUE(std::binary_search(held->begin(), held->end(), own));
  EXPECT_TRUE(std::binary_search(held->begin(), held->end(), child.inherited()));
  EXPECT_TRUE(std::is_sorted(held->begin(), held->end()));
  child.end();
  EXPECT_FALSE(socketsOf(child.pid()));
}

}  // namespace
}  // namespace kvr::platform::proxy
