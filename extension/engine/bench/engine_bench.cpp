// Engine benchmark, run on demand against the real test gateway (root):
//   - connect time from startServer to configured, next to Debian's
//     charon-cmd against the same gateway in the same run;
//   - tunnel throughput for 1400-byte IPv4 packets in both directions;
//   - drop rate of the bridge's socket pair under a burst (the datagram
//     and the sequenced-packet kind side by side), and of the whole inbound
//     path under an ESP burst.
//
//   engine_bench [rounds] [packets]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <span>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "platform/trust/trust.h"
#include "tests/engine/engine_client.h"
#include "tests/support/gateway/test_gateway.h"

extern char** environ;

namespace kvr::bench {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using testing::EngineUnderTest;
using testing::TestGateway;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

std::string summary(const std::vector<double>& ms) {
  char text[128];
  std::snprintf(text, sizeof(text), "median %.1f ms (min %.1f, max %.1f, n=%zu)", median(ms),
                *std::min_element(ms.begin(), ms.end()), *std::max_element(ms.begin(), ms.end()), ms.size());
  return text;
}

// One engine connection: milliseconds from startServer to configured.
double engineConnect(const TestGateway& gateway) {
  EngineUnderTest client(gateway, TestGateway::kClientAddress);
  const auto& user = gateway.options().users.front();
  const auto start = Clock::now();
  if (!client.start(gateway, user.name, user.password) ||
      !client.events.waitFor(30s, [&] { return client.events.configuredCount > 0; })) {
    return -1;
  }
  return seconds(Clock::now() - start) * 1000;
}

// One charon-cmd connection in the client namespace: milliseconds from
// its start to its CHILD_SA established line (its output line-buffered).
// It runs in its own session without a terminal, so it reads the EAP
// password from its standard input.
double charonCmdConnect(const TestGateway& gateway, const std::string& conf) {
  const auto& user = gateway.options().users.front();
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
    return -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  const std::string confEnv = "STRONGSWAN_CONF=" + conf;
  std::vector<std::string> argv{"ip",        "netns",          "exec",         gateway.clientNamespace(),
                                "env",       confEnv,          "stdbuf", "-oL", "charon-cmd",   "--host",
                                TestGateway::kGatewayAddress, "--identity", user.name, "--remote-identity",
                                gateway.serverName(),          "--cert",       gateway.caFile(), "--profile",
                                "ikev2-eap"};
  std::vector<char*> args;
  for (auto& a : argv) {
    args.push_back(a.data());
  }
  args.push_back(nullptr);
  pid_t pid = -1;
  const auto start = Clock::now();
  const int rc = posix_spawnp(&pid, "ip", &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(in[0]);
  close(out[1]);
  double ms = -1;
  if (rc == 0) {
    const std::string line = user.password + "\n";
    (void)!write(in[1], line.data(), line.size());
    std::string output;
    char buffer[4096];
    pollfd p{out[0], POLLIN, 0};
    while (ms < 0 && seconds(Clock::now() - start) < 30 && poll(&p, 1, 1000) >= 0) {
      const ssize_t n = read(out[0], buffer, sizeof(buffer));
      if (n <= 0) {
        break;
      }
      output.append(buffer, static_cast<std::size_t>(n));
      if (output.find("CHILD_SA") != std::string::npos &&
          output.find("established with SPIs") != std::string::npos) {
        ms = seconds(Clock::now() - start) * 1000;
      }
    }
    if (ms < 0 || std::getenv("KVR_BENCH_VERBOSE")) {
      std::fprintf(stderr, "charon-cmd output:\n%s\n", output.c_str());
    }
    // Our own child leads its own session: end that process group, by
    // force when its shutdown hangs (it can, in its kernel interface).
    kill(-pid, SIGTERM);
    int status;
    const auto stopBy = Clock::now() + 5s;
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (Clock::now() > stopBy) {
        kill(-pid, SIGKILL);
        waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  close(in[1]);
  close(out[0]);
  return ms;
}

// Counts UDP datagrams arriving on a socket until `quiet` passes without one.
struct Sink {
  std::atomic<std::uint64_t> packets{0};
  Clock::time_point first{}, last{};
  std::thread thread;
  void run(int fd, std::chrono::milliseconds quiet) {
    thread = std::thread([this, fd, quiet] {
      std::vector<char> buffer(65536);
      pollfd p{fd, POLLIN, 0};
      while (poll(&p, 1, static_cast<int>(packets ? quiet.count() : 10000)) > 0) {
        while (recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT) > 0) {
          last = Clock::now();
          if (packets++ == 0) {
            first = last;
          }
        }
      }
    });
  }
};

void printRate(const char* direction, std::uint64_t offered, std::uint64_t delivered, Clock::time_point begin,
               Clock::time_point end) {
  const double s = std::max(seconds(end - begin), 1e-9);
  std::printf("  %-9s %7llu of %7llu packets delivered (%.1f%% lost), %.0f packets/s, %.1f Mbit/s\n", direction,
              static_cast<unsigned long long>(delivered), static_cast<unsigned long long>(offered),
              offered ? 100.0 * static_cast<double>(offered - std::min(offered, delivered)) / static_cast<double>(offered) : 0.0,
              static_cast<double>(delivered) / s, static_cast<double>(delivered) * 1400 * 8 / s / 1e6);
}

void throughput(const TestGateway& gateway, std::size_t count) {
  EngineUnderTest client(gateway, TestGateway::kClientAddress);
  {
    std::lock_guard<std::mutex> guard(client.events.lock);
    client.events.keepTraffic = false;
  }
  const auto& user = gateway.options().users.front();
  if (!client.start(gateway, user.name, user.password) ||
      !client.events.waitFor(30s, [&] { return client.events.configuredCount > 0; })) {
    std::printf("  no connection\n");
    return;
  }
  std::string vip;
  {
    std::lock_guard<std::mutex> guard(client.events.lock);
    vip = *client.events.address;
  }
  const std::string server = gateway.options().dnsServers.front();
  const std::vector<std::uint8_t> payload(1400 - 28, 0x5A);

  // Out: the engine encrypts, the gateway decrypts and delivers to a sink.
  const int sinkFd = gateway.openUdp(TestGateway::Side::gateway, server, 9999);
  Sink sink;
  sink.run(sinkFd, 1000ms);
  const auto packet = testing::packets::udp4(vip, 9998, server, 9999, payload);
  std::uint64_t espBefore;
  {
    std::lock_guard<std::mutex> guard(client.events.lock);
    espBefore = static_cast<std::uint64_t>(client.events.espSent);
  }
  const auto begin = Clock::now();
  for (std::size_t sent = 0; sent < count; sent += 256) {
    const std::size_t batch = std::min<std::size_t>(256, count - sent);
    client.onQueue([&] {
      for (std::size_t i = 0; i < batch; ++i) {
        client.engine().writePacket(packet);
      }
    });
  }
  sink.thread.join();
  printRate("outbound", count, sink.packets, begin, sink.packets ? sink.last : begin);
  {
    std::lock_guard<std::mutex> guard(client.events.lock);
    std::printf("            ESP datagrams the engine handed to its flows: %llu\n",
                static_cast<unsigned long long>(static_cast<std::uint64_t>(client.events.espSent) - espBefore));
  }
  close(sinkFd);

  // Out again, as the tunnel hands packets over: batches of 64 in memory
  // with room around each, sealed where they lie (one copy per packet into
  // that memory, as the TUN reader makes it).
  {
    const int sealedSinkFd = gateway.openUdp(TestGateway::Side::gateway, server, 9999);
    Sink sealedSink;
    sealedSink.run(sealedSinkFd, 1000ms);
    constexpr std::size_t kBatch = 64, kSlot = kESPHeadroom + 1400 + kESPTailroom;
    std::vector<std::uint8_t> slots(kBatch * kSlot);
    std::vector<WritablePacket> views(kBatch);
    const auto sealedBegin = Clock::now();
    for (std::size_t sent = 0; sent < count; sent += kBatch) {
      const std::size_t batch = std::min(kBatch, count - sent);
      client.onQueue([&] {
        for (std::size_t i = 0; i < batch; ++i) {
          std::uint8_t* data = slots.data() + i * kSlot + kESPHeadroom;
          std::memcpy(data, packet.data(), packet.size());
          views[i] = {data, packet.size(), kESPHeadroom, kSlot - kESPHeadroom - packet.size()};
        }
        client.engine().sealPackets(std::span(views.data(), batch));
      });
    }
    sealedSink.thread.join();
    printRate("outbound, sealed in place", count, sealedSink.packets, sealedBegin, sealedSink.packets ? sealedSink.last : sealedBegin);
    close(sealedSinkFd);
  }

  // In: a sender in the gateway namespace, through the gateway's ESP, to
  // the engine's receivePacket.
  const int sendFd = gateway.openUdp(TestGateway::Side::gateway, server, 9997, vip, 9996);
  std::uint64_t before;
  {
    std::lock_guard<std::mutex> guard(client.events.lock);
    before = client.events.packetCount;
  }
  const auto transportBefore = client.transport().received();
  const auto inBegin = Clock::now();
  for (std::size_t i = 0; i < count; ++i) {
    while (send(sendFd, payload.data(), payload.size(), 0) < 0 && errno == ENOBUFS) {
      std::this_thread::yield();
    }
  }
  std::uint64_t delivered = 0;
  Clock::time_point last = inBegin;
  for (;;) {
    std::uint64_t now;
    {
      std::lock_guard<std::mutex> guard(client.events.lock);
      now = client.events.packetCount - before;
    }
    if (now == delivered && seconds(Clock::now() - last) > 1.0) {
      break;
    }
    if (now != delivered) {
      delivered = now;
      last = Clock::now();
    }
    std::this_thread::sleep_for(20ms);
  }
  printRate("inbound", count, delivered, inBegin, last);
  std::printf("            ESP datagrams that reached the client's flows: %llu; lost between flows and engine: %llu\n",
              static_cast<unsigned long long>(client.transport().received() - transportBefore),
              static_cast<unsigned long long>(client.transport().received() - transportBefore - std::min<std::uint64_t>(
                                                  delivered, client.transport().received() - transportBefore)));
  close(sendFd);
}

// The bridge's socket pair alone: a burst of ESP-sized frames written
// without blocking while a reader drains it as the library's receiver does.
void socketPairBurst(int type, const char* name, std::size_t burst, int sendBuffer = 0) {
  int pair[2];
  if (socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, pair) != 0) {
    return;
  }
  if (sendBuffer > 0) {
    setsockopt(pair[1], SOL_SOCKET, SO_SNDBUFFORCE, &sendBuffer, sizeof(sendBuffer));
  }
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> read{0};
  std::thread reader([&] {
    std::vector<std::uint8_t> buffer(65541);
    pollfd p{pair[0], POLLIN, 0};
    while (!done || poll(&p, 1, 0) > 0) {
      if (poll(&p, 1, 50) > 0 && recv(pair[0], buffer.data(), buffer.size(), MSG_DONTWAIT) > 0) {
        // what the receiver does next: copy into library memory
        std::vector<std::uint8_t> copy(buffer.begin(), buffer.begin() + 1406);
        read.fetch_add(copy.empty() ? 0 : 1);
      }
    }
  });
  std::vector<std::uint8_t> frame(1406, 0x11);
  std::uint64_t dropped = 0;
  for (std::size_t i = 0; i < burst; ++i) {
    if (send(pair[1], frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
      ++dropped;
    }
  }
  std::this_thread::sleep_for(200ms);
  done = true;
  reader.join();
  int actual = 0;
  socklen_t actualLen = sizeof(actual);
  getsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &actual, &actualLen);
  close(pair[0]);
  close(pair[1]);
  std::printf("  %-14s SO_SNDBUF %7d, burst of %4zu frames: %4llu dropped (%.1f%%)\n", name, actual, burst,
              static_cast<unsigned long long>(dropped), 100.0 * static_cast<double>(dropped) / static_cast<double>(burst));
}

// Both kinds of pair with the default send buffer, and the datagram pair
// with the engine's 2 MB and with 4 MB (the forced sizes are doubled by the
// kernel's accounting).
void socketPairTable() {
  std::ifstream qlen("/proc/sys/net/unix/max_dgram_qlen");
  std::string value;
  qlen >> value;
  std::printf("socket pair drop rate under a burst of 1406-byte frames (net.unix.max_dgram_qlen = %s)\n",
              value.c_str());
  for (std::size_t burst : {64u, 256u, 1024u}) {
    socketPairBurst(SOCK_DGRAM, "SOCK_DGRAM", burst);
    socketPairBurst(SOCK_SEQPACKET, "SOCK_SEQPACKET", burst);
    socketPairBurst(SOCK_DGRAM, "SOCK_DGRAM", burst, 2 << 20);
    socketPairBurst(SOCK_DGRAM, "SOCK_DGRAM", burst, 4 << 20);
  }
}

int run(int rounds, std::size_t packets) {
  if (auto reason = TestGateway::unavailableReason()) {
    std::fprintf(stderr, "engine_bench: %s\n", reason->c_str());
    return 1;
  }
  TestGateway gateway;
  trust::setAnchorFile(gateway.caFile());
  const std::string conf = kvr::testing::writeCharonCmdConfig(gateway);
  if (std::getenv("KVR_BENCH_PAIR_ONLY")) {
    socketPairTable();
    return 0;
  }

  std::printf("connect time, startServer -> configured vs charon-cmd start -> CHILD_SA established (%d rounds each)\n",
              rounds);
  std::vector<double> engineMs, cmdMs;
  for (int i = 0; i < rounds; ++i) {
    // Alternate, so both see the same gateway state.
    if (double ms = engineConnect(gateway); ms >= 0) {
      engineMs.push_back(ms);
    }
    if (double ms = charonCmdConnect(gateway, conf); ms >= 0) {
      cmdMs.push_back(ms);
    }
  }
  if (!engineMs.empty()) {
    std::printf("  engine      %s\n", summary(engineMs).c_str());
  }
  if (!cmdMs.empty()) {
    std::printf("  charon-cmd  %s\n", summary(cmdMs).c_str());
  }
  if (!engineMs.empty() && !cmdMs.empty()) {
    std::printf("  ratio engine/charon-cmd (medians): %.2f\n", median(engineMs) / median(cmdMs));
  }

  std::printf("throughput, 1400-byte IPv4 packets, %zu per direction, as fast as offered\n", packets);
  throughput(gateway, packets);

  socketPairTable();
  return 0;
}

}  // namespace
}  // namespace kvr::bench

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const std::size_t packets = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 20000;
  return kvr::bench::run(rounds > 0 ? rounds : 5, packets > 0 ? packets : 20000);
}
