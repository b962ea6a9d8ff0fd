// The splice relay of a claimed TCP flow on its own, on loopback (no root):
// a sender's bytes straight to a receiver, against the same through an
// accepted connection spliced by the proxy's TCP flow (the path a claimed
// flow takes) to a second connection. Rounds alternate between the two;
// each line is the median of its rounds. For the relay it also prints what
// its loop thread cost: CPU milliseconds and wake-ups (voluntary context
// switches, less the one the reading of them costs) per MB moved, and for
// both ways what the whole process spent per MB.
//
//   splice_relay_bench [megabytes] [rounds] [up|down]
//     up: the accepted side sends (the application uploads); down: the far side does.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/proxy/linux_reactor.h"
#include "platform/proxy/linux_tcp_flow.h"

namespace {
using namespace kvr::platform::proxy;
using Clock = std::chrono::steady_clock;

int listenOnLoopback(sockaddr_in& address) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    std::exit(1);
  return fd;
}

int connectTo(const sockaddr_in& address) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) std::exit(1);
  return fd;
}

void sendAll(int fd, std::size_t bytes) {
  std::vector<char> chunk(1 << 16, 'k');
  while (bytes > 0) {
    ssize_t n = ::send(fd, chunk.data(), std::min(bytes, chunk.size()), MSG_NOSIGNAL);
    if (n <= 0) std::exit(1);
    bytes -= static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
}

std::size_t receiveAll(int fd) {
  std::vector<char> chunk(1 << 18);
  std::size_t total = 0;
  for (ssize_t n; (n = ::recv(fd, chunk.data(), chunk.size(), 0)) > 0;) total += static_cast<std::size_t>(n);
  return total;
}

// Sends bytes from one end, receives at the other until its end of stream;
// the seconds from the first byte to the last.
double transfer(int from, int to, std::size_t bytes) {
  const auto begin = Clock::now();
  auto sender = std::async(std::launch::async, [=] { sendAll(from, bytes); });
  const std::size_t got = receiveAll(to);
  sender.wait();
  if (got != bytes) std::exit(1);
  return std::chrono::duration<double>(Clock::now() - begin).count();
}

// CPU time (ms) and voluntary context switches of the loop's thread, read on it.
struct ThreadCost {
  double cpuMs = 0;
  long switches = 0;
};
ThreadCost costOf(detail::ProxyReactor& loop) {
  std::promise<ThreadCost> cost;
  loop.post([&] {
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    auto ms = [](const timeval& t) { return 1000.0 * static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1000.0; };
    cost.set_value({ms(usage.ru_utime) + ms(usage.ru_stime), usage.ru_nvcsw});
  });
  return cost.get_future().get();
}

// CPU time (ms) of the whole process: sender, relay and receiver, with the
// kernel's work done on their behalf.
double processCpuMs() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto ms = [](const timeval& t) { return 1000.0 * static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1000.0; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const long megabytes = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 256;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const bool up = argc > 3 ? std::string(argv[3]) != "down" : true;
  const std::size_t bytes = static_cast<std::size_t>(megabytes) << 20;

  sockaddr_in applicationAddress{}, remoteAddress{};
  const int applicationListener = listenOnLoopback(applicationAddress);
  const int remoteListener = listenOnLoopback(remoteAddress);
  auto loop = detail::ProxyReactor::create();

  std::vector<double> direct, relayed, cpu, wakeups, directCpu, relayedCpu;
  for (int round = 0; round < rounds; ++round) {
    {
      int near = connectTo(remoteAddress);
      int far = ::accept4(remoteListener, nullptr, nullptr, SOCK_CLOEXEC);
      const double before = processCpuMs();
      direct.push_back(up ? transfer(near, far, bytes) : transfer(far, near, bytes));
      directCpu.push_back((processCpuMs() - before) / static_cast<double>(megabytes));
      ::close(near);
      ::close(far);
    }
    {
      // The application's connection, accepted as a flow, spliced to one
      // made towards the remote.
      int application = connectTo(applicationAddress);
      int accepted = ::accept4(applicationListener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      int outgoing = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(outgoing, reinterpret_cast<const sockaddr*>(&remoteAddress), sizeof remoteAddress) != 0) return 1;
      ::fcntl(outgoing, F_SETFL, ::fcntl(outgoing, F_GETFL) | O_NONBLOCK);
      int remote = ::accept4(remoteListener, nullptr, nullptr, SOCK_CLOEXEC);
      auto flow = std::make_shared<detail::LinuxTCPFlow>(loop, accepted, SocketAddress{});
      std::promise<void> opened, ended;
      flow->open(std::nullopt, [&](OptionalError) { opened.set_value(); });
      opened.get_future().wait();
      const ThreadCost before = costOf(*loop);
      const double processBefore = processCpuMs();
      flow->spliceWith(outgoing, [&](OptionalError) { ended.set_value(); });
      double seconds;
      if (up) {
        seconds = transfer(application, remote, bytes);
      } else {
        seconds = transfer(remote, application, bytes);
      }
      // The remote's end of stream ends the splice.
      if (up) ::shutdown(remote, SHUT_WR);
      ended.get_future().wait();
      relayedCpu.push_back((processCpuMs() - processBefore) / static_cast<double>(megabytes));
      const ThreadCost after = costOf(*loop);
      relayed.push_back(seconds);
      cpu.push_back((after.cpuMs - before.cpuMs) / static_cast<double>(megabytes));
      wakeups.push_back(static_cast<double>(after.switches - before.switches - 1) / static_cast<double>(megabytes));
      flow->closeReadWithError(std::nullopt);
      flow->closeWriteWithError(std::nullopt);
      flow.reset();
      ::close(application);
      ::close(remote);
    }
  }
  const double mb = static_cast<double>(megabytes);
  std::printf("%ld MB %s, median of %d rounds (MB/s)\n", megabytes, up ? "up" : "down", rounds);
  std::printf("  direct   %8.1f  (all threads %.2f ms CPU per MB)\n", mb / median(direct), median(directCpu));
  std::printf("  relayed  %8.1f  (all threads %.2f ms CPU per MB)\n", mb / median(relayed), median(relayedCpu));
  std::printf("  relayed / direct %.2f; the relay's thread: %.2f ms CPU and %.1f wake-ups per MB\n",
              median(direct) / median(relayed), median(cpu), median(wakeups));
  loop.reset();
  ::close(applicationListener);
  ::close(remoteListener);
  return 0;
}
