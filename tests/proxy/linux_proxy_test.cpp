// The app proxy on Linux end to end: the bypass provider on the real system
// side, in the client namespace of a private network. Applications are real
// child processes, started from sealed bundles or not. A stand-in for the
// tunnel's routing (every packet without the bypass mark looks up a table
// whose route to the server leaves from a second address) shows which way a
// flow went: the server answers with the address it sees.
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "extension/identity/application_identity.h"
#include "extension/proxy/bypass_proxy_provider.h"
#include "extension/service/app_proxy_session.h"
#include "extension/service/service.h"
#include "platform/pathmonitor/fake_path_monitor.h"
#include "platform/proxy/interception.h"
#include "platform/proxy/linux_app_proxy.h"
#include "tests/codesign/support/test_pki.h"
#include "tests/proxy/support/test_network.h"

extern char** environ;

namespace kvr {
namespace {
using identity::ApplicationIdentity;
using platform::proxy::InterceptOptions;
using platform::proxy::LinuxProxySystem;
using testing::TestNetwork;
using namespace std::chrono_literals;

constexpr const char* kTunnelSource = "198.51.100.3";  // the stand-in tunnel's address
constexpr std::uint16_t kWhoPort = 11;

std::string sh(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen((command + " 2>&1").c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    ::pclose(pipe);
  }
  return out;
}

// Runs argv; its standard output, and whether it exited with 0.
std::pair<std::string, bool> runProgram(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {"", false};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  char buffer[256];
  ssize_t got;
  while (spawned == 0 && ((got = ::read(out[0], buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR)))
    if (got > 0) text.append(buffer, static_cast<std::size_t>(got));
  ::close(out[0]);
  int status = 0;
  if (spawned == 0) ::waitpid(pid, &status, 0);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return {text, spawned == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

// In the server namespace: TCP on kWhoPort sends the peer's address and a
// line break, then echoes until the end; UDP on kWhoPort answers each
// datagram with the peer's address.
class WhoServer {
 public:
  explicit WhoServer(const std::string& serverNamespace) {
    if (::pipe2(stop_, O_CLOEXEC) != 0) return;
    std::promise<bool> ready;
    thread_ = std::thread([this, serverNamespace, &ready] {
      int ns = ::open(("/var/run/netns/" + serverNamespace).c_str(), O_RDONLY | O_CLOEXEC);
      bool ok = ns >= 0 && ::setns(ns, CLONE_NEWNET) == 0;
      if (ns >= 0) ::close(ns);
      tcp_ = ok ? open(SOCK_STREAM) : -1;
      udp_ = ok ? open(SOCK_DGRAM) : -1;
      ready.set_value(tcp_ >= 0 && udp_ >= 0);
      if (tcp_ >= 0 && udp_ >= 0) serve();
    });
    ok_ = ready.get_future().get();
  }
  ~WhoServer() {
    if (!thread_.joinable()) return;
    char c = 0;
    (void)!::write(stop_[1], &c, 1);
    thread_.join();
    for (auto& worker : workers_) worker.join();
    for (int fd : {tcp_, udp_, stop_[0], stop_[1]})
      if (fd >= 0) ::close(fd);
  }
  bool ok() const { return ok_; }

 private:
  int open(int type) {
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kWhoPort);
    ::inet_pton(AF_INET, TestNetwork::kServerAddress, &address.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || (type == SOCK_STREAM && ::listen(fd, 64) != 0)) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  static std::string text(const sockaddr_in& peer) {
    char buffer[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &peer.sin_addr, buffer, sizeof buffer);
    return buffer;
  }
  void serve() {
    pollfd polls[3] = {{tcp_, POLLIN, 0}, {udp_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    for (;;) {
      if (::poll(polls, 3, -1) < 0) continue;
      if (polls[2].revents) return;
      sockaddr_in peer{};
      socklen_t length = sizeof peer;
      if (polls[0].revents) {
        int fd = ::accept4(tcp_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
        if (fd < 0) continue;
        workers_.emplace_back([fd, who = text(peer)] {
          std::string line = who + "\n";
          ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
          char buffer[65536];
          ssize_t got;
          while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
            for (ssize_t sent = 0; sent < got;) {
              ssize_t n = ::send(fd, buffer + sent, static_cast<std::size_t>(got - sent), MSG_NOSIGNAL);
              if (n <= 0) break;
              sent += n;
            }
          }
          ::shutdown(fd, SHUT_WR);
          ::close(fd);
        });
      }
      if (polls[1].revents) {
        char buffer[2048];
        if (::recvfrom(udp_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&peer), &length) >= 0) {
          auto who = text(peer);
          ::sendto(udp_, who.data(), who.size(), 0, reinterpret_cast<sockaddr*>(&peer), length);
        }
      }
    }
  }

  int tcp_ = -1, udp_ = -1;
  int stop_[2] = {-1, -1};
  bool ok_ = false;
  std::thread thread_;
  std::vector<std::thread> workers_;
};

class LinuxProxyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    net_ = TestNetwork::create(&why).release();
    if (!net_) {
      why_ = new std::string(why);
      return;
    }
    const std::string ns = net_->clientNamespace();
    const std::string link = net_->clientInterface().name;
    // The tunnel's stand-in: unmarked packets leave from the second address.
    sh("ip -n " + ns + " addr add " + kTunnelSource + "/32 dev " + link);
    sh("ip -n " + ns + " route add " + std::string(TestNetwork::kServerAddress) + "/32 dev " + link + " src " +
       kTunnelSource + " table 100");
    sh("ip -n " + ns + " rule add not fwmark 0x4b56 table 100 pref 19286");
    who_ = new WhoServer(net_->serverNamespace());

    dir_ = new testing::TempDir;
    pki_ = new testing::TestPki(dir_->path());
    auto root = pki_->root("root");
    auto team = pki_->leaf(root, "team", "ABCDE12345");
    auto otherTeam = pki_->leaf(root, "other", "ZYXWV98765");
    pki_->trust("", root.certificate);
    excluded_ = testing::makeBundle(dir_->path(), "Excluded.app", "Probe", KVR_FLOW_PROBE);
    testing::signBundle(excluded_, team, "com.example.excluded", "Probe");
    other_ = testing::makeBundle(dir_->path(), "Other.app", "Probe", KVR_FLOW_PROBE);
    testing::signBundle(other_, otherTeam, "com.example.other", "Probe");
  }
  static void TearDownTestSuite() {
    delete who_;
    delete net_;
    delete pki_;
    delete dir_;
    delete why_;
  }

  void SetUp() override {
    if (!net_) GTEST_SKIP() << *why_;
    ASSERT_TRUE(who_->ok());
  }

  void TearDown() override {
    stop();
    platform::proxy::removeAppProxyLeftovers(options_);
  }

  // The provider, excluding the Excluded bundle, on the real system side.
  void start() {
    auto token = ApplicationIdentity::fromApplicationURL(excluded_)->token();
    ASSERT_TRUE(token);
    platform::proxy::ProtocolConfiguration configuration;
    configuration.providerConfiguration = nlohmann::json{{"schema", 1}, {"excludedApplications", {*token}}};
    system_ = LinuxProxySystem::create(configuration, options_);
    auto monitor = std::make_unique<platform::FakePathMonitor>();
    monitor->setPath(platform::satisfiedPath({net_->clientInterface()}));
    BypassProxyProvider::Dependencies dependencies;
    dependencies.monitor = std::move(monitor);
    provider_ = BypassProxyProvider::create(system_, std::move(dependencies));
    system_->setProvider(provider_);
    std::promise<platform::proxy::OptionalError> started;
    provider_->startProxy({}, [&](platform::proxy::OptionalError error) { started.set_value(error); });
    auto error = started.get_future().get();
    ASSERT_FALSE(error) << error->domain << " " << error->code;
  }

  void stop() {
    if (provider_) {
      std::promise<void> stopped;
      provider_->stopProxy(0, [&] { stopped.set_value(); });
      stopped.get_future().wait();
    }
    if (system_) system_->stop();
    provider_.reset();
    system_.reset();
  }

  static std::pair<std::string, bool> tcp(const std::string& program, std::size_t bytes = 300000) {
    return runProgram({program, "tcp", TestNetwork::kServerAddress, std::to_string(kWhoPort), std::to_string(bytes)});
  }
  static std::pair<std::string, bool> udp(const std::string& program) {
    return runProgram({program, "udp", TestNetwork::kServerAddress, std::to_string(kWhoPort)});
  }

  std::string inClient(const std::string& command) { return sh("ip -n " + net_->clientNamespace() + " " + command); }
  std::string nft(const std::string& command) {
    return sh("ip netns exec " + net_->clientNamespace() + " nft " + command);
  }
  bool interceptionGone() {
    return nft("list table inet " + options_.table).find("chain") == std::string::npos &&
           inClient("rule show").find("19280") == std::string::npos &&
           inClient("-6 rule show").find("19280") == std::string::npos &&
           inClient("route show table 19280") == "" && inClient("-6 route show table 19280") == "";
  }

  static inline TestNetwork* net_ = nullptr;
  static inline std::string* why_ = nullptr;
  static inline WhoServer* who_ = nullptr;
  static inline testing::TempDir* dir_ = nullptr;
  static inline testing::TestPki* pki_ = nullptr;
  static inline std::string excluded_, other_;
  InterceptOptions options_;
  std::shared_ptr<LinuxProxySystem> system_;
  std::shared_ptr<BypassProxyProvider> provider_;
};

TEST_F(LinuxProxyTest, WithoutInterceptionEveryFlowTakesTheTunnel) {
  EXPECT_EQ(tcp(KVR_FLOW_PROBE), std::make_pair(std::string(kTunnelSource) + " ok", true));
  EXPECT_EQ(udp(excluded_ + "/Contents/MacOS/Probe"), std::make_pair(std::string(kTunnelSource), true));
}

TEST_F(LinuxProxyTest, ExcludedBundleLeavesDirectlyAndEveryoneElseThroughTheTunnel) {
  start();
  EXPECT_NE(nft("list table inet " + options_.table).find("tproxy"), std::string::npos);
  EXPECT_NE(inClient("route show table 19280").find("local default dev lo"), std::string::npos);

  const std::string direct = TestNetwork::kClientAddress;
  const std::string tunnel = kTunnelSource;
  struct Case {
    const char* name;
    std::string program;
    std::string seen;
  } cases[] = {
      {"the excluded bundle", excluded_ + "/Contents/MacOS/Probe", direct},
      {"a program outside any bundle", KVR_FLOW_PROBE, tunnel},
      {"another team's bundle", other_ + "/Contents/MacOS/Probe", tunnel},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tcp(c.program), std::make_pair(c.seen + " ok", true));
    EXPECT_EQ(udp(c.program), std::make_pair(c.seen, true));
  }
  auto counts = system_->counts();
  EXPECT_EQ(counts.unidentified, 0u);
  EXPECT_EQ(counts.offered, 6u);
  EXPECT_EQ(counts.claimed, 2u);

  stop();
  EXPECT_TRUE(interceptionGone());
  // Nothing is intercepted any more: the excluded bundle takes the tunnel.
  EXPECT_EQ(tcp(excluded_ + "/Contents/MacOS/Probe"), std::make_pair(tunnel + " ok", true));
}

TEST_F(LinuxProxyTest, LocalAndEstablishedFlowsAreLeftAlone) {
  // A connection made before the start keeps its way; loopback is not touched.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t length = sizeof local;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&local), &length);
  start();
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  EXPECT_GE(accepted, 0);
  EXPECT_EQ(system_->counts().offered, 0u);
  for (int fd : {client, accepted, listener}) ::close(fd);
}

TEST_F(LinuxProxyTest, CleanUpRemovesWhatAKilledServiceLeft) {
  // What a service killed while it intercepted leaves behind.
  platform::proxy::InterceptPorts ports;
  ports.tcp4 = 40001;
  ports.udp4 = 40002;
  ports.tcp6 = 40003;
  ports.udp6 = 40004;
  ASSERT_FALSE(platform::proxy::installInterception(options_, ports));
  ASSERT_FALSE(interceptionGone());
  platform::proxy::removeAppProxyLeftovers(options_);
  EXPECT_TRUE(interceptionGone());
  // And again when nothing is left.
  platform::proxy::removeAppProxyLeftovers(options_);
  EXPECT_TRUE(interceptionGone());
}

TEST_F(LinuxProxyTest, ServiceRunsAnAppProxySession) {
  auto folder = std::filesystem::temp_directory_path() / ("kvr-app-proxy-service-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  // What an earlier, killed instance left is removed when the service starts.
  platform::proxy::InterceptPorts ports;
  ports.tcp4 = 40001;
  ports.udp4 = 40002;
  ASSERT_FALSE(platform::proxy::installInterception(options_, ports));

  service::ServiceOptions options;
  options.socketPath = (folder / "network.sock").string();
  options.core.stateFolder = folder / "state";
  service::AppProxySessionOptions appProxy;
  appProxy.intercept = options_;
  auto interface = net_->clientInterface();
  appProxy.dependencies = [interface] {
    auto monitor = std::make_unique<platform::FakePathMonitor>();
    monitor->setPath(platform::satisfiedPath({interface}));
    BypassProxyProvider::Dependencies dependencies;
    dependencies.monitor = std::move(monitor);
    return dependencies;
  };
  options.cleanUpLeftovers = [intercept = options_] { platform::proxy::removeAppProxyLeftovers(intercept); };
  options.core.factories[nevpn::ProfileKind::appProxy] = service::appProxySessionFactory(appProxy);
  service::Service server(options);
  ASSERT_TRUE(server.listen());
  std::thread serving([&] { server.run(); });
  EXPECT_TRUE(interceptionGone());
  {
    service::ServiceClient client(options.socketPath);
    ASSERT_TRUE(client.connected());
    nevpn::Profile profile;
    profile.kind = nevpn::ProfileKind::appProxy;
    profile.enabled = true;
    nevpn::TunnelProviderProtocol protocol;
    protocol.serverAddress = "127.0.0.1";
    protocol.providerConfiguration = {{"schema", 1},
                                      {"excludedApplications", {*ApplicationIdentity::fromApplicationURL(excluded_)->token()}}};
    profile.protocolConfiguration = protocol;
    auto saved = client.call({{"op", "save"}, {"profile", nevpn::profileToJson(profile)}});
    ASSERT_TRUE(saved && (*saved)["ok"] == true) << (saved ? saved->dump() : "");
    std::string id = (*saved)["profile"]["identifier"];
    ASSERT_TRUE(client.call({{"op", "subscribe"}}));
    auto answer = client.call({{"op", "start"}, {"identifier", id}, {"options", nlohmann::json::object()}});
    ASSERT_TRUE(answer && (*answer)["ok"] == true) << (answer ? answer->dump() : "");
    std::optional<nlohmann::json> push;
    while ((push = client.nextPush(60s)) && (*push)["status"] == "connecting") {
    }
    ASSERT_TRUE(push);
    EXPECT_EQ((*push)["status"], "connected") << push->dump();

    EXPECT_EQ(tcp(excluded_ + "/Contents/MacOS/Probe"), std::make_pair(std::string(TestNetwork::kClientAddress) + " ok", true));
    EXPECT_EQ(udp(KVR_FLOW_PROBE), std::make_pair(std::string(kTunnelSource), true));

    EXPECT_EQ((*client.call({{"op", "stop"}, {"identifier", id}}))["ok"], true);
    while ((push = client.nextPush(60s)) && (*push)["status"] != "disconnected") {
    }
    EXPECT_TRUE(push);
    EXPECT_TRUE(interceptionGone());
  }
  server.stop();
  serving.join();
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace kvr
