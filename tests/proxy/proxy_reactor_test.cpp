// The app proxy's descriptors on a reactor: events that were in flight when a
// descriptor closed, and the proxy beside the process's connections on one
// reactor.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "platform/connection/connection.h"
#include "platform/dispatch/reactor.h"
#include "platform/proxy/linux_reactor.h"

namespace kvr {
namespace {
using platform::proxy::detail::ProxyReactor;
using namespace std::chrono_literals;

// Runs work on the loop and waits for it.
template <typename F>
void onLoop(ProxyReactor& loop, F work) {
  std::promise<void> done;
  loop.post([&] {
    work();
    done.set_value();
  });
  done.get_future().wait();
}

std::shared_ptr<platform::Reactor> sharedReactor() {
  // The process's reactor is never destroyed: held without owning it.
  return std::shared_ptr<platform::Reactor>(std::shared_ptr<platform::Reactor>(), &platform::Reactor::shared());
}

// Two descriptors ready in the same wake-up; whichever handler runs first
// closes the other and puts a fresh descriptor, watched by a new handler, on
// its number. The closed one's event, still in flight, must reach neither.
TEST(ProxyReactor, AnEventInFlightForAClosedDescriptorReachesNoOneElse) {
  struct Case {
    const char* name;
    bool shared;
  } cases[] = {{"a reactor of its own", false}, {"the process's reactor", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto loop = ProxyReactor::create(c.shared ? sharedReactor() : nullptr);
    int fds[2] = {::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC), ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)};
    ASSERT_GE(fds[0], 0);
    ASSERT_GE(fds[1], 0);
    int firstCalls = 0, closedCalls = 0;
    std::atomic<int> reusedCalls{0};
    bool replaced = false;
    onLoop(*loop, [&] {
      for (int i = 0; i < 2; ++i) {
        const int self = fds[i], other = fds[1 - i];
        ASSERT_TRUE(loop->watch(self, EPOLLIN, [&, self, other](std::uint32_t) {
          if (replaced) {
            ++closedCalls;
            return;
          }
          ++firstCalls;
          std::uint64_t value;
          (void)!::read(self, &value, sizeof value);
          loop->closeWatched(other);
          // A descriptor with nothing to read, on the closed one's number.
          int fresh = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
          if (fresh != other) {
            ASSERT_EQ(::dup3(fresh, other, O_CLOEXEC), other);
            ::close(fresh);
          }
          ASSERT_TRUE(loop->watch(other, EPOLLIN, [&](std::uint32_t) { ++reusedCalls; }));
          replaced = true;
        }));
      }
    });
    // Both become ready while the loop is busy: one wake-up reports both.
    std::promise<void> release;
    auto released = release.get_future().share();
    loop->post([released] { released.wait(); });
    std::uint64_t one = 1;
    ASSERT_EQ(::write(fds[0], &one, sizeof one), 8);
    ASSERT_EQ(::write(fds[1], &one, sizeof one), 8);
    release.set_value();
    // Tasks run after the events of the wake-up that came before them.
    onLoop(*loop, [&] {
      EXPECT_TRUE(replaced);
      EXPECT_EQ(firstCalls, 1);
      EXPECT_EQ(closedCalls, 0);
      for (int fd : fds) loop->closeWatched(fd);
    });
    EXPECT_EQ(reusedCalls.load(), 0);
  }
}

// A UDP echo on loopback: answers each datagram with itself until closed.
class LoopbackEcho {
 public:
  LoopbackEcho() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof local;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) == 0)
      port_ = ntohs(local.sin_port);
    thread_ = std::thread([this] {
      char buffer[2048];
      for (;;) {
        sockaddr_in peer{};
        socklen_t peerLength = sizeof peer;
        ssize_t got = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&peer), &peerLength);
        if (got <= 0) return;
        ::sendto(fd_, buffer, static_cast<std::size_t>(got), 0, reinterpret_cast<sockaddr*>(&peer), peerLength);
      }
    });
  }
  ~LoopbackEcho() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// One datagram through a connection and back; true when it came back.
bool echoes(platform::Connection& connection, const std::vector<std::uint8_t>& datagram) {
  std::promise<bool> back;
  connection.receiveMessage([&](std::optional<std::vector<std::uint8_t>> content, bool, std::error_code error) {
    back.set_value(!error && content == datagram);
  });
  connection.send(datagram, platform::MessageContext::defaultMessage, true, [](std::error_code) {});
  auto answer = back.get_future();
  return answer.wait_for(5s) == std::future_status::ready && answer.get();
}

// The proxy's descriptors and a connection on the process's reactor at once;
// the proxy's end leaves the connection working there.
TEST(ProxyReactor, SharesTheProcesssReactorWithTheConnections) {
  LoopbackEcho echo;
  ASSERT_NE(echo.port(), 0);
  platform::SocketConnectionFactory factory;
  auto connection = factory.makeConnection({"127.0.0.1", echo.port()}, {});
  auto queue = std::make_shared<platform::ThreadQueue>("test.connection");
  std::promise<void> ready;
  bool readySet = false;
  connection->setStateUpdateHandler([&](platform::ConnectionState state, std::error_code) {
    if (state == platform::ConnectionState::ready && !std::exchange(readySet, true)) ready.set_value();
  });
  connection->start(queue);
  ASSERT_EQ(ready.get_future().wait_for(5s), std::future_status::ready);

  auto loop = ProxyReactor::create(sharedReactor());
  // The proxy's side: a pipe whose bytes its handler takes, on the same thread.
  int pipe[2];
  ASSERT_EQ(::pipe2(pipe, O_NONBLOCK | O_CLOEXEC), 0);
  std::atomic<int> proxyReads{0};
  onLoop(*loop, [&] {
    EXPECT_TRUE(platform::Reactor::shared().isCurrent());
    ASSERT_TRUE(loop->watch(pipe[0], EPOLLIN, [&](std::uint32_t) {
      char buffer[64];
      while (::read(pipe[0], buffer, sizeof buffer) > 0) ++proxyReads;
    }));
  });
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(::write(pipe[1], "x", 1), 1);
    ASSERT_TRUE(echoes(*connection, {static_cast<std::uint8_t>(i), 1, 2, 3}));
  }
  onLoop(*loop, [&] {
    EXPECT_GT(proxyReads.load(), 0);
    loop->closeWatched(pipe[0]);
  });
  ::close(pipe[1]);
  // The proxy lets go of the reactor; the connection's registration stays.
  loop.reset();
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(echoes(*connection, {9, static_cast<std::uint8_t>(i)}));
  connection->cancel();
}

}  // namespace
}  // namespace kvr
