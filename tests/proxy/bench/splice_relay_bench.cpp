// The splice relay of a claimed TCP flow on its own, on loopback (no root):
// a sender's bytes straight to a receiver, against the same through an
// accepted connection spliced by the proxy's TCP flow (the path a claimed
// flow takes) to a second connection. Rounds alternate between the two;
// each line is the median of its rounds. For the relay it also prints what
// its loop thread cost: CPU milliseconds and wake-ups (voluntary context
// switches, less the one the reading of them costs) per MB moved, and for
// both ways what the whole process spent per MB.
//
//   splice_relay_bench [megabytes] [rounds] [up|down] [flows]
//     up: the accepted side sends (the application uploads); down: the far side does;
//     flows: that many transfers at once (each of megabytes), all relayed by the one loop.
//   splice_relay_bench COUNT 1 exchanges
//     COUNT requests and answers (an interactive program's pattern), direct and relayed.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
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

// Request and answer, count times: the client writes a request in two small
// pieces (without delay, as an interactive program asks), the server answers
// once it has the whole request. The milliseconds of the slowest exchange
// and the mean.
constexpr std::size_t kRequestPiece = 100, kAnswer = 3000;
void answer(int fd, int count) {
  std::vector<char> buffer(kAnswer);
  for (int i = 0; i < count; ++i) {
    std::size_t got = 0;
    while (got < 2 * kRequestPiece) {
      ssize_t n = ::recv(fd, buffer.data(), 2 * kRequestPiece - got, 0);
      if (n <= 0) return;
      got += static_cast<std::size_t>(n);
    }
    if (::send(fd, buffer.data(), kAnswer, MSG_NOSIGNAL) != static_cast<ssize_t>(kAnswer)) return;
  }
}
std::pair<double, double> ask(int fd, int count) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::vector<char> buffer(kAnswer);
  double worst = 0;
  const auto begin = Clock::now();
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    if (::send(fd, buffer.data(), kRequestPiece, MSG_NOSIGNAL) != static_cast<ssize_t>(kRequestPiece) ||
        ::send(fd, buffer.data(), kRequestPiece, MSG_NOSIGNAL) != static_cast<ssize_t>(kRequestPiece))
      std::exit(1);
    std::size_t got = 0;
    while (got < kAnswer) {
      ssize_t n = ::recv(fd, buffer.data(), kAnswer - got, 0);
      if (n <= 0) std::exit(1);
      got += static_cast<std::size_t>(n);
    }
    worst = std::max(worst, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return {std::chrono::duration<double, std::milli>(Clock::now() - begin).count() / count, worst};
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
  const int flows = argc > 4 ? std::max(1, std::atoi(argv[4])) : 1;
  const std::size_t bytes = static_cast<std::size_t>(megabytes) << 20;

  sockaddr_in applicationAddress{}, remoteAddress{};
  const int applicationListener = listenOnLoopback(applicationAddress);
  const int remoteListener = listenOnLoopback(remoteAddress);
  auto loop = detail::ProxyReactor::create();

  // Every pair's transfer at once; the seconds until the last one ended.
  auto transferAll = [&](const std::vector<std::pair<int, int>>& pairs) {
    const auto begin = Clock::now();
    std::vector<std::future<double>> running;
    for (auto [from, to] : pairs) running.push_back(std::async(std::launch::async, [=] { return transfer(from, to, bytes); }));
    for (auto& one : running) one.wait();
    return std::chrono::duration<double>(Clock::now() - begin).count();
  };

  if (argc > 3 && std::string(argv[3]) == "exchanges") {
    // megabytes: here the number of exchanges.
    const int count = static_cast<int>(megabytes);
    std::pair<double, double> direct, relayed;
    {
      int near = connectTo(remoteAddress);
      int far = ::accept4(remoteListener, nullptr, nullptr, SOCK_CLOEXEC);
      std::thread server(answer, far, count);
      direct = ask(near, count);
      server.join();
      ::close(near);
      ::close(far);
    }
    {
      int application = connectTo(applicationAddress);
      int accepted = ::accept4(applicationListener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      int outgoing = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(outgoing, reinterpret_cast<const sockaddr*>(&remoteAddress), sizeof remoteAddress) != 0) return 1;
      ::fcntl(outgoing, F_SETFL, ::fcntl(outgoing, F_GETFL) | O_NONBLOCK);
      int remote = ::accept4(remoteListener, nullptr, nullptr, SOCK_CLOEXEC);
      auto flow = std::make_shared<detail::LinuxTCPFlow>(loop, accepted, SocketAddress{});
      std::promise<void> opened;
      flow->open(std::nullopt, [&](OptionalError) { opened.set_value(); });
      opened.get_future().wait();
      flow->spliceWith(outgoing, [](OptionalError) {});
      std::thread server(answer, remote, count);
      relayed = ask(application, count);
      server.join();
      flow->closeReadWithError(std::nullopt);
      flow->closeWriteWithError(std::nullopt);
      flow.reset();
      ::close(application);
      ::close(remote);
    }
    std::printf("%d exchanges (a request in two small writes without delay, then the answer), ms mean / slowest\n", count);
    std::printf("  direct   %7.3f %8.3f\n", direct.first, direct.second);
    std::printf("  relayed  %7.3f %8.3f\n", relayed.first, relayed.second);
    loop.reset();
    return 0;
  }

  const double total = static_cast<double>(megabytes) * flows;
  std::vector<double> direct, relayed, cpu, wakeups, directCpu, relayedCpu;
  for (int round = 0; round < rounds; ++round) {
    {
      std::vector<std::pair<int, int>> pairs;
      std::vector<int> fds;
      for (int i = 0; i < flows; ++i) {
        int near = connectTo(remoteAddress);
        int far = ::accept4(remoteListener, nullptr, nullptr, SOCK_CLOEXEC);
        pairs.push_back(up ? std::pair{near, far} : std::pair{far, near});
        fds.insert(fds.end(), {near, far});
      }
      const double before = processCpuMs();
      direct.push_back(transferAll(pairs));
      directCpu.push_back((processCpuMs() - before) / total);
      for (int fd : fds) ::close(fd);
    }
    {
      // Each application's connection, accepted as a flow, spliced to one
      // made towards the remote.
      std::vector<std::pair<int, int>> pairs;
      std::vector<int> fds;
      std::vector<std::shared_ptr<detail::LinuxTCPFlow>> relays;
      std::vector<int> outgoings;
      for (int i = 0; i < flows; ++i) {
        int application = connectTo(applicationAddress);
        int accepted = ::accept4(applicationListener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        int outgoing = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(outgoing, reinterpret_cast<const sockaddr*>(&remoteAddress), sizeof remoteAddress) != 0) return 1;
        ::fcntl(outgoing, F_SETFL, ::fcntl(outgoing, F_GETFL) | O_NONBLOCK);
        int remote = ::accept4(remoteListener, nullptr, nullptr, SOCK_CLOEXEC);
        auto flow = std::make_shared<detail::LinuxTCPFlow>(loop, accepted, SocketAddress{});
        std::promise<void> opened;
        flow->open(std::nullopt, [&](OptionalError) { opened.set_value(); });
        opened.get_future().wait();
        relays.push_back(flow);
        outgoings.push_back(outgoing);
        pairs.push_back(up ? std::pair{application, remote} : std::pair{remote, application});
        fds.insert(fds.end(), {application, remote});
      }
      std::vector<std::promise<void>> ended(static_cast<std::size_t>(flows));
      const ThreadCost before = costOf(*loop);
      const double processBefore = processCpuMs();
      for (int i = 0; i < flows; ++i)
        relays[i]->spliceWith(outgoings[i], [&ended, i](OptionalError) { ended[i].set_value(); });
      relayed.push_back(transferAll(pairs));
      // The remote's end of stream ends a splice.
      if (up)
        for (auto [application, remote] : pairs) ::shutdown(remote, SHUT_WR);
      for (auto& one : ended) one.get_future().wait();
      relayedCpu.push_back((processCpuMs() - processBefore) / total);
      const ThreadCost after = costOf(*loop);
      cpu.push_back((after.cpuMs - before.cpuMs) / total);
      wakeups.push_back(static_cast<double>(after.switches - before.switches - 1) / total);
      for (auto& flow : relays) {
        flow->closeReadWithError(std::nullopt);
        flow->closeWriteWithError(std::nullopt);
      }
      relays.clear();
      for (int fd : fds) ::close(fd);
    }
  }
  std::printf("%d flow(s) of %ld MB %s at once, median of %d rounds (MB/s in all)\n", flows, megabytes, up ? "up" : "down",
              rounds);
  std::printf("  direct   %8.1f  (all threads %.2f ms CPU per MB)\n", total / median(direct), median(directCpu));
  std::printf("  relayed  %8.1f  (all threads %.2f ms CPU per MB)\n", total / median(relayed), median(relayedCpu));
  std::printf("  relayed / direct %.2f; the relay's thread: %.2f ms CPU and %.1f wake-ups per MB\n",
              median(direct) / median(relayed), median(cpu), median(wakeups));
  loop.reset();
  ::close(applicationListener);
  ::close(remoteListener);
  return 0;
}
