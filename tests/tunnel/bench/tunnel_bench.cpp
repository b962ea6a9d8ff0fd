// Tunnel benchmark, run on demand against the real test gateway (root):
//   - time from a session's start to its start completion (the DNS probe
//     answered), next to Debian's charon-cmd reaching CHILD_SA established
//     against the same gateway;
//   - TCP throughput both ways (iperf3 between the client namespace and a
//     host address in the gateway namespace), the sender's retransmissions
//     and the client's CPU seconds per Gbit moved, through our TUN next to
//     the same transfers through charon-cmd's own kernel-libipsec tunnel,
//     with the ratios ours/charon-cmd;
//   - the same start through the network service as a user makes it: the
//     service program in the client namespace and its driver
//     (kelvora-network-driver), from the driver's start to its "connected",
//     and to its "connecting" (the driver's own start and requests, the
//     session made);
//   - where the client's CPU goes in each transfer: our CPU seconds per
//     Gbit spent in user space (the rest is the kernel's), system calls per ESP
//     packet and wake-ups (context switches) per second, both counted by
//     `perf stat` on the process's tracepoints, and user-space copies per
//     packet from the engine's data-path counters;
//   - the service's resident anonymous memory with no tunnel (before any
//     start and after the first stops), and in two cycles with a connected
//     idle tunnel before and after traffic and after its stop;
//   - one line per goal of the data path, met or not met, with its figure.
//
// The trust evaluation runs over the system's store with the test CA added
// (a bundle of both in the gateway's folder), as a user's machine has it.
// Every wait is bounded; the gateway's namespaces, dnsmasq, charon-cmd and
// the iperf3 server go away on every exit, also on SIGINT, SIGTERM or SIGHUP.
//
//   tunnel_bench [rounds] [seconds]
//
// With KVR_BENCH_NO_RING set, single packets are written to our TUN one
// writev each instead of several per io_uring submission.
// With KVR_BENCH_NO_OFFLOADS set in the environment our TUN device runs
// without its TCP/IPv4 offloads (a plain packet per read and write). With
// KVR_BENCH_ONLY=up or =down only that direction is measured, and with
// KVR_BENCH_ONLY=ours only our tunnel (for a profiler attached to the run);
// KVR_BENCH_ONLY=service measures the starts and no transfer.
// KVR_BENCH_COUNTERS prints, for every transfer, the network counters that
// moved in both namespaces (see countersNow); KVR_BENCH_GATEWAY_TUN_QUEUE=N
// sets the gateway's TUN queue to N packets for the whole run.
// KVR_BENCH_SERVICE_TRACE=FILE attaches strace -f -tt -T to the network
// service and writes its trace to FILE; KVR_BENCH_DRIVER_TRACE=PREFIX runs
// each driver under strace -ff -tt -T, a trace per process in PREFIX.<pid>.
// KVR_BENCH_SERVICE_PROGRAM and KVR_BENCH_DRIVER_PROGRAM run another build's
// service and driver (say, a copy kept from before a change, measured by
// turns with this build's). KVR_BENCH_SERVICE_SMAPS=FOLDER
// keeps the service's smaps at each point its memory is measured.
//
// charon-cmd's TUN (kernel-libipsec, MTU 1400) is set to our tunnel's MTU of
// 1280 for the transfers: where the gateway's packet rate is the limit, the
// larger packets alone would carry 9% more bytes. KVR_BENCH_CHARON_MTU_1400
// leaves it as charon-cmd sets it.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <sstream>
#include <mutex>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <kelvora/build_settings.h>

#include "extension/engine/engine_core.h"
#include "extension/service/service.h"
#include "extension/tunnel/packet_tunnel_provider.h"
#include "platform/ne/linux_tunnel.h"
#include "platform/trust/trust.h"
#include "tests/support/gateway/test_gateway.h"
#include "tests/support/shell/shell.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using kvr::testing::TestGateway;

constexpr const char* kTarget = "203.0.113.53";  // on the gateway's loopback, reached through the tunnel
constexpr int kTunnelMtu = 1280;                   // what our tunnel's settings give

double milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

std::string run(const std::string& command) { return kvr::testing::shellOutput(command); }

// Child processes to end on every exit, by process group.
std::mutex childLock;
std::vector<pid_t> children;
// The termination signal received, or 0; no child is started after it.
std::atomic<int> terminating{0};

void untrack(pid_t pid) {
  std::lock_guard lock(childLock);
  children.erase(std::remove(children.begin(), children.end(), pid), children.end());
}

