// The splice pump between two TCP connections on loopback: what it takes
// from a sender while the receiver is slow, what it asks the loop to wait
// for, and that every byte and each end of stream arrive in order.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "platform/proxy/linux_splice.h"

namespace {
using kvr::platform::proxy::detail::SplicePump;

// A connected pair of TCP sockets on loopback, both non-blocking.
struct Connection {
  int near = -1, far = -1;
  Connection(int receiveBuffer = 0) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener, 1), 0);
    EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    far = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0) ::setsockopt(far, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    EXPECT_EQ(::connect(far, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    near = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    ::close(listener);
    if (receiveBuffer > 0) ::setsockopt(near, SOL_SOCKET, SO_SNDBUF, &receiveBuffer, sizeof receiveBuffer);
    ::fcntl(far, F_SETFL, ::fcntl(far, F_GETFL) | O_NONBLOCK);
  }
  ~Connection() {
    ::close(near);
    ::close(far);
  }
};

std::size_t queued(int fd) {
  int bytes = 0;
  ::ioctl(fd, FIONREAD, &bytes);
  return static_cast<std::size_t>(bytes);
}

// Writes up to size bytes of a counting pattern that starts at offset; what was written.
std::size_t writeSome(int fd, std::size_t offset, std::size_t size) {
  std::vector<unsigned char> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>((offset + i) * 13 + 7);
  ssize_t sent = ::send(fd, bytes.data(), size, MSG_NOSIGNAL);
  return sent > 0 ? static_cast<std::size_t>(sent) : 0;
}

// Waits until a socket's queue stops growing.
void settle(int fd) {
  std::size_t last = ~std::size_t{0};
  for (int i = 0; i < 200 && queued(fd) != last; ++i) {
    last = queued(fd);
    ::usleep(2000);
  }
}

TEST(SplicePumpTest, TakesFromTheSenderWhileTheReceiverIsFull) {
  // The application (0) sends; the remote (1) reads nothing, and a small
  // receive buffer makes its side full early.
  Connection application, remote(16384);
  SplicePump pump(application.near, remote.near);
  ASSERT_TRUE(pump.open());
  std::size_t written = writeSome(application.far, 0, 256 * 1024);
  settle(application.near);
  ASSERT_FALSE(pump.pump());
  ASSERT_GT(pump.pending(0), 0u) << "the remote took everything: its buffer is not small";
  // More from the application while the remote still reads nothing: the
  // pipe has room, so the bytes leave the application's connection.
  written += writeSome(application.far, written, 128 * 1024);
  settle(application.near);
  ASSERT_GT(queued(application.near), 0u);
  ASSERT_FALSE(pump.pump());
  EXPECT_EQ(queued(application.near), 0u);
  EXPECT_GT(pump.pending(0), 0u);
  // Waits for the remote's room and for the application's next bytes.
  auto interest = pump.newInterest(0);
  ASSERT_TRUE(interest);
  EXPECT_TRUE(*interest & EPOLLIN);
  interest = pump.newInterest(1);
  ASSERT_TRUE(interest);
  EXPECT_TRUE(*interest & EPOLLOUT);
}

TEST(SplicePumpTest, AFullPipeIsNotWatchedForReading) {
  // More than the pipe holds waits on the application's connection: the
  // loop must not be woken for it until the pipe has room again, or it
  // would turn without moving anything.
  Connection application, remote(16384);
  int big = 8 << 20;
  ::setsockopt(application.near, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  SplicePump pump(application.near, remote.near);
  ASSERT_TRUE(pump.open());
  std::size_t written = 0;
  for (int i = 0; i < 64; ++i) written += writeSome(application.far, written, 256 * 1024);
  settle(application.near);
  for (int i = 0; i < 4; ++i) ASSERT_FALSE(pump.pump());
  ASSERT_GT(queued(application.near), 0u) << "the pipe took everything: nothing to show";
  auto interest = pump.newInterest(0);
  ASSERT_TRUE(interest);
  EXPECT_FALSE(*interest & EPOLLIN);
  // Once the remote reads, everything arrives.
  std::vector<unsigned char> sink(1 << 20);
  std::size_t received = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (received < written && std::chrono::steady_clock::now() < deadline) {
    ssize_t got = ::recv(remote.far, sink.data(), sink.size(), 0);
    if (got > 0) received += static_cast<std::size_t>(got);
    ASSERT_FALSE(pump.pump());
  }
  EXPECT_EQ(received, written);
}

TEST(SplicePumpTest, PipesGrowOnlyForABusyFlow) {
  // An idle or lightly used flow keeps the system's default pipes (what a
  // user's pipes may take in all is limited); one whose bytes fill a pipe
  // gets larger ones, up to the pump's largest.
  Connection application, remote;
  SplicePump pump(application.near, remote.near);
  ASSERT_TRUE(pump.open());
  const std::size_t initial = pump.capacity(0);
  ASSERT_LT(initial, static_cast<std::size_t>(SplicePump::kPipeSize));
  EXPECT_EQ(pump.capacity(1), initial);
  ASSERT_EQ(writeSome(application.far, 0, 100), 100u);
  settle(application.near);
  ASSERT_FALSE(pump.pump());
  EXPECT_EQ(pump.capacity(0), initial) << "a small piece made the pipe grow";
  // Much more than a pipe holds: the remote reads everything, the pipe
  // the application's bytes go through grows; the other one stays.
  std::size_t written = 100, received = 0;
  std::vector<unsigned char> sink(1 << 20);
  bool bad = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (received < (16u << 20) && std::chrono::steady_clock::now() < deadline) {
    if (written < (16u << 20)) written += writeSome(application.far, written, std::min<std::size_t>(1 << 20, (16u << 20) - written));
    ASSERT_FALSE(pump.pump());
    ssize_t got = ::recv(remote.far, sink.data(), sink.size(), MSG_DONTWAIT);
    for (ssize_t k = 0; k < got; ++k) bad = bad || sink[k] != static_cast<unsigned char>((received + k) * 13 + 7);
    if (got > 0) received += static_cast<std::size_t>(got);
  }
  EXPECT_EQ(received, 16u << 20);
  EXPECT_FALSE(bad);
  EXPECT_EQ(pump.capacity(0), static_cast<std::size_t>(SplicePump::kPipeSize));
  EXPECT_EQ(pump.capacity(1), initial);
}

TEST(SplicePumpTest, AResetEndsThePumpWithAnError) {
  // Bytes of a busy flow wait in its grown pipe when the remote resets:
  // the pump reports the failure instead of waiting for room that never
  // comes; the other way, a reset from the application does the same.
  for (int resetting = 0; resetting < 2; ++resetting) {
    SCOPED_TRACE(resetting == 0 ? "remote resets" : "application resets");
    Connection application(16384), remote(16384);
    SplicePump pump(application.near, remote.near);
    ASSERT_TRUE(pump.open());
    Connection& sender = resetting == 0 ? application : remote;
    Connection& resetter = resetting == 0 ? remote : application;
    const int from = resetting == 0 ? 0 : 1;
    const std::size_t initial = pump.capacity(from);
    std::size_t written = 0;
    for (int i = 0; i < 32 && (pump.capacity(from) == initial || pump.pending(from) == 0); ++i) {
      written += writeSome(sender.far, written, 64 * 1024);
      settle(sender.near);
      ASSERT_FALSE(pump.pump());
    }
    ASSERT_GT(pump.capacity(from), initial) << "the pipe did not grow";
    ASSERT_GT(pump.pending(from), 0u) << "nothing waits in the pipe";
    linger reset{1, 0};
    ::setsockopt(resetter.far, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(std::exchange(resetter.far, -1));
    std::optional<int> error;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!error && std::chrono::steady_clock::now() < deadline) {
      error = pump.pump();
      if (!error) ::usleep(1000);
    }
    ASSERT_TRUE(error) << "the pump did not notice the reset";
    EXPECT_TRUE(*error == ECONNRESET || *error == EPIPE) << *error;
  }
}

TEST(SplicePumpTest, NeitherSocketHoldsBackSmallPieces) {
  // The relay sends what it got at once: Nagle's algorithm on a relayed
  // leg held a program's second small write until the first was
  // acknowledged, and the peer's delayed acknowledgement made each such
  // exchange wait tens of milliseconds even where the program itself had
  // turned the delay off. Larger pieces still go out whole (splice moves
  // what waits in the pipe in one call).
  Connection application, remote;
  SplicePump pump(application.near, remote.near);
  ASSERT_TRUE(pump.open());
  for (int fd : {application.near, remote.near}) {
    int noDelay = 0;
    socklen_t length = sizeof noDelay;
    ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &length), 0);
    EXPECT_NE(noDelay, 0);
  }
}

