// Tunnel benchmark, run on demand against the real test gateway (root):
//   - time from a session's start to its start completion (the DNS probe
//     answered), next to Debian's charon-cmd reaching CHILD_SA established
//     against the same gateway;
//   - TCP throughput (iperf3, client namespace -> a host address in the
//     gateway namespace) through our TUN, next to the same transfer through
//     charon-cmd's own kernel-libipsec tunnel.
//
//   tunnel_bench [rounds] [seconds]
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <kelvora/build_settings.h>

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

double milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

std::string run(const std::string& command) { return kvr::testing::shellOutput(command); }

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
    const std::string conf = gateway.directory() + "/bench-charon-cmd.conf";
    std::ofstream(conf) << "charon-cmd {\n"
                           "  load = random nonce openssl aes sha1 sha2 hmac kdf gmp pem pkcs1 pkcs8 x509 revocation "
                           "constraints pubkey kernel-libipsec kernel-netlink socket-default eap-identity eap-mschapv2\n"
                           "  filelog { stdout { default = 1  flush_line = yes } }\n"
                           "}\n";
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    const auto& user = gateway.options().users.front();
    std::vector<std::string> argv{"ip", "netns", "exec", gateway.clientNamespace(), "env", "STRONGSWAN_CONF=" + conf,
                                  "stdbuf", "-oL", "charon-cmd", "--host", TestGateway::kGatewayAddress, "--identity",
                                  user.name, "--remote-identity", gateway.serverName(), "--cert", gateway.caFile(),
                                  "--profile", "ikev2-eap"};
    std::vector<char*> args;
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    const auto begin = Clock::now();
    int rc = posix_spawnp(&pid, "ip", &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close(in[0]);
    close(out[1]);
    output = out[0];
    if (rc != 0) return -1;
    const std::string line = user.password + "\n";  // its EAP prompt reads standard input
    (void)!write(in[1], line.data(), line.size());
    close(in[1]);
    std::string text;
    char buffer[4096];
    pollfd p{output, POLLIN, 0};
    while (Clock::now() - begin < 30s && poll(&p, 1, 1000) >= 0) {
      ssize_t n = read(output, buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
      if (text.find("CHILD_SA") != std::string::npos && text.find("established with SPIs") != std::string::npos)
        return milliseconds(Clock::now() - begin);
    }
    std::fprintf(stderr, "charon-cmd did not connect:\n%s\n", text.c_str());
    return -1;
  }

  void stop() {
    if (pid > 0) {
      kill(-pid, SIGTERM);  // our own child leads its own session
      waitpid(pid, nullptr, 0);
      pid = -1;
    }
    if (output >= 0) close(output);
    output = -1;
    std::this_thread::sleep_for(500ms);
  }
};

// Mbit/s of an iperf3 TCP transfer from the client namespace to the target.
double iperf(const TestGateway& gateway, int seconds) {
  auto result = run("ip netns exec " + gateway.clientNamespace() + " iperf3 -c " + kTarget + " -t " + std::to_string(seconds) +
                    " --connect-timeout 5000 -f m 2>&1 | grep receiver");
  double mbits = -1;
  auto at = result.find("MBytes");
  if (at != std::string::npos) std::sscanf(result.c_str() + at + 6, "%lf", &mbits);
  return mbits;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 5;
  if (auto reason = TestGateway::unavailableReason()) {
    std::fprintf(stderr, "tunnel_bench: real gateway unavailable: %s\n", reason->c_str());
    return 1;
  }
  TestGateway gateway;
  kvr::trust::setAnchorFile(gateway.caFile());
  // The iperf3 server, in the gateway namespace, for the run.
  pid_t server = -1;
  {
    std::vector<std::string> args{"ip", "netns", "exec", gateway.gatewayNamespace(), "iperf3", "-s", "-B", kTarget};
    std::vector<char*> argvServer;
    for (auto& arg : args) argvServer.push_back(arg.data());
    argvServer.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawnp(&server, "ip", &actions, nullptr, argvServer.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
  }
  // Our sessions' threads and sockets live in the client namespace.
  int client = open(("/var/run/netns/" + gateway.clientNamespace()).c_str(), O_RDONLY | O_CLOEXEC);
  if (client < 0 || setns(client, CLONE_NEWNET) != 0) return 1;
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
    cmd.stop();
  }
  std::printf("start -> start completion (ours, DNS probe answered) vs charon-cmd start -> CHILD_SA established, %d rounds\n",
              rounds);
  std::printf("  ours        median %.1f ms (start -> engine started %.1f, negotiation %.1f, settings + probe %.1f)\n",
              median(ours), median(toEngine), median(negotiation), median(settingsAndProbe));
  std::printf("  charon-cmd  median %.1f ms\n", median(theirs));
  std::printf("  ratio ours/charon-cmd: %.2f\n", median(ours) / median(theirs));

  Session session;
  double oursMbit = session.start(gateway) >= 0 ? iperf(gateway, seconds) : -1;
  session.stop();
  CharonCmd cmd;
  double theirsMbit = cmd.start(gateway) >= 0 ? iperf(gateway, seconds) : -1;
  cmd.stop();
  std::printf("TCP throughput client -> gateway namespace (iperf3, %d s)\n", seconds);
  std::printf("  through our TUN               %.1f Mbit/s\n", oursMbit);
  std::printf("  through charon-cmd's tunnel   %.1f Mbit/s\n", theirsMbit);
  if (theirsMbit > 0) std::printf("  ratio ours/charon-cmd: %.2f\n", oursMbit / theirsMbit);
  if (server > 0) {
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
  }
  kvr::trust::setAnchorFile(std::nullopt);
  return 0;
}