// Reaps pid if it ends within limit; true when it did (or is gone).
bool reapedWithin(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    const pid_t done = waitpid(pid, nullptr, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) {
      untrack(pid);
      return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Ends a child that leads its own process group: SIGTERM, up to `grace` for
// it to go, then SIGKILL; reaps it in every case.
void endChild(pid_t pid, std::chrono::milliseconds grace = 3000ms) {
  if (pid <= 0) return;
  kill(-pid, SIGTERM);
  if (reapedWithin(pid, grace)) return;
  kill(-pid, SIGKILL);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  untrack(pid);
}

// Waits up to `limit` for a child to finish by itself, then ends it.
void awaitChild(pid_t pid, std::chrono::milliseconds limit) {
  if (!reapedWithin(pid, limit)) endChild(pid);
}

// Spawns argv as the leader of a new process group; -1 on failure.
pid_t spawnGroup(std::vector<std::string> argv, posix_spawn_file_actions_t* actions) {
  std::vector<char*> args;
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);  // whatever the spawning thread blocks
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  int rc = -1;
  {
    // Under the lock, so that the cleaning thread's list holds every child.
    std::lock_guard lock(childLock);
    if (terminating.load() == 0) {
      rc = posix_spawnp(&pid, args[0], actions, &attr, args.data(), environ);
      if (rc == 0) children.push_back(pid);
    }
  }
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -1;
}

// CPU seconds (user + system) of a process, from /proc; -1 when unknown.
double processCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double selfCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

class GatewayResolver final : public kvr::platform::Resolver {
 public:
  explicit GatewayResolver(std::string name) : name_(std::move(name)) {}
  std::optional<std::string> resolveIPv4(const std::string& host) override {
    return host == name_ ? std::optional<std::string>(TestGateway::kGatewayAddress) : std::nullopt;
  }
  std::optional<std::string> interfaceIPv4(const std::string& name) override { return system_.interfaceIPv4(name); }

 private:
  std::string name_;
  kvr::platform::SystemResolver system_;
};

// The real engine, noting when it was started and when it reported its
// configuration, to split the start into its phases.
class TimedEngine final : public kvr::TunnelEngine {
 public:
  Clock::time_point started{}, configuredAt{};
  bool startServer(std::string_view server, std::string_view address, std::string_view localAddress, std::string_view username,
                   std::string_view password) override {
    started = Clock::now();
    inner_->sendDatagram = sendDatagram;
    inner_->receivePacket = receivePacket;
    inner_->failed = failed;
    inner_->configured = [this](std::string virtualAddress, std::vector<std::string> dns) {
      configuredAt = Clock::now();
      configured(std::move(virtualAddress), std::move(dns));
    };
    return inner_->startServer(server, address, localAddress, username, password);
  }
  bool migrateToLocalAddress(std::string_view localAddress) override { return inner_->migrateToLocalAddress(localAddress); }
  void receiveDatagram(std::span<const std::uint8_t> datagram, std::uint16_t port, std::string_view localAddress) override {
    inner_->receiveDatagram(datagram, port, localAddress);
  }
  void writePacket(std::span<const std::uint8_t> packet) override { inner_->writePacket(packet); }
  void sealPackets(std::span<kvr::WritablePacket> packets) override { inner_->sealPackets(packets); }
  void openDatagrams(std::span<kvr::WritablePacket> datagrams, std::uint16_t port, std::string_view localAddress) override {
    inner_->openDatagrams(datagrams, port, localAddress);
  }
  void stop() override { inner_->stop(); }

 private:
  std::shared_ptr<kvr::TunnelEngine> inner_ = kvr::makeIKEEngine();
};

// One session of ours: created, started, stopped.
struct Session {
  std::shared_ptr<TimedEngine> engine;
  Clock::time_point begin{}, completed{};
  std::shared_ptr<kvr::platform::LinuxTunnelSystem> system;
  std::shared_ptr<kvr::PacketTunnelProvider> provider;

  // Milliseconds from the start to its completion, or -1.
  double start(const TestGateway& gateway) {
    auto protocol = std::make_shared<kvr::platform::TunnelProviderProtocol>();
    protocol->serverAddress = gateway.serverName();
    protocol->username = gateway.options().users.front().name;
    protocol->providerConfiguration = nlohmann::json{{"schema", 1}, {"chinaBypass", false}};
    kvr::platform::LinuxTunnelOptions options;
    options.interfaceName = "kvrtun0";
    options.offloads = std::getenv("KVR_BENCH_NO_OFFLOADS") == nullptr;
    options.ringWrites = std::getenv("KVR_BENCH_NO_RING") == nullptr;
    system = std::make_shared<kvr::platform::LinuxTunnelSystem>(protocol, options, nullptr, nullptr);
    kvr::PacketTunnelProvider::Environment environment;
    environment.resolver = std::make_shared<GatewayResolver>(gateway.serverName());
    environment.bundle = kvr::platform::Bundle(std::filesystem::path(KVR_SOURCE_DIR) / "resources");
    environment.makeEngine = [this] { return engine = std::make_shared<TimedEngine>(); };
    provider = kvr::PacketTunnelProvider::create(system, environment);
    auto answer = std::make_shared<std::promise<bool>>();
    begin = Clock::now();
    provider->startTunnel(nlohmann::json{{"password", gateway.options().users.front().password}},
                          [answer](std::optional<std::error_code> error) { answer->set_value(!error); });
    auto future = answer->get_future();
    if (future.wait_for(60s) != std::future_status::ready || !future.get()) return -1;
    completed = Clock::now();
    return milliseconds(completed - begin);
  }

  void stop() {
    if (!provider) return;
    std::promise<void> stopped;
    provider->stopTunnel(0, [&] { stopped.set_value(); });
    stopped.get_future().wait_for(60s);
    provider.reset();
    system.reset();
  }
};

// charon-cmd in the client namespace, until stop(): the time from its start
// to its CHILD_SA established line.
struct CharonCmd {
  pid_t pid = -1;
  int output = -1;

  double start(const TestGateway& gateway) {
    const std::string conf = kvr::testing::writeCharonCmdConfig(gateway);
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    const auto& user = gateway.options().users.front();
    const auto begin = Clock::now();
    // `ip netns exec`, env and stdbuf each exec the next: pid is charon-cmd's.
    pid = spawnGroup({"ip", "netns", "exec", gateway.clientNamespace(), "env", "STRONGSWAN_CONF=" + conf, "stdbuf", "-oL",
                      "charon-cmd", "--host", TestGateway::kGatewayAddress, "--identity", user.name, "--remote-identity",
                      gateway.serverName(), "--cert", gateway.caFile(), "--profile", "ikev2-eap"},
                     &actions);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    output = out[0];
    if (pid < 0) {
      close(in[1]);
      return -1;
    }
    const std::string line = user.password + "\n";  // its EAP prompt reads standard input
    (void)!write(in[1], line.data(), line.size());
    close(in[1]);
    std::string text;
    char buffer[4096];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(begin + 30s - Clock::now()).count();
      if (left <= 0) break;
      pollfd p{output, POLLIN, 0};
      const int ready = poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) break;
      if (ready == 0) continue;  // nothing yet: never read without data
      ssize_t n = read(output, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
      if (text.find("CHILD_SA") != std::string::npos && text.find("established with SPIs") != std::string::npos)
        return milliseconds(Clock::now() - begin);
    }
    std::fprintf(stderr, "charon-cmd did not connect:\n%s\n", text.c_str());
    return -1;
  }

  // Ends charon-cmd: SIGTERM, and SIGKILL when it does not go within 3 s;
  // then waits (bounded) until the gateway has let the IKE_SA go.
  void stop(const TestGateway& gateway) {
    endChild(pid);
    pid = -1;
    if (output >= 0) close(output);
    output = -1;
    for (int i = 0; i < 100 && gateway.swanctl({"--list-sas"}).find("ESTABLISHED") != std::string::npos; ++i)
      std::this_thread::sleep_for(50ms);
  }
};