struct Transfer {
  const char* name;
  std::size_t up;    // application to remote
  std::size_t down;  // remote to application
  int receiveBuffer;  // of the remote's reading side, 0: the default
};

class SplicePumpTransferTest : public ::testing::TestWithParam<Transfer> {};

// Every byte arrives in order both ways, and each side's end of stream
// after its last byte, with the pump turned by the sockets' readiness as
// the loop would.
TEST_P(SplicePumpTransferTest, BytesAndEndsArriveInOrder) {
  const Transfer transfer = GetParam();
  Connection application(transfer.receiveBuffer), remote(transfer.receiveBuffer);
  SplicePump pump(application.near, remote.near);
  ASSERT_TRUE(pump.open());
  struct End {
    int fd;
    std::size_t toSend, sent = 0, received = 0;
    bool ended = false, finished = false, bad = false;
  };
  End ends[2] = {{application.far, transfer.up}, {remote.far, transfer.down}};
  std::vector<unsigned char> buffer(200000);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!(ends[0].finished && ends[1].finished) && std::chrono::steady_clock::now() < deadline) {
    for (int i = 0; i < 2; ++i) {
      End& end = ends[i];
      End& other = ends[1 - i];
      if (end.sent < end.toSend) end.sent += writeSome(end.fd, end.sent, std::min<std::size_t>(70001, end.toSend - end.sent));
      if (end.sent == end.toSend && !end.ended) {
        ::shutdown(end.fd, SHUT_WR);
        end.ended = true;
      }
      for (;;) {
        ssize_t got = ::recv(end.fd, buffer.data(), 4093 + 997 * i, 0);
        if (got == 0) {
          end.finished = true;
          break;
        }
        if (got < 0) break;
        for (ssize_t k = 0; k < got; ++k)
          end.bad = end.bad || buffer[k] != static_cast<unsigned char>((end.received + k) * 13 + 7);
        end.received += static_cast<std::size_t>(got);
      }
      (void)other;
    }
    ASSERT_FALSE(pump.pump());
    pollfd fds[2] = {{application.near, 0, 0}, {remote.near, 0, 0}};
    for (int i = 0; i < 2; ++i) {
      pump.newInterest(i);
      fds[i].events = POLLIN | POLLOUT;
    }
    ::poll(fds, 2, 1);
  }
  EXPECT_EQ(ends[1].received, transfer.up);
  EXPECT_EQ(ends[0].received, transfer.down);
  EXPECT_FALSE(ends[0].bad);
  EXPECT_FALSE(ends[1].bad);
  EXPECT_TRUE(pump.passedOn(0));
  EXPECT_TRUE(pump.passedOn(1));
}

INSTANTIATE_TEST_SUITE_P(Transfers, SplicePumpTransferTest,
                         ::testing::Values(Transfer{"nothing", 0, 0, 0}, Transfer{"oneByteUp", 1, 0, 0},
                                           Transfer{"oneByteDown", 0, 1, 0}, Transfer{"bothWays", 3 << 20, 5 << 20, 0},
                                           Transfer{"smallBuffers", 2 << 20, 1 << 20, 8192},
                                           Transfer{"largeUpOnly", 24 << 20, 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
