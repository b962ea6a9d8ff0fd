// The packet tunnel end to end: the provider with the real engine, the Linux
// tunnel system and the Linux path monitor in the client namespace of a real
// test gateway. Traffic stays inside the test's own namespaces.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <utility>

#include <kelvora/build_settings.h>

#include "extension/service/service.h"
#include "extension/service/tunnel_session.h"
#include "extension/tunnel/packet_tunnel_provider.h"
#include "platform/ne/linux_tunnel.h"
#include "platform/trust/trust.h"
#include "tests/support/gateway/test_gateway.h"
#include "tests/support/shell/shell.h"

extern char** environ;

using namespace std::chrono_literals;
using namespace kvr;
using kvr::testing::GatewayOptions;
using kvr::testing::TestGateway;
using TunnelError = PacketTunnelProvider::TunnelError;

namespace {

std::string run(const std::string& command) { return kvr::testing::shellOutput(command); }

// Answers the gateway's name with its address; interfaces as the system has them.
class GatewayResolver final : public platform::Resolver {
 public:
  GatewayResolver(std::string name, std::string address) : name_(std::move(name)), address_(std::move(address)) {}
  std::optional<std::string> resolveIPv4(const std::string& host) override {
    return host == name_ ? std::optional(address_) : std::nullopt;
  }
  std::optional<std::string> interfaceIPv4(const std::string& name) override { return system_.interfaceIPv4(name); }

 private:
  std::string name_, address_;
  platform::SystemResolver system_;
};

// What the system saw of the session.
struct SessionLog {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::error_code> cancellations;
  std::vector<bool> reasserting;

  template <typename Predicate>
  bool waitFor(Predicate predicate, std::chrono::seconds limit) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return predicate(*this); });
  }
};

class TunnelGatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = TestGateway::unavailableReason()) GTEST_SKIP() << "real gateway unavailable: " << *reason;
  }

  void TearDown() override {
    if (provider) {
      auto stopped = std::make_shared<std::promise<void>>();
      auto done = stopped->get_future();
      provider->stopTunnel(0, [stopped] { stopped->set_value(); });
      if (manual)
        pump([&] { return done.wait_for(0s) == std::future_status::ready; }, 60s);
      else
        done.wait_for(60s);
      provider.reset();
      if (manual) manual->drain();
    }
    system.reset();
    if (capture > 0) {
      kill(capture, SIGTERM);
      waitpid(capture, nullptr, 0);
    }
    if (captureMessages >= 0) close(captureMessages);
    if (!pcap.empty()) std::filesystem::remove(pcap);
    if (home >= 0) {
      setns(home, CLONE_NEWNET);
      close(home);
    }
    trust::setAnchorFile(std::nullopt);
    gateway.reset();
  }

  // Starts the gateway and moves this thread into its client namespace, so
  // that every thread and socket the provider creates lives there.
  void makeGateway(GatewayOptions options = {}) {
    gateway = std::make_unique<TestGateway>(std::move(options));
    trust::setAnchorFile(gateway->caFile());
    home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int client = open(("/var/run/netns/" + gateway->clientNamespace()).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(client, 0);
    ASSERT_EQ(setns(client, CLONE_NEWNET), 0);
    close(client);
  }

  std::string inClient(const std::string& command) { return run("ip netns exec " + gateway->clientNamespace() + " " + command); }

  // Captures what leaves the client's veth, from before the start.
  void startCapture() {
    pcap = std::filesystem::temp_directory_path() / ("kvr-tunnel-" + std::to_string(getpid()) + ".pcap");
    std::vector<std::string> args{"ip", "netns", "exec", gateway->clientNamespace(), "tcpdump", "-i", "veth0", "-n", "-U", "--immediate-mode", "-w", pcap.string()};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // tcpdump reports "listening on" once its capture is open; in immediate
    // mode it writes each packet as it comes (else packets still in the
    // kernel's buffer at the end are lost, and the capture reads empty).
    int messages[2];
    ASSERT_EQ(pipe2(messages, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, messages[1], 2);
    int spawned = posix_spawnp(&capture, "ip", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(messages[1]);
    captureMessages = messages[0];
    ASSERT_EQ(spawned, 0);
    std::string said;
    char chunk[256];
    while (said.find("listening on") == std::string::npos) {
      ssize_t got = read(captureMessages, chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      ASSERT_GT(got, 0) << "tcpdump ended before it listened: " << said;
      said.append(chunk, static_cast<std::size_t>(got));
    }
  }

  void stopCapture() {
    kill(capture, SIGTERM);
    waitpid(capture, nullptr, 0);
    capture = -1;
    close(std::exchange(captureMessages, -1));
  }

  // The captured packets that match filter, one line each.
  std::string captured(const std::string& filter) {
    return run("tcpdump -n -r " + pcap.string() + " '" + filter + "' 2>/dev/null");
  }

  // Runs the manual work queue on this thread until done() holds or the
  // limit has passed in real time. While the queue is idle its virtual
  // clock moves on in steps of 10 ms, by `clock` at most in all, so that
  // the provider's timers fire only up to that point.
  template <typename Done>
  bool pump(Done done, std::chrono::seconds limit, platform::Duration clock = {}) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (manual->drain() > 0) continue;
      if (clock >= 10ms) {
        manual->advance(10ms);
        clock -= 10ms;
      }
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  // Starts the provider; the start's answer.
  std::optional<std::error_code> start(bool china, std::optional<std::filesystem::path> resources = std::nullopt) {
    auto protocol = std::make_shared<platform::TunnelProviderProtocol>();
    protocol->serverAddress = gateway->serverName();
    protocol->username = gateway->options().users.front().name;
    protocol->providerConfiguration = nlohmann::json{{"schema", 1}, {"chinaBypass", china}};
    platform::LinuxTunnelOptions options;
    options.interfaceName = "kvrtun0";
    system = std::make_shared<platform::LinuxTunnelSystem>(
        protocol, options,
        [this](std::error_code error) {
          std::lock_guard lock(log.mutex);
          log.cancellations.push_back(error);
          log.changed.notify_all();
        },
        [this](bool on) {
          std::lock_guard lock(log.mutex);
          log.reasserting.push_back(on);
          log.changed.notify_all();
        });
    PacketTunnelProvider::Environment environment;
    environment.resolver = std::make_shared<GatewayResolver>(gateway->serverName(), TestGateway::kGatewayAddress);
    environment.bundle = platform::Bundle(resources.value_or(std::filesystem::path(KVR_SOURCE_DIR) / "resources"));
    if (manual) environment.work = manual;
    provider = PacketTunnelProvider::create(system, environment);
    auto answer = std::make_shared<std::promise<std::optional<std::error_code>>>();
    provider->startTunnel(nlohmann::json{{"password", gateway->options().users.front().password}},
                          [answer](std::optional<std::error_code> error) { answer->set_value(error); });
    auto future = answer->get_future();
    if (manual) pump([&] { return future.wait_for(0s) == std::future_status::ready; }, 60s);
    if (future.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "the start was never answered";
      return make_error_code(TunnelError::timeout);
    }
    return future.get();
  }

  // A plain DNS query from this namespace to server; true when answered.
  static bool dnsAnswered(const std::string& server, std::uint16_t id) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(53);
    inet_pton(AF_INET, server.c_str(), &to.sin_addr);
    timeval timeout{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    auto query = kvr::testing::packets::dnsQuery(id, "probe.example");
    bool answered = false;
    for (int attempt = 0; attempt < 5 && !answered; ++attempt) {
      sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      std::uint8_t reply[512];
      ssize_t got = recv(fd, reply, sizeof reply, 0);
      answered = got >= 12 && reply[0] == (id >> 8) && reply[1] == (id & 0xff) && (reply[2] & 0x80);
    }
    close(fd);
    return answered;
  }

  std::unique_ptr<TestGateway> gateway;
  // When set, the provider's work queue, run by the test (see pump).
  std::shared_ptr<platform::ManualQueue> manual;
  std::shared_ptr<platform::LinuxTunnelSystem> system;
  std::shared_ptr<PacketTunnelProvider> provider;
  SessionLog log;
  int home = -1;
  pid_t capture = -1;
  int captureMessages = -1;  // tcpdump's standard error
  std::filesystem::path pcap;
};

TEST_F(TunnelGatewayTest, CarriesTrafficThroughTheTunnelAndMovesToTheSecondAddress) {
  makeGateway();
  startCapture();
  ASSERT_EQ(start(false), std::nullopt);
  EXPECT_NE(inClient("ip -4 route show table 19286").find("default dev kvrtun0"), std::string::npos);
  EXPECT_TRUE(dnsAnswered("203.0.113.53", 0x4b01));

  // Only IKE and ESP in UDP left the client's veth (the kernel's own ARP,
  // neighbour discovery and multicast-listener reports aside).
  stopCapture();
  // The capture ran from before the start: it holds the first IKE exchange.
  EXPECT_NE(captured("udp port 500"), "");
  EXPECT_EQ(captured("not arp and not icmp6 and not (ip6 and dst net ff02::/16) and not (udp port 500 or udp port 4500)"), "");

  // The first address goes: the path changes, the provider reasserts,
  // moves the IKE_SA by MOBIKE, re-probes and carries traffic again.
  inClient("sysctl -qw net.ipv4.conf.veth0.promote_secondaries=1");
  inClient(std::string("ip addr del ") + TestGateway::kClientAddress + "/24 dev veth0");
  ASSERT_TRUE(log.waitFor([](SessionLog& l) { return !l.reasserting.empty() && l.reasserting.back() == false &&
                                                     std::count(l.reasserting.begin(), l.reasserting.end(), true) > 0; },
                          40s));
  EXPECT_TRUE(log.cancellations.empty());
  EXPECT_TRUE(dnsAnswered("203.0.113.53", 0x4b02));
  EXPECT_NE(gateway->swanctl({"--list-sas"}).find(TestGateway::kSecondClientAddress), std::string::npos);
}

// The probe sent right after the move often reaches the gateway before the
// address update and is answered to the old address. The first answer that
// can come back must end the recovery: the provider's clock moves on by
// 1.5 s at most (a rebuild after a failed flow waits 0.25 s), so the resend
// two seconds later never comes.
TEST_F(TunnelGatewayTest, FirstProbeAnswerAfterAMoveEndsTheRecovery) {
  makeGateway();
  manual = std::make_shared<platform::ManualQueue>("test.packet-tunnel");
  ASSERT_EQ(start(false), std::nullopt);
  inClient("sysctl -qw net.ipv4.conf.veth0.promote_secondaries=1");
  inClient(std::string("ip addr del ") + TestGateway::kClientAddress + "/24 dev veth0");
  auto recovered = [&] {
    std::lock_guard lock(log.mutex);
    return std::count(log.reasserting.begin(), log.reasserting.end(), true) > 0 && log.reasserting.back() == false;
  };
  EXPECT_TRUE(pump(recovered, 30s, 1500ms));
  std::lock_guard lock(log.mutex);
  EXPECT_TRUE(log.cancellations.empty());
}

TEST_F(TunnelGatewayTest, ChinaOptionRoutesTheListOutsideButTheDNSServerInside) {
  GatewayOptions options;
  options.dnsServers = {"1.0.1.1"};  // inside a listed range
  makeGateway(options);
  ASSERT_EQ(start(true), std::nullopt);
  auto table = inClient("ip -4 route show table 19286");
  EXPECT_GE(static_cast<std::size_t>(std::count(table.begin(), table.end(), '\n')), 5517u);
  EXPECT_NE(inClient("ip -4 route get 1.0.1.1").find("dev kvrtun0"), std::string::npos);
  EXPECT_EQ(inClient("ip -4 route get 1.0.1.2 2>&1").find("dev kvrtun0"), std::string::npos);
  EXPECT_TRUE(dnsAnswered("1.0.1.1", 0x4b03));
}

TEST_F(TunnelGatewayTest, TamperedChinaListEndsTheStart) {
  makeGateway();
  auto folder = std::filesystem::temp_directory_path() / ("kvr-china-e2e-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(std::filesystem::path(KVR_SOURCE_DIR) / "resources" / "china-ipv4.txt", folder / "china-ipv4.txt",
                             std::filesystem::copy_options::overwrite_existing);
  {
    std::FILE* file = std::fopen((folder / "china-ipv4.txt").c_str(), "r+b");
    ASSERT_TRUE(file);
    std::fputc('2', file);  // "1.0.1.0/24" becomes "2.0.1.0/24"
    std::fclose(file);
  }
  auto answer = start(true, folder);
  std::filesystem::remove_all(folder);
  EXPECT_EQ(answer, std::optional<std::error_code>(make_error_code(PolicyError::invalidChinaList)));
}

TEST_F(TunnelGatewayTest, WithoutMOBIKEAMoveEndsTheTunnel) {
  GatewayOptions options;
  options.mobike = false;
  makeGateway(options);
  ASSERT_EQ(start(false), std::nullopt);
  inClient("sysctl -qw net.ipv4.conf.veth0.promote_secondaries=1");
  inClient(std::string("ip addr del ") + TestGateway::kClientAddress + "/24 dev veth0");
  ASSERT_TRUE(log.waitFor([](SessionLog& l) { return !l.cancellations.empty(); }, 40s));
  EXPECT_EQ(log.cancellations.front(), make_error_code(TunnelError::mobikeUnavailable));
}

TEST_F(TunnelGatewayTest, ServiceStartsReportsAndStopsASession) {
  makeGateway();
  // The service's threads, created here, live in the client namespace too.
  service::ServiceOptions options;
  auto folder = std::filesystem::temp_directory_path() / ("kvr-service-e2e-" + std::to_string(getpid()));
  options.socketPath = (folder / "network.sock").string();
  options.core.stateFolder = folder / "state";
  service::TunnelSessionOptions tunnel;
  tunnel.tunnel.interfaceName = "kvrtun1";
  // The tunnel's DNS servers in a resolv.conf of the test's (no resolved on
  // this bus).
  std::filesystem::create_directories(folder);
  const auto resolvConf = folder / "resolv.conf";
  std::ofstream(resolvConf) << "nameserver 192.0.2.53\n";
  tunnel.tunnel.systemDNS = platform::SystemDNSOptions{"unix:path=" + (folder / "no-bus").string(), resolvConf.string(),
                                                      (folder / "dns-backup").string()};
  auto name = gateway->serverName();
  tunnel.environment = [name] {
    PacketTunnelProvider::Environment environment;
    environment.resolver = std::make_shared<GatewayResolver>(name, TestGateway::kGatewayAddress);
    environment.bundle = platform::Bundle(std::filesystem::path(KVR_SOURCE_DIR) / "resources");
    return environment;
  };
  options.core.factories[nevpn::ProfileKind::packetTunnel] = service::tunnelSessionFactory(tunnel);
  service::Service server(options);
  ASSERT_TRUE(server.listen());
  std::thread serving([&] { server.run(); });
  {
    service::ServiceClient client(options.socketPath);
    ASSERT_TRUE(client.connected());
    const auto& user = gateway->options().users.front();
    nevpn::Profile profile;
    profile.kind = nevpn::ProfileKind::packetTunnel;
    profile.enabled = true;
    nevpn::TunnelProviderProtocol protocol;
    protocol.serverAddress = name;
    protocol.username = user.name;
    protocol.providerConfiguration = {{"schema", 1}, {"chinaBypass", false}};
    profile.protocolConfiguration = protocol;
    auto saved = client.call({{"op", "save"}, {"profile", nevpn::profileToJson(profile)}});
    ASSERT_TRUE(saved && (*saved)["ok"] == true);
    std::string id = (*saved)["profile"]["identifier"];
    ASSERT_TRUE(client.call({{"op", "subscribe"}}));
    auto answer = client.call({{"op", "start"}, {"identifier", id}, {"options", {{"password", user.password}}}});
    ASSERT_TRUE(answer && (*answer)["ok"] == true);
    std::optional<nlohmann::json> push;
    while ((push = client.nextPush(60s)) && (*push)["status"] == "connecting") {
    }
    ASSERT_TRUE(push);
    EXPECT_EQ((*push)["status"], "connected") << push->dump();
    EXPECT_TRUE(dnsAnswered("203.0.113.53", 0x4b04));
    EXPECT_EQ(run("cat " + resolvConf.string()), std::string(platform::kResolvConfHeader) + "nameserver 203.0.113.53\n");
    EXPECT_EQ((*client.call({{"op", "stop"}, {"identifier", id}}))["ok"], true);
    while ((push = client.nextPush(60s)) && (*push)["status"] != "disconnected") {
    }
    EXPECT_EQ((*client.call({{"op", "status"}, {"identifier", id}}))["status"], "disconnected");
    EXPECT_EQ(inClient("ip -o link show dev kvrtun1 2>/dev/null"), "");
    EXPECT_EQ(run("cat " + resolvConf.string()), "nameserver 192.0.2.53\n");
    EXPECT_FALSE(std::filesystem::exists(folder / "dns-backup"));
    EXPECT_EQ(inClient("ip -4 route show table 19286"), "");
  }
  server.stop();
  serving.join();
  std::filesystem::remove_all(folder);
}

}  // namespace