// One iperf3 TCP transfer between the client namespace and the target.
struct Transfer {
  double mbits = -1;       // received, Mbit/s
  double retransmits = -1; // by the sender
  double cpuPerGbit = -1;  // the client's CPU seconds per Gbit moved
  double userPerGbit = -1;  // of which in user space (ours only)
  double gatewayDrops = -1;  // datagrams the gateway's full UDP receive buffers dropped
  // Where a download loses packets: the gateway's TUN transmit queue (plain
  // packets its daemon has not read yet) and the client's UDP receive
  // buffers (ESP the client has not read yet).
  double gatewayTunDrops = -1;
  double clientReceiveDrops = -1;
  // ESP our engine received but did not deliver (ours only), and packets
  // the client's TUN dropped on their way in.
  double engineDrops = -1;
  double clientTunDrops = -1;
  // The gateway daemon's busiest thread, in cores (1 = all the time).
  double gatewayBusiestThread = -1;
  // Where the client's CPU went: per ESP packet (either way) and per second.
  double packets = -1;
  double syscallsPerPacket = -1;
  double copiesPerPacket = -1;
  double wakeupsPerSecond = -1;
  // Writes to our TUN device: packets per write, and the share of writes
  // that carried a super-segment.
  double packetsPerTunWrite = -1;
  double superSegmentShare = -1;
  // Writes per system call that wrote (several at once through io_uring).
  double tunWritesPerCall = -1;
  double packetsIn = -1;       // ESP packets opened
  double packetsWritten = -1;  // packets written to our TUN device
};

// `perf stat` on one process for the span of a measurement: its system
// calls (the raw_syscalls tracepoint) and context switches, over the threads
// it has when counting begins. -1 where perf or the tracepoint is missing.
class PerfStat {
 public:
  PerfStat(pid_t pid, const std::string& folder) : file_(folder + "/perf-" + std::to_string(pid) + ".csv") {
    std::filesystem::remove(file_);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_ = spawnGroup({"perf", "stat", "-x", ",", "-e", "raw_syscalls:sys_enter,context-switches", "-p", std::to_string(pid),
                       "-o", file_},
                      &actions);
    posix_spawn_file_actions_destroy(&actions);
    if (pid_ > 0) std::this_thread::sleep_for(300ms);  // attached to every thread
  }
  ~PerfStat() { endChild(pid_); }

  // Stops counting; {system calls, context switches}.
  std::pair<double, double> finish() {
    if (pid_ <= 0) return {-1, -1};
    kill(pid_, SIGINT);  // perf writes its counts on SIGINT
    awaitChild(pid_, 5000ms);
    pid_ = -1;
    double syscalls = -1, switches = -1;
    std::ifstream in(file_);
    for (std::string line; std::getline(in, line);) {
      if (line.empty() || line[0] == '#') continue;
      const auto comma = line.find(',');
      if (comma == std::string::npos || comma == 0 || !std::isdigit(static_cast<unsigned char>(line[0]))) continue;
      const double value = std::atof(line.substr(0, comma).c_str());
      if (line.find("raw_syscalls:sys_enter") != std::string::npos) syscalls = value;
      if (line.find("context-switches") != std::string::npos) switches = value;
    }
    return {syscalls, switches};
  }

 private:
  std::string file_;
  pid_t pid_ = -1;
};

// Packets moved and user-space copies made so far, -1 where not known.
struct DataPathCount {
  double packets = -1;
  double copies = -1;
  kvr::platform::TunPacketFlow::Counts tun{};  // of our TUN device, where known
  bool tunKnown = false;
  double packetsIn = -1;  // ESP packets opened
};

DataPathCount ourDataPath() {
  kvr_data_path_counters_t counters;
  kvr_data_path_read(&counters);
  DataPathCount count;
  count.packets = static_cast<double>(counters.packets_out + counters.packets_in);
  count.copies = static_cast<double>(counters.copies_out + counters.copies_in);
  count.packetsIn = static_cast<double>(counters.packets_in);
  return count;
}

double readNumber(const std::string& text) { return text.empty() ? -1 : std::atof(text.c_str()); }

// The UDP receive-buffer errors counted in a namespace: datagrams that
// arrived faster than their socket's owner read them.
double receiveBufferDrops(const std::string& space) {
  const auto snmp = run("ip netns exec " + space + " cat /proc/net/snmp");
  // "Udp: InDatagrams NoPorts InErrors OutDatagrams RcvbufErrors ..." and the values' line below it.
  const auto names = snmp.find("Udp: ");
  if (names == std::string::npos) return -1;
  const auto values = snmp.find("Udp: ", names + 5);
  if (values == std::string::npos) return -1;
  auto fields = [](const std::string& line) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < line.size()) {
      const auto next = line.find(' ', at);
      out.push_back(line.substr(at, next == std::string::npos ? std::string::npos : next - at));
      if (next == std::string::npos) break;
      at = next + 1;
    }
    return out;
  };
  const auto header = fields(snmp.substr(names, snmp.find('\n', names) - names));
  const auto numbers = fields(snmp.substr(values, snmp.find('\n', values) - values));
  for (std::size_t i = 0; i < header.size() && i < numbers.size(); ++i)
    if (header[i] == "RcvbufErrors") return std::atof(numbers[i].c_str());
  return -1;
}

// ESP that arrived faster than the gateway's daemon read it.
double gatewayReceiveDrops(const TestGateway& gateway) { return receiveBufferDrops(gateway.gatewayNamespace()); }

// Packets the gateway's kernel-libipsec TUN dropped on its way out because
// its queue was full: plain packets of the download that the gateway's
// daemon had not read yet for encryption.
double gatewayTunDrops(const TestGateway& gateway) {
  return readNumber(run("ip netns exec " + gateway.gatewayNamespace() + " cat /sys/class/net/ipsec0/statistics/tx_dropped"));
}

// With KVR_BENCH_COUNTERS set, every transfer prints the counters that
// moved in both namespaces while it ran: the protocol statistics of
// /proc/net/snmp and /proc/net/netstat (UDP receive-buffer errors, TCP
// reordering and loss recovery), each device's drops from /proc/net/dev,
// and the machine's backlog drops and squeezes from /proc/net/softnet_stat
// (one per processor, not per namespace), to tell which stage loses packets.
using Counters = std::map<std::string, double>;

void addProtocolCounters(const std::string& text, const std::string& prefix, Counters& out) {
  std::istringstream lines(text);
  std::string names, values;
  while (std::getline(lines, names) && std::getline(lines, values)) {
    std::istringstream n(names), v(values);
    std::string name, value, section;
    n >> section;
    v >> value;  // the same section name
    while (n >> name && v >> value) out[prefix + section + name] = std::atof(value.c_str());
  }
}

void addDeviceDrops(const std::string& text, const std::string& prefix, Counters& out) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::istringstream name(line.substr(0, colon)), fields(line.substr(colon + 1));
    std::string device;
    name >> device;
    std::vector<double> numbers;
    for (double x; fields >> x;) numbers.push_back(x);
    if (numbers.size() < 16) continue;
    out[prefix + device + ".rx_packets"] = numbers[1];
    out[prefix + device + ".rx_errors"] = numbers[2];
    out[prefix + device + ".rx_dropped"] = numbers[3];
    out[prefix + device + ".tx_packets"] = numbers[9];
    out[prefix + device + ".tx_errors"] = numbers[10];
    out[prefix + device + ".tx_dropped"] = numbers[11];
  }
}

Counters countersNow(const TestGateway& gateway) {
  Counters out;
  for (const auto& [prefix, name] : {std::pair{std::string("client "), gateway.clientNamespace()},
                                     std::pair{std::string("gateway "), gateway.gatewayNamespace()}}) {
    const std::string in = "ip netns exec " + name + " cat ";
    addProtocolCounters(run(in + "/proc/net/snmp"), prefix, out);
    addProtocolCounters(run(in + "/proc/net/netstat"), prefix, out);
    addDeviceDrops(run(in + "/proc/net/dev"), prefix + "dev ", out);
  }
  std::ifstream softnet("/proc/net/softnet_stat");
  double dropped = 0, squeezed = 0;
  for (std::string line; std::getline(softnet, line);) {
    std::istringstream fields(line);
    std::string processed, drop, squeeze;
    if (fields >> processed >> drop >> squeeze) {
      dropped += static_cast<double>(std::stoull(drop, nullptr, 16));
      squeezed += static_cast<double>(std::stoull(squeeze, nullptr, 16));
    }
  }
  out["machine softnet.backlog_dropped"] = dropped;
  out["machine softnet.time_squeeze"] = squeezed;
  kvr_data_path_counters_t engine;
  kvr_data_path_read(&engine);
  out["client engine.packets_in"] = static_cast<double>(engine.packets_in);
  out["client engine.packets_out"] = static_cast<double>(engine.packets_out);
  out["client engine.dropped_in"] = static_cast<double>(engine.dropped_in);
  return out;
}

void printCounterChanges(const char* what, const Counters& before, const Counters& after) {
  std::printf("counters that moved during %s:\n", what);
  for (const auto& [name, value] : after) {
    const auto was = before.find(name);
    if (was == before.end() || value == was->second) continue;
    if (name.find("Octets") != std::string::npos || name.find("InNoECTPkts") != std::string::npos) continue;
    std::printf("  %-44s %12.0f\n", name.c_str(), value - was->second);
  }
}

// Packets the client's tunnel device (ours or charon-cmd's, whichever is
// up) dropped on their way in, -1 when neither is there.
double clientTunDrops(const TestGateway& gateway) {
  double total = -1;
  for (const char* device : {"kvrtun0", "ipsec0"}) {
    const double dropped = readNumber(run("ip netns exec " + gateway.clientNamespace() + " cat /sys/class/net/" + device +
                                          "/statistics/rx_dropped 2>/dev/null"));
    if (dropped >= 0) total = std::max(total, 0.0) + dropped;
  }
  return total;
}

// CPU seconds of each thread of the gateway's charon so far.
std::map<std::string, double> gatewayThreadCpu(const TestGateway& gateway) {
  std::map<std::string, double> threads;
  std::ifstream pidFile(gateway.directory() + "/run/charon.pid");
  std::string pid;
  if (!(pidFile >> pid)) return threads;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + pid + "/task", ignored)) {
    const std::string tid = entry.path().filename();
    threads[tid] = processCpuSeconds(std::atoi(tid.c_str()));
  }
  return threads;
}

double engineDrops() {
  kvr_data_path_counters_t counters;
  kvr_data_path_read(&counters);
  return static_cast<double>(counters.dropped_in);
}

// Runs iperf3 from the client namespace (down: the gateway side sends),
// bounded by `timeout` of coreutils; cpu() reads the client's CPU seconds.
template <typename Cpu>
Transfer iperf(const TestGateway& gateway, int seconds, bool down, Cpu cpu) {
  const double dropsBefore = gatewayReceiveDrops(gateway);
  const double tunDropsBefore = gatewayTunDrops(gateway);
  const double clientDropsBefore = receiveBufferDrops(gateway.clientNamespace());
  const double tunDropsInBefore = clientTunDrops(gateway);
  const double engineDropsBefore = engineDrops();
  const auto gatewayThreadsBefore = gatewayThreadCpu(gateway);
  const auto begin = Clock::now();
  const bool counting = std::getenv("KVR_BENCH_COUNTERS") != nullptr;
  const Counters countersBefore = counting ? countersNow(gateway) : Counters{};
  const double before = cpu();
  auto output = run("timeout -k 5 " + std::to_string(seconds + 20) + " ip netns exec " + gateway.clientNamespace() +
                    " iperf3 -J -c " + kTarget + " -t " + std::to_string(seconds) + (down ? " -R" : "") +
                    " --connect-timeout 5000 2>/dev/null");
  const double spent = cpu() - before;
  Transfer transfer;
  const double dropsAfter = gatewayReceiveDrops(gateway);
  if (counting)
    printCounterChanges(down ? "a download" : "an upload", countersBefore, countersNow(gateway));
  if (dropsBefore >= 0 && dropsAfter >= 0) transfer.gatewayDrops = dropsAfter - dropsBefore;
  const double tunDropsAfter = gatewayTunDrops(gateway);
  if (tunDropsBefore >= 0 && tunDropsAfter >= 0) transfer.gatewayTunDrops = tunDropsAfter - tunDropsBefore;
  const double clientDropsAfter = receiveBufferDrops(gateway.clientNamespace());
  if (clientDropsBefore >= 0 && clientDropsAfter >= 0) transfer.clientReceiveDrops = clientDropsAfter - clientDropsBefore;
  const double tunDropsInAfter = clientTunDrops(gateway);
  if (tunDropsInBefore >= 0 && tunDropsInAfter >= 0) transfer.clientTunDrops = tunDropsInAfter - tunDropsInBefore;
  transfer.engineDrops = engineDrops() - engineDropsBefore;
  const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
  for (const auto& [tid, seconds] : gatewayThreadCpu(gateway)) {
    const auto was = gatewayThreadsBefore.find(tid);
    if (was != gatewayThreadsBefore.end() && seconds >= 0 && was->second >= 0 && elapsed > 0)
      transfer.gatewayBusiestThread = std::max(transfer.gatewayBusiestThread, (seconds - was->second) / elapsed);
  }
  auto json = nlohmann::json::parse(output, nullptr, false);
  if (json.is_discarded() || !json.contains("end")) return transfer;
  const auto& end = json["end"];
  if (end.contains("sum_received")) transfer.mbits = end["sum_received"].value("bits_per_second", -1e6) / 1e6;
  if (end.contains("sum_sent")) transfer.retransmits = end["sum_sent"].value("retransmits", -1.0);
  const double gbits = transfer.mbits * seconds / 1000;
  if (gbits > 0 && before >= 0) transfer.cpuPerGbit = spent / gbits;
  return transfer;
}

// iperf() with the cost of the transfer counted on process pid: system
// calls and copies per packet (count() gives the packets and copies so far)
// and context switches per second.
template <typename Cpu, typename Count>
Transfer measuredTransfer(const TestGateway& gateway, int seconds, bool down, Cpu cpu, pid_t pid, Count count) {
  const DataPathCount before = count();
  PerfStat perf(pid, gateway.directory());
  const auto begin = Clock::now();
  auto userSeconds = [] {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec) + static_cast<double>(usage.ru_utime.tv_usec) / 1e6;
  };
  const double userBefore = userSeconds();
  Transfer transfer = iperf(gateway, seconds, down, cpu);
  if (pid == getpid() && transfer.mbits > 0)
    transfer.userPerGbit = (userSeconds() - userBefore) / (transfer.mbits * seconds / 1000.0);
  const auto [syscalls, switches] = perf.finish();
  const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
  const DataPathCount after = count();
  if (before.packets >= 0 && after.packets >= 0) transfer.packets = after.packets - before.packets;
  if (transfer.packets > 0 && syscalls >= 0) transfer.syscallsPerPacket = syscalls / transfer.packets;
  if (transfer.packets > 0 && before.copies >= 0 && after.copies >= 0)
    transfer.copiesPerPacket = (after.copies - before.copies) / transfer.packets;
  if (switches >= 0 && elapsed > 0) transfer.wakeupsPerSecond = switches / elapsed;
  if (before.tunKnown && after.tunKnown && after.tun.writes > before.tun.writes) {
    const double writes = static_cast<double>(after.tun.writes - before.tun.writes);
    transfer.packetsPerTunWrite = static_cast<double>(after.tun.packetsWritten - before.tun.packetsWritten) / writes;
    transfer.superSegmentShare = static_cast<double>(after.tun.superSegmentsWritten - before.tun.superSegmentsWritten) / writes;
    transfer.packetsWritten = static_cast<double>(after.tun.packetsWritten - before.tun.packetsWritten);
    const double calls = writes - static_cast<double>(after.tun.ringWrites - before.tun.ringWrites) +
                         static_cast<double>(after.tun.ringCalls - before.tun.ringCalls);
    if (calls > 0) transfer.tunWritesPerCall = writes / calls;
    if (before.packetsIn >= 0 && after.packetsIn >= 0) transfer.packetsIn = after.packetsIn - before.packetsIn;
  }
  return transfer;
}

double ratio(double ours, double theirs) { return theirs > 0 && ours >= 0 ? ours / theirs : -1; }

// A figure, or "n/a" where it was not measured.
std::string figure(double value, int decimals = 2) {
  if (value < 0) return "n/a";
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

void reportCost(const char* direction, const Transfer& ours, const Transfer& theirs) {
  std::printf("  %-4s  ours %s s/Gbit in user space, %s syscalls/packet, %s copies/packet, %s wake-ups/s (%s ESP packets) |"
              " charon-cmd %s syscalls/packet, %s wake-ups/s (%s packets on its TUN)\n",
              direction, figure(ours.userPerGbit).c_str(), figure(ours.syscallsPerPacket).c_str(), figure(ours.copiesPerPacket).c_str(),
              figure(ours.wakeupsPerSecond, 0).c_str(), figure(ours.packets, 0).c_str(), figure(theirs.syscallsPerPacket).c_str(),
              figure(theirs.wakeupsPerSecond, 0).c_str(), figure(theirs.packets, 0).c_str());
  if (ours.packetsPerTunWrite >= 0)
    std::printf("        ours TUN writes: %s packets per write, %s%% of writes super-segments, %s writes per system call;\n"
                "        %s of %s packets from the tunnel written\n",
                figure(ours.packetsPerTunWrite).c_str(), figure(100 * ours.superSegmentShare, 0).c_str(),
                figure(ours.tunWritesPerCall).c_str(), figure(ours.packetsWritten, 0).c_str(), figure(ours.packetsIn, 0).c_str());
}

void reportLosses(const Transfer& ours, const Transfer& theirs) {
  std::printf("  down  ours %s retr: %s at the gateway's TUN, %s at the client's UDP, %s in the engine, %s at its TUN;"
              " the gateway's busiest thread %s cores |\n"
              "        charon-cmd %s retr: %s at the gateway's TUN, %s at the client's UDP, %s at its TUN;"
              " the gateway's busiest thread %s cores\n",
              figure(ours.retransmits, 0).c_str(), figure(ours.gatewayTunDrops, 0).c_str(),
              figure(ours.clientReceiveDrops, 0).c_str(), figure(ours.engineDrops, 0).c_str(),
              figure(ours.clientTunDrops, 0).c_str(), figure(ours.gatewayBusiestThread).c_str(),
              figure(theirs.retransmits, 0).c_str(), figure(theirs.gatewayTunDrops, 0).c_str(),
              figure(theirs.clientReceiveDrops, 0).c_str(), figure(theirs.clientTunDrops, 0).c_str(),
              figure(theirs.gatewayBusiestThread).c_str());
}

// Resident anonymous memory of a process in KiB (the heap, stacks and
// other private memory; not the pages of its program and libraries, which
// the first use of their code brings in once), -1 when unknown.
double residentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("RssAnon:", 0) == 0) return std::atof(line.c_str() + 8);
  return -1;
}

// The program named by the environment variable, else the build's.
std::string program(const char* variable, const char* built) {
  const char* other = std::getenv(variable);
  return other && *other ? other : built;
}

// KelvoraNetwork itself in the client namespace, its socket and state in a
// folder of the gateway's, trusting the system's store and the test CA.
struct ServiceRun {
  pid_t pid = -1;
  std::string socket;

  bool start(const TestGateway& gateway, const std::string& trustBundle) {
    const std::string folder = gateway.directory() + "/service";
    std::filesystem::create_directories(folder);
    socket = folder + "/run/network.sock";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // `ip netns exec` and env each exec the next: pid is the service's.
    pid = spawnGroup({"ip", "netns", "exec", gateway.clientNamespace(), "env", "SSL_CERT_FILE=" + trustBundle,
                      program("KVR_BENCH_SERVICE_PROGRAM", KVR_SERVICE_PROGRAM), "--socket", socket, "--state", folder + "/state", "--vici",
                      "unix://" + folder + "/no-charon.vici"},
                     &actions);
    posix_spawn_file_actions_destroy(&actions);
    if (pid < 0) return false;
    for (int attempt = 0; attempt < 500; ++attempt) {
      kvr::service::ServiceClient client(socket);
      if (client.connected() && client.call({{"op", "hello"}})) {
        if (const char* trace = std::getenv("KVR_BENCH_SERVICE_TRACE")) {
          tracer = spawnGroup({"strace", "-f", "-tt", "-T", "-o", trace, "-p", std::to_string(pid)}, nullptr);
          std::this_thread::sleep_for(1s);
        }
        return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  ~ServiceRun() {
    endChild(tracer);
    endChild(pid);
  }
  pid_t tracer = -1;
};

// kelvora-network-driver starting the service's packet tunnel, as a user does.
struct DriverRun {
  pid_t pid = -1;
  int input = -1, output = -1;

  // Milliseconds from the driver's start to its "connecting" line (the
  // driver's own start, its requests, the session made), or -1.
  double connecting = -1;

  // Milliseconds from the driver's start to its "connected" line, or -1.
  double start(const std::string& socket, const TestGateway& gateway) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const auto& user = gateway.options().users.front();
    const auto begin = Clock::now();
    std::vector<std::string> argv{program("KVR_BENCH_DRIVER_PROGRAM", KVR_DRIVER_PROGRAM), "--socket", socket, "--server",
                                  gateway.serverName(), "--user", user.name};
    if (const char* trace = std::getenv("KVR_BENCH_DRIVER_TRACE"))
      argv.insert(argv.begin(), {"strace", "-ff", "-tt", "-T", "-o", trace});
    pid = spawnGroup(std::move(argv), &actions);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    input = in[1];
    output = out[0];
    if (pid < 0) return -1;
    const std::string line = user.password + "\n";  // the driver reads it from its standard input
    (void)!write(input, line.data(), line.size());
    std::string text;
    char buffer[1024];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(begin + 30s - Clock::now()).count();
      if (left <= 0) break;
      pollfd p{output, POLLIN, 0};
      const int ready = poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) continue;
      const ssize_t n = read(output, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
      if (connecting < 0 && ("\n" + text).find("\nconnecting\n") != std::string::npos) connecting = milliseconds(Clock::now() - begin);
      if (("\n" + text).find("\nconnected\n") != std::string::npos) return milliseconds(Clock::now() - begin);
    }
    std::fprintf(stderr, "the driver did not connect:\n%s\n", text.c_str());
    return -1;
  }

  // Asks for the stop and waits (bounded) until the driver has ended.
  void stop() {
    if (input >= 0) {
      (void)!write(input, "stop\n", 5);
      close(input);
      input = -1;
    }
    if (pid > 0) awaitChild(pid, 30000ms);
    pid = -1;
    if (output >= 0) close(output);
    output = -1;
  }
  ~DriverRun() { stop(); }
};

// Through the service: the start times, and its resident memory with no
// tunnel before any start, after the first connect/stop cycles (what stays
// from then on is the libraries' one-time state, not a tunnel's), and in two
// more cycles with traffic: connected and idle, idle after traffic, after
// the stop. A second cycle that ends higher than the first keeps something
// per tunnel. With KVR_BENCH_SERVICE_SMAPS=FOLDER the service's
// /proc/PID/smaps is copied there at each of these points.
struct ServiceCycle {
  double connectedIdle = -1, afterTraffic = -1, afterStop = -1;
};
struct ServiceFigures {
  std::vector<double> connect, connecting;
  double before = -1, afterFirstStops = -1;
  ServiceCycle cycles[2];
};

double residentAt(pid_t pid, const std::string& point) {
  if (const char* folder = std::getenv("KVR_BENCH_SERVICE_SMAPS")) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
    std::ofstream out(std::string(folder) + "/" + point + ".smaps");
    out << in.rdbuf();
  }
  return residentKiB(pid);
}

ServiceFigures throughService(const TestGateway& gateway, const std::string& trustBundle, int rounds) {
  ServiceFigures figures;
  ServiceRun service;
  if (!service.start(gateway, trustBundle)) {
    std::fprintf(stderr, "the network service did not answer\n");
    return figures;
  }
  figures.before = residentAt(service.pid, "before");
  for (int i = 0; i < rounds; ++i) {
    DriverRun driver;
    figures.connect.push_back(driver.start(service.socket, gateway));
    figures.connecting.push_back(driver.connecting);
    driver.stop();
  }
  std::this_thread::sleep_for(1s);
  figures.afterFirstStops = residentAt(service.pid, "after-first-stops");
  for (int i = 0; i < 2; ++i) {
    ServiceCycle& cycle = figures.cycles[i];
    const std::string name = "cycle" + std::to_string(i + 1);
    {
      DriverRun driver;
      if (driver.start(service.socket, gateway) >= 0) {
        std::this_thread::sleep_for(1s);
        cycle.connectedIdle = residentAt(service.pid, name + "-connected-idle");
        iperf(gateway, 2, false, [] { return 0.0; });
        iperf(gateway, 2, true, [] { return 0.0; });
        // Past the data path's idle times with a margin: the receive
        // buffers go 1-2 s after the last datagram, the sending thread
        // half a second after that.
        std::this_thread::sleep_for(3s);
        cycle.afterTraffic = residentAt(service.pid, name + "-after-traffic");
      }
      driver.stop();
    }
    std::this_thread::sleep_for(1s);
    cycle.afterStop = residentAt(service.pid, name + "-after-stop");
  }
  return figures;
}

// One goal's line: what it asks, the figure, met or not.
void goal(const char* what, const std::string& value, bool met) {
  std::printf("  %-68s %-34s %s\n", what, value.c_str(), met ? "met" : "NOT MET");
}

void report(const char* direction, const Transfer& ours, const Transfer& theirs) {
  std::printf("  %-4s  ours %8.1f Mbit/s %8.0f retr %6.2f CPU s/Gbit %6.0f gw drops | charon-cmd %8.1f Mbit/s %8.0f retr"
              " %6.2f CPU s/Gbit %6.0f gw drops | ratios %.2f %.2f %.2f\n",
              direction, ours.mbits, ours.retransmits, ours.cpuPerGbit, ours.gatewayDrops, theirs.mbits, theirs.retransmits,
              theirs.cpuPerGbit, theirs.gatewayDrops, ratio(ours.mbits, theirs.mbits), ratio(ours.retransmits, theirs.retransmits),
              ratio(ours.cpuPerGbit, theirs.cpuPerGbit));
}

// Ends every child and takes the gateway down on a termination signal, then
// leaves; the normal path cleans up through the destructors. The signal
// thread runs the gateway's own `down` on its folder and removes the folder,
// leaving the gateway object to the main thread until the process ends.
std::mutex gatewayLock;
std::string gatewayFolder;

// A termination signal, on whichever thread it lands, only writes its number
// here; the cleaning thread reads it.
int signalPipe[2] = {-1, -1};

void noteSignal(int signal) {
  terminating.store(signal);
  const unsigned char number = static_cast<unsigned char>(signal);
  (void)!write(signalPipe[1], &number, 1);
}

void handleTermination() {
  unsigned char number = 0;
  while (read(signalPipe[0], &number, 1) < 0 && errno == EINTR) {
  }
  const int signal = number;
  std::vector<pid_t> pids;
  {
    std::lock_guard lock(childLock);
    pids = children;
  }
  for (pid_t pid : pids) endChild(pid, 1000ms);
  std::string folder;
  {
    std::lock_guard lock(gatewayLock);
    folder = gatewayFolder;
  }
  if (!folder.empty()) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> argv{"bash", std::string(KVR_GATEWAY_SOURCE_DIR) + "/gateway.sh", "down", folder};
    std::vector<char*> args;
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    pid_t down = -1;
    if (posix_spawnp(&down, "bash", &actions, nullptr, args.data(), environ) != 0) down = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (down > 0) awaitChild(down, 30000ms);
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  std::_Exit(128 + signal);
}

// Everything that needs cleaning up lives in here; main() only guards it.
int benchmark(int rounds, int seconds) {
  TestGateway gateway;
  {
    std::lock_guard lock(gatewayLock);
    gatewayFolder = gateway.directory();
  }
  struct Forget {
    ~Forget() {
      std::lock_guard lock(gatewayLock);
      gatewayFolder.clear();
    }
  } forget;
  // The system's trust store with the test CA added, as a user has it.
  const std::string bundle = gateway.directory() + "/system-and-test-ca.pem";
  {
    std::ofstream out(bundle);
    for (const std::string& path : {std::string("/etc/ssl/certs/ca-certificates.crt"), gateway.caFile()}) {
      std::ifstream in(path);
      out << in.rdbuf() << "\n";
    }
    kvr::trust::setAnchorFile(bundle);
  }
  // KVR_BENCH_GATEWAY_TUN_QUEUE=N: the gateway's TUN queue holds N packets
  // (500 by default) for the whole run, both clients' transfers alike.
  if (const char* queue = std::getenv("KVR_BENCH_GATEWAY_TUN_QUEUE")) {
    run("ip -n " + gateway.gatewayNamespace() + " link set ipsec0 txqueuelen " + std::to_string(std::atoi(queue)));
    std::printf("the gateway's TUN queue: %s packets\n",
                figure(readNumber(run("ip netns exec " + gateway.gatewayNamespace() +
                                      " cat /sys/class/net/ipsec0/tx_queue_len")), 0).c_str());
  }
  // The iperf3 server, in the gateway namespace, for the run.
  pid_t server = -1;
  {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    server = spawnGroup({"ip", "netns", "exec", gateway.gatewayNamespace(), "iperf3", "-s", "-B", kTarget}, &actions);
    posix_spawn_file_actions_destroy(&actions);
  }
  struct EndServer {
    pid_t pid;
    ~EndServer() { endChild(pid); }
  } endServer{server};
  // Our sessions' threads and sockets live in the client namespace.
  int client = open(("/var/run/netns/" + gateway.clientNamespace()).c_str(), O_RDONLY | O_CLOEXEC);
  if (client < 0 || setns(client, CLONE_NEWNET) != 0) {
    if (client >= 0) close(client);
    return 1;
  }
  close(client);

  std::vector<double> ours, theirs, toEngine, negotiation, settingsAndProbe;
  for (int i = 0; i < rounds; ++i) {
    Session session;
    ours.push_back(session.start(gateway));
    if (session.engine) {
      toEngine.push_back(milliseconds(session.engine->started - session.begin));
      negotiation.push_back(milliseconds(session.engine->configuredAt - session.engine->started));
      settingsAndProbe.push_back(milliseconds(session.completed - session.engine->configuredAt));
    }
    session.stop();
    CharonCmd cmd;
    theirs.push_back(cmd.start(gateway));
    cmd.stop(gateway);
  }
  std::printf("start -> start completion (ours, DNS probe answered) vs charon-cmd start -> CHILD_SA established, %d rounds\n",
              rounds);
  std::printf("  ours        median %.1f ms (start -> engine started %.1f, negotiation %.1f, settings + probe %.1f)\n",
              median(ours), median(toEngine), median(negotiation), median(settingsAndProbe));
  std::printf("  charon-cmd  median %.1f ms\n", median(theirs));
  std::printf("  ratio ours/charon-cmd: %.2f\n", median(ours) / median(theirs));

  // The service resolves the gateway's name through the namespace's hosts file.
  const std::filesystem::path clientEtc = gateway.writeClientEtc();
  struct RemoveEtc {
    std::filesystem::path folder;
    ~RemoveEtc() {
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
    }
  } removeEtc{clientEtc};
  const ServiceFigures service = throughService(gateway, bundle, rounds);
  const double serviceConnect = median(service.connect);
  const bool serviceConnected =
      !service.connect.empty() && std::none_of(service.connect.begin(), service.connect.end(), [](double ms) { return ms < 0; });
  std::printf("start -> connected through the network service (kelvora-network-driver start -> \"connected\"), %d rounds\n",
              rounds);
  std::printf("  service     median %.1f ms (driver start -> \"connecting\" %.1f); ratio service/charon-cmd: %.2f\n",
              serviceConnect, median(service.connecting), serviceConnected ? serviceConnect / median(theirs) : -1.0);
  std::printf("the service's resident anonymous memory (RssAnon): %s KiB before any start, %s KiB after %d connect/stop\n"
              "  cycles (one-time state of the libraries: +%s KiB); then per cycle: connected idle, idle 3 s after 2 s of\n"
              "  traffic each way, after the stop\n",
              figure(service.before, 0).c_str(), figure(service.afterFirstStops, 0).c_str(), rounds,
              figure(service.afterFirstStops - service.before, 0).c_str());
  for (int i = 0; i < 2; ++i)
    std::printf("  cycle %d: %s, %s, %s KiB\n", i + 1, figure(service.cycles[i].connectedIdle, 0).c_str(),
                figure(service.cycles[i].afterTraffic, 0).c_str(), figure(service.cycles[i].afterStop, 0).c_str());

  const std::string only = std::getenv("KVR_BENCH_ONLY") ? std::getenv("KVR_BENCH_ONLY") : "";
  const bool up = only != "down" && only != "service", down = only != "up" && only != "service", theirsToo = only != "ours";
  const bool sameMtu = std::getenv("KVR_BENCH_CHARON_MTU_1400") == nullptr;
  Transfer oursUp, oursDown, theirsUp, theirsDown;
  {
    Session session;
    if ((up || down) && session.start(gateway) >= 0) {
      // A short warm-up first: every thread of the data path exists when
      // perf attaches to the process's threads.
      iperf(gateway, 1, false, selfCpuSeconds);
      iperf(gateway, 1, true, selfCpuSeconds);
      auto count = [&session] {
        auto counted = ourDataPath();
        counted.tun = static_cast<kvr::platform::TunPacketFlow&>(session.system->packetFlow()).counts();
        counted.tunKnown = true;
        return counted;
      };
      if (up) oursUp = measuredTransfer(gateway, seconds, false, selfCpuSeconds, getpid(), count);
      if (down) oursDown = measuredTransfer(gateway, seconds, true, selfCpuSeconds, getpid(), count);
    }
    session.stop();
  }
  if (theirsToo && (up || down)) {
    CharonCmd cmd;
    if (cmd.start(gateway) >= 0) {
      // Its TUN at our tunnel's MTU: the same packets for the same bytes.
      if (sameMtu) run("ip -n " + gateway.clientNamespace() + " link set ipsec0 mtu " + std::to_string(kTunnelMtu));
      const pid_t pid = cmd.pid;
      auto cpu = [pid] { return processCpuSeconds(pid); };
      // Its packets: what its TUN (no offloads) carried either way.
      auto count = [&gateway] {
        const std::string read = "ip netns exec " + gateway.clientNamespace() + " cat /sys/class/net/ipsec0/statistics/";
        const double tx = readNumber(run(read + "tx_packets")), rx = readNumber(run(read + "rx_packets"));
        return DataPathCount{tx >= 0 && rx >= 0 ? tx + rx : -1, -1};
      };
      if (up) theirsUp = measuredTransfer(gateway, seconds, false, cpu, pid, count);
      if (down) theirsDown = measuredTransfer(gateway, seconds, true, cpu, pid, count);
    }
    cmd.stop(gateway);
  }
  std::printf("TCP through the tunnel (iperf3, %d s each; up = client -> gateway namespace, down = back;\n"
              "retransmissions by the sender; the client's CPU per Gbit; datagrams dropped at the gateway's full UDP\n"
              "receive buffers; ratios ours/charon-cmd of the first three in that order)\n",
              seconds);
  report("up", oursUp, theirsUp);
  report("down", oursDown, theirsDown);
  std::printf("where the client's CPU goes (system calls and context switches of the process, by perf stat; user-space\n"
              "copies of packet bytes in the engine, libipsec and the provider, by the engine's counters)\n");
  reportCost("up", oursUp, theirsUp);
  reportCost("down", oursDown, theirsDown);
  std::printf("where the download's packets were lost (the sender retransmits what was lost): queued for the gateway's\n"
              "daemon at its full TUN, or for the client at its full UDP receive buffers\n");
  reportLosses(oursDown, theirsDown);

  std::printf("goals\n");
  auto cpuGoal = [&](const char* what, const Transfer& o, const Transfer& t, bool measured) {
    if (!measured) return;
    const std::string value = figure(o.cpuPerGbit) + " s/Gbit at " + figure(o.mbits, 0) + " Mbit/s (charon-cmd " +
                              figure(t.mbits, 0) + ")";
    goal(what, value, o.cpuPerGbit >= 0 && o.cpuPerGbit <= 0.5 && o.mbits > 0 && (t.mbits < 0 || o.mbits >= t.mbits));
  };
  cpuGoal("client CPU up <= 0.5 s/Gbit, throughput >= charon-cmd's", oursUp, theirsUp, up);
  cpuGoal("client CPU down <= 0.5 s/Gbit, throughput >= charon-cmd's", oursDown, theirsDown, down);
  const double serviceRatio = serviceConnected ? serviceConnect / median(theirs) : -1;
  goal("start -> connected through the service <= 0.60x charon-cmd",
       figure(serviceRatio) + "x (" + figure(serviceConnect, 1) + " vs " + figure(median(theirs), 1) + " ms)",
       serviceRatio >= 0 && serviceRatio <= 0.6);
  // Per tunnel: what traffic leaves with an idle tunnel (the larger of the
  // two cycles), and what a stopped tunnel leaves beyond the state the first
  // cycles brought in once.
  double idleAdded = -1e9, leftAdded = -1e9;
  bool idleMeasured = true, leftMeasured = service.afterFirstStops >= 0;
  for (const ServiceCycle& cycle : service.cycles) {
    idleMeasured = idleMeasured && cycle.afterTraffic >= 0 && cycle.connectedIdle >= 0;
    leftMeasured = leftMeasured && cycle.afterStop >= 0;
    idleAdded = std::max(idleAdded, cycle.afterTraffic - cycle.connectedIdle);
    leftAdded = std::max(leftAdded, cycle.afterStop - service.afterFirstStops);
  }
  goal("resident memory an idle connected tunnel keeps from traffic <= 64 KiB",
       idleMeasured ? "+" + figure(idleAdded, 0) + " KiB" : "unmeasured", idleMeasured && idleAdded <= 64);
  goal("resident memory added with no tunnel connected (after each stop) = 0",
       leftMeasured ? "+" + figure(leftAdded, 0) + " KiB" : "unmeasured", leftMeasured && leftAdded <= 0);
  if (down)
    goal("download retransmissions <= 0 (none today)",
         figure(oursDown.retransmits, 0) + " (" + figure(oursDown.gatewayTunDrops, 0) + " lost at the gateway's TUN)",
         oursDown.retransmits >= 0 && oursDown.retransmits <= 0);
  kvr::trust::setAnchorFile(std::nullopt);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 5;
  if (auto reason = TestGateway::unavailableReason()) {
    std::fprintf(stderr, "tunnel_bench: real gateway unavailable: %s\n", reason->c_str());
    return 1;
  }
  // Termination signals wake one thread that cleans up and ends the process.
  if (pipe2(signalPipe, O_CLOEXEC) != 0) return 1;
  std::thread(handleTermination).detach();
  struct sigaction action{};
  action.sa_handler = noteSignal;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
  int status = 1;
  try {
    status = benchmark(rounds, seconds);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "tunnel_bench: %s\n", error.what());
  }
  // Interrupted: the cleaning thread finishes and ends the process itself.
  while (terminating.load() != 0) std::this_thread::sleep_for(100ms);
  return status;
}
