// The app proxy on Linux end to end: the bypass provider on the real system
// side, in the client namespace of a private network. Applications are real
// child processes, started from sealed bundles or not. A stand-in for the
// tunnel's routing (every packet without the bypass mark looks up a table
// whose route to the server leaves from a second address) shows which way a
// flow went: the server answers with the address it sees.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "extension/identity/application_identity.h"
#include "extension/proxy/bypass_proxy_provider.h"
#include "extension/service/app_proxy_session.h"
#include "extension/service/service.h"
#include "platform/codesign/validity_cache.h"
#include "platform/connection/connection.h"
#include "platform/dispatch/background.h"
#include "platform/dispatch/reactor.h"
#include "platform/pathmonitor/fake_path_monitor.h"
#include "platform/proxy/interception.h"
#include "platform/proxy/linux_app_proxy.h"
#include "tests/codesign/support/test_pki.h"
#include "tests/proxy/support/test_network.h"
#include "tests/proxy/support/who_server.h"

extern char** environ;

namespace kvr {
namespace {
using identity::ApplicationIdentity;
using platform::proxy::InterceptOptions;
using platform::proxy::LinuxProxySystem;
using testing::TestNetwork;
using testing::WhoServer;
using testing::runProgram;
using namespace std::chrono_literals;

constexpr const char* kTunnelSource = "198.51.100.3";  // the stand-in tunnel's address
constexpr std::uint16_t kWhoPort = WhoServer::kPort;

std::string sh(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen((command + " 2>&1").c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    ::pclose(pipe);
  }
  return out;
}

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
    who_ = new WhoServer(net_->serverNamespace(), TestNetwork::kServerAddress);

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
    auto configuration = std::make_shared<platform::TunnelProviderProtocol>();
    configuration->providerConfiguration = nlohmann::json{{"schema", 1}, {"excludedApplications", {*token}}};
    system_ = LinuxProxySystem::create(configuration, options_, reactor_);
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

  // The flows claimed so far, once `expected` are or 5 s have passed: a
  // claim is counted when the provider's answer returns, which can be after
  // the flow's peer has already answered through the relay.
  std::uint64_t claimedOnce(std::uint64_t expected) {
    for (int i = 0; i < 5000 && system_->counts().claimed < expected; ++i) std::this_thread::sleep_for(1ms);
    return system_->counts().claimed;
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
    return nft("list tables").find(options_.table) == std::string::npos &&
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
  std::shared_ptr<platform::Reactor> reactor_;  // none: the system's own
  std::shared_ptr<LinuxProxySystem> system_;
  std::shared_ptr<BypassProxyProvider> provider_;
};

// nft reads protocol names that are not its own keywords from
// /etc/protocols, which a minimal system lacks (it comes with netbase): the
// interception's ruleset, its sign of life included, names none of those.
TEST(Interception, TheRulesetNeedsNoProtocolsFile) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for namespaces of its own";
  testing::TempDir dir;
  const std::string rules = dir.path() + "/rules.nft", empty = dir.path() + "/protocols";
  platform::proxy::InterceptPorts ports{1001, 1002, 1003, 1004};
  const auto options = platform::proxy::interceptOptionsFor(1000, InterceptOptions{});
  {
    std::ofstream out(rules);
    out << platform::proxy::interceptRuleset(options, ports);
  }
  std::ofstream(empty).close();
  auto [said, ok] = runProgram({"/usr/bin/unshare", "--mount", "--net", "/bin/sh", "-c",
                                "mount --bind " + empty + " /etc/protocols && nft -f " + rules + " 2>&1 && echo installed"});
  EXPECT_TRUE(ok) << said;
  EXPECT_EQ(said, "installed");
}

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

TEST_F(LinuxProxyTest, RelayedFlowsPassEachEndOfStreamOn) {
  start();
  const std::string server = TestNetwork::kServerAddress;
  const std::string discard = std::to_string(WhoServer::kDiscardPort), source = std::to_string(WhoServer::kSourcePort);
  for (const std::string& program : {excluded_ + "/Contents/MacOS/Probe", std::string(KVR_FLOW_PROBE)}) {
    SCOPED_TRACE(program);
    // The application finishes sending first: the server reads to the end
    // of stream and closes, which ends the application's reading.
    EXPECT_TRUE(runProgram({program, "send", server, discard, "3000000"}).second);
    // The server sends and closes first.
    EXPECT_TRUE(runProgram({program, "receive", server, source, "3000000"}).second);
  }
  auto counts = system_->counts();
  EXPECT_EQ(counts.offered, 4u);
  EXPECT_EQ(counts.claimed, 2u);
}

// The session's flows and relays on the reactor of the process's
// connections, which carry the excluded application's flows: both work side
// by side, and the session's end leaves the connections there working.
TEST_F(LinuxProxyTest, OneReactorServesTheSessionAndTheConnections) {
  reactor_ = std::shared_ptr<platform::Reactor>(std::shared_ptr<platform::Reactor>(), &platform::Reactor::shared());
  start();
  const std::string direct = TestNetwork::kClientAddress;
  const std::string tunnel = kTunnelSource;
  const std::string excluded = excluded_ + "/Contents/MacOS/Probe";
  auto excludedTcp = std::async(std::launch::async, [&] { return tcp(excluded); });
  auto plainTcp = std::async(std::launch::async, [&] { return tcp(KVR_FLOW_PROBE); });
  auto excludedUdp = std::async(std::launch::async, [&] { return udp(excluded); });
  auto plainUdp = std::async(std::launch::async, [&] { return udp(KVR_FLOW_PROBE); });
  EXPECT_EQ(excludedTcp.get(), std::make_pair(direct + " ok", true));
  EXPECT_EQ(plainTcp.get(), std::make_pair(tunnel + " ok", true));
  EXPECT_EQ(excludedUdp.get(), std::make_pair(direct, true));
  EXPECT_EQ(plainUdp.get(), std::make_pair(tunnel, true));
  EXPECT_EQ(claimedOnce(2), 2u);
  stop();
  EXPECT_TRUE(interceptionGone());

  platform::SocketConnectionFactory factory;
  auto connection = factory.makeConnection({TestNetwork::kServerAddress, TestNetwork::kUdpFirstPort}, {});
  auto queue = std::make_shared<platform::ThreadQueue>("test.connection");
  auto ready = std::make_shared<std::promise<void>>();
  connection->setStateUpdateHandler([ready](platform::ConnectionState state, std::error_code) {
    if (state == platform::ConnectionState::ready) ready->set_value();
  });
  connection->start(queue);
  ASSERT_EQ(ready->get_future().wait_for(5s), std::future_status::ready);
  std::promise<std::optional<std::vector<std::uint8_t>>> answer;
  connection->receiveMessage([&](std::optional<std::vector<std::uint8_t>> content, bool, std::error_code) {
    answer.set_value(std::move(content));
  });
  const std::vector<std::uint8_t> ping = {'p', 'i', 'n', 'g'};
  connection->send(ping, platform::MessageContext::defaultMessage, true, [](std::error_code) {});
  auto answered = answer.get_future();
  ASSERT_EQ(answered.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(answered.get(), ping);
  connection->cancel();
}

TEST_F(LinuxProxyTest, ASourcePortTakenOverByAnotherProgramIsANewFlow) {
  // Every datagram after a pause is checked (here: every datagram).
  options_.udpRecheckAfter = std::chrono::milliseconds(0);
  start();
  const std::string port = "40555";
  auto from = [&](const std::string& program) {
    return runProgram({program, "udp", TestNetwork::kServerAddress, std::to_string(kWhoPort), port});
  };
  // The excluded program's flow, still open in the relay, and then another
  // program's socket on the same port: its datagrams are not the excluded
  // program's, and the other way round.
  EXPECT_EQ(from(excluded_ + "/Contents/MacOS/Probe"), std::make_pair(std::string(TestNetwork::kClientAddress), true));
  EXPECT_EQ(from(KVR_FLOW_PROBE), std::make_pair(std::string(kTunnelSource), true));
  EXPECT_EQ(from(excluded_ + "/Contents/MacOS/Probe"), std::make_pair(std::string(TestNetwork::kClientAddress), true));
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
  // And a user's session's beside it.
  auto users = platform::proxy::interceptOptionsFor(1000, options_);
  ASSERT_FALSE(platform::proxy::installInterception(users, ports));
  ASSERT_NE(nft("list tables").find(users.table), std::string::npos);
  ASSERT_FALSE(interceptionGone());
  platform::proxy::removeAppProxyLeftovers(options_);
  EXPECT_TRUE(interceptionGone());
  // And again when nothing is left.
  platform::proxy::removeAppProxyLeftovers(options_);
  EXPECT_TRUE(interceptionGone());
}

// A start that found a table of its name (one a killed session left) and
// deleted it to make its own left an instant in which no hook marked a
// flow's packets. That table is updated in place (its handle stays); one of
// the same name and another shape is replaced. Either way the start ends
// with exactly its own ruleset, and flows are intercepted.
TEST_F(LinuxProxyTest, AStartUpdatesALeftTableInPlaceAndEndsWithItsOwnRuleset) {
  const std::string at = "inet " + options_.table;
  auto handle = [&] {
    std::smatch found;
    const std::string listing = nft("-a list table " + at);
    return std::regex_search(listing, found, std::regex("# handle ([0-9]+)")) ? found[1].str() : std::string();
  };
  // The ports the running session's rules name.
  auto portsIn = [](const std::string& listing) {
    platform::proxy::InterceptPorts ports;
    std::smatch found;
    auto port = [&](const char* pattern) -> std::optional<std::uint16_t> {
      if (!std::regex_search(listing, found, std::regex(pattern))) return std::nullopt;
      return static_cast<std::uint16_t>(std::stoi(found[1].str()));
    };
    ports.tcp4 = port("tcp meta nfproto ipv4 tproxy ip to 127\\.0\\.0\\.1:([0-9]+)").value_or(0);
    ports.udp4 = port("udp meta nfproto ipv4 tproxy ip to 127\\.0\\.0\\.1:([0-9]+)").value_or(0);
    ports.tcp6 = port("tcp meta nfproto ipv6 tproxy ip6 to \\[::1\\]:([0-9]+)");
    ports.udp6 = port("udp meta nfproto ipv6 tproxy ip6 to \\[::1\\]:([0-9]+)");
    return ports;
  };
  struct Case {
    const char* name;
    std::string shape;  // nft commands that change the left table's shape
    bool kept;
  } cases[] = {
      {"a killed session's table", "", true},
      {"with a chain of another's", "add chain " + at + " stray { type filter hook output priority 0; policy drop; }", false},
      {"switched off", "add table " + at + " { flags dormant; }", false},
      {"its output chain at another priority",
       "flush chain " + at + " output; delete chain " + at + " output; add chain " + at + " output { type route hook output priority 10; policy accept; }",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::proxy::InterceptPorts left;
    left.tcp4 = 40001;
    left.udp4 = 40002;
    ASSERT_FALSE(platform::proxy::installInterception(options_, left));
    if (!c.shape.empty()) {
      ASSERT_EQ(nft("'" + c.shape + "' || echo failed"), "");
    }
    const std::string before = handle();
    ASSERT_NE(before, "");
    start();
    if (::testing::Test::HasFatalFailure()) return;
    EXPECT_EQ(handle() == before, c.kept);
    EXPECT_EQ(tcp(excluded_ + "/Contents/MacOS/Probe"),
              std::make_pair(std::string(TestNetwork::kClientAddress) + " ok", true));
    EXPECT_EQ(udp(KVR_FLOW_PROBE), std::make_pair(std::string(kTunnelSource), true));
    // Nothing of the left table stays: the same as a fresh install of the
    // session's ports (terse: the sign of life's elements are left out).
    const std::string running = nft("-t list table " + at);
    EXPECT_EQ(running.find("40001"), std::string::npos) << running;
    stop();
    platform::proxy::removeAppProxyLeftovers(options_);
    ASSERT_FALSE(platform::proxy::installInterception(options_, portsIn(running)));
    EXPECT_EQ(running, nft("-t list table " + at));
    platform::proxy::removeAppProxyLeftovers(options_);
    EXPECT_TRUE(interceptionGone());
  }
}

TEST_F(LinuxProxyTest, TheSessionRunsWithIPv6SwitchedOnOrOff) {
  struct Case {
    const char* name;
    bool ipv6;
  } cases[] = {{"IPv6 switched off", false}, {"IPv6 on", true}};
  auto setIPv6 = [&](bool on) {
    for (const char* device : {"all", "default", "lo"})
      sh("ip netns exec " + net_->clientNamespace() + " sysctl -qw net.ipv6.conf." + device +
         ".disable_ipv6=" + (on ? "0" : "1"));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setIPv6(c.ipv6);
    start();
    if (::testing::Test::HasFatalFailure()) break;
    // IPv6 is intercepted where the machine has it, and only there.
    EXPECT_EQ(inClient("-6 route show table 19280").find("local default dev lo") != std::string::npos, c.ipv6);
    EXPECT_EQ(nft("list table inet " + options_.table).find("tproxy ip6") != std::string::npos, c.ipv6);
    EXPECT_EQ(tcp(excluded_ + "/Contents/MacOS/Probe"),
              std::make_pair(std::string(TestNetwork::kClientAddress) + " ok", true));
    EXPECT_EQ(udp(KVR_FLOW_PROBE), std::make_pair(std::string(kTunnelSource), true));
    stop();
    EXPECT_TRUE(interceptionGone());
  }
  setIPv6(true);
}

// Declines every flow; the first one only after a later flow was offered
// (or ten seconds passed).
class HoldingProvider final : public platform::proxy::TransparentProxyProvider {
 public:
  void startProxy(const nlohmann::json&, platform::proxy::Completion completion) override { completion(std::nullopt); }
  bool handleNewFlow(std::shared_ptr<platform::proxy::AppProxyFlow>) override {
    std::unique_lock lock(mutex_);
    if (++offered_ == 1) {
      laterOfferedWhileHeld_ = changed_.wait_for(lock, 10s, [&] { return offered_ > 1; });
    } else {
      changed_.notify_all();
    }
    return false;
  }
  void stopProxy(int, std::function<void()> completion) override { completion(); }
  bool laterOfferedWhileHeld() {
    std::lock_guard lock(mutex_);
    return laterOfferedWhileHeld_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int offered_ = 0;
  bool laterOfferedWhileHeld_ = false;
};

TEST_F(LinuxProxyTest, AFlowWaitsForNoOtherFlowsDecision) {
  // The first flow's decision takes long; the second is decided meanwhile,
  // whichever protocols the two have.
  struct Case {
    const char* name;
    bool firstTcp, secondTcp;
  } cases[] = {{"udp, then tcp", false, true}, {"tcp, then tcp", true, true}, {"tcp, then udp", true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    system_ = LinuxProxySystem::create(nullptr, options_);
    auto holding = std::make_shared<HoldingProvider>();
    system_->setProvider(holding);
    platform::proxy::TransparentProxyNetworkSettings settings;
    settings.includedNetworkRules.push_back({});
    std::promise<platform::proxy::OptionalError> applied;
    system_->setTunnelNetworkSettings(settings, [&](platform::proxy::OptionalError error) { applied.set_value(error); });
    ASSERT_FALSE(applied.get_future().get());
    auto flow = [](bool isTcp) {
      return isTcp ? tcp(KVR_FLOW_PROBE, 1000) : std::make_pair(udp(KVR_FLOW_PROBE).first + " ok", true);
    };
    auto first = std::async(std::launch::async, [&] { return flow(c.firstTcp); });
    while (system_->counts().offered == 0) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(flow(c.secondTcp), std::make_pair(std::string(kTunnelSource) + " ok", true));
    EXPECT_EQ(first.get(), std::make_pair(std::string(kTunnelSource) + " ok", true));
    EXPECT_TRUE(holding->laterOfferedWhileHeld());
    system_->stop();
  }
}

// Holds every full read of a bundle until released (or ten seconds passed),
// noting the reading thread's priority.
class HeldReads {
 public:
  HeldReads() {
    platform::codesign::setFullReadHook([this](const std::string&) {
      std::unique_lock lock(mutex_);
      niceValues_.push_back(platform::threadNiceValue());
      changed_.notify_all();
      changed_.wait_for(lock, 10s, [&] { return released_; });
    });
  }
  ~HeldReads() {
    release();
    platform::codesign::setFullReadHook(nullptr);
  }
  bool waitForRead() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return !niceValues_.empty(); });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  std::vector<int> niceValues() {
    std::lock_guard lock(mutex_);
    return niceValues_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> niceValues_;
  bool released_ = false;
};

TEST_F(LinuxProxyTest, APlainFlowIsDecidedWhileABundleIsReadForTheFirstTime) {
  // The excluded bundle's first flow has it read whole, held here; plain
  // programs' flows of either protocol are decided meanwhile, and the read
  // runs at the lowest priority.
  start();
  const std::string direct = TestNetwork::kClientAddress, tunnel = kTunnelSource;
  const std::string excluded = excluded_ + "/Contents/MacOS/Probe";
  for (bool bundleTcp : {false, true}) {
    SCOPED_TRACE(bundleTcp ? "the bundle's flow is tcp" : "the bundle's flow is udp");
    platform::codesign::clearValidityCache();
    std::vector<int> niceValues;
    {
      HeldReads held;
      auto first = std::async(std::launch::async, [&] {
        return bundleTcp ? tcp(excluded, 1000) : std::make_pair(udp(excluded).first + " ok", true);
      });
      ASSERT_TRUE(held.waitForRead());
      EXPECT_EQ(tcp(KVR_FLOW_PROBE, 1000), std::make_pair(tunnel + " ok", true));
      EXPECT_EQ(udp(KVR_FLOW_PROBE), std::make_pair(tunnel, true));
      EXPECT_EQ(first.wait_for(0s), std::future_status::timeout) << "decided while the read was held";
      held.release();
      EXPECT_EQ(first.get(), std::make_pair(direct + " ok", true));
      niceValues = held.niceValues();
    }
    EXPECT_EQ(niceValues, std::vector<int>{19});
  }
}

// A local socket bound to the wildcard address on port, or -1.
int wildcardSocket(int type, std::uint16_t port) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 || (type == SOCK_STREAM && ::listen(fd, 4) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool readable(int fd, int milliseconds) {
  pollfd wait{fd, POLLIN, 0};
  return ::poll(&wait, 1, milliseconds) > 0;
}

// Whether an ICMP echo request to address is answered within milliseconds.
bool pingAnswered(const char* address, int milliseconds) {
  int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  ::inet_pton(AF_INET, address, &to.sin_addr);
  const std::uint16_t id = static_cast<std::uint16_t>(::getpid());
  std::uint8_t request[8] = {8, 0, 0, 0, static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0, 1};
  std::uint32_t sum = 0;
  for (int i = 0; i < 8; i += 2) sum += (request[i] << 8) | request[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  request[2] = static_cast<std::uint8_t>(~sum >> 8);
  request[3] = static_cast<std::uint8_t>(~sum);
  bool answered = false;
  if (::sendto(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == sizeof request) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!answered && std::chrono::steady_clock::now() < until) {
      pollfd wait{fd, POLLIN, 0};
      if (::poll(&wait, 1, 50) <= 0) continue;
      std::uint8_t packet[128];
      ssize_t got = ::recv(fd, packet, sizeof packet, 0);
      if (got < 28) continue;
      const std::size_t header = (packet[0] & 0x0f) * 4u;
      const std::uint8_t* icmp = packet + header;
      answered = static_cast<std::size_t>(got) >= header + 8 && icmp[0] == 0 && icmp[4] == request[4] &&
                 icmp[5] == request[5];
    }
  }
  ::close(fd);
  return answered;
}

TEST_F(LinuxProxyTest, AKilledServiceHoldsItsFlowsAndDeliversNothingLocally) {
  // The system side in a process of its own, killed mid-session.
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  pid_t holder = -1;
  char program[] = KVR_PROXY_HOLDER;
  char aliveFor[] = "1500";
  char* argv[] = {program, aliveFor, nullptr};
  ASSERT_EQ(posix_spawn(&holder, program, &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  char said[64] = {};
  ssize_t got = ::read(out[0], said, sizeof said - 1);
  ::close(out[0]);
  ASSERT_GT(got, 0);
  ASSERT_EQ(std::string(said), "ready\n");
  // Declined while it lives: the flow is relayed into the tunnel; pings
  // take their way, and still do after its sign of life was renewed.
  EXPECT_EQ(udp(KVR_FLOW_PROBE), std::make_pair(std::string(kTunnelSource), true));
  EXPECT_TRUE(pingAnswered(TestNetwork::kServerAddress, 2000));
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(pingAnswered(TestNetwork::kServerAddress, 2000));
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  // Once its last sign of life has run out, pings are held with the rest.
  std::this_thread::sleep_for(2s);
  EXPECT_FALSE(pingAnswered(TestNetwork::kServerAddress, 500));

  sockaddr_in server{};
  server.sin_family = AF_INET;
  ::inet_pton(AF_INET, TestNetwork::kServerAddress, &server.sin_addr);
  struct Case {
    const char* name;
    int type;
    std::uint16_t port;
  } cases[] = {{"UDP", SOCK_DGRAM, 47123}, {"TCP", SOCK_STREAM, 47124}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Another local program's socket on the port the application sends to.
    int local = wildcardSocket(c.type, c.port);
    ASSERT_GE(local, 0);
    int sender = ::socket(AF_INET, c.type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    server.sin_port = htons(c.port);
    if (c.type == SOCK_DGRAM) {
      EXPECT_EQ(::sendto(sender, "private", 7, 0, reinterpret_cast<sockaddr*>(&server), sizeof server), 7);
    } else {
      ::connect(sender, reinterpret_cast<sockaddr*>(&server), sizeof server);
    }
    // Nothing reaches the local socket (a datagram, a connection to accept).
    EXPECT_FALSE(readable(local, 300));
    ::close(sender);
    ::close(local);
  }

  // The next start removes what the killed one left; flows take their way again.
  platform::proxy::removeAppProxyLeftovers(options_);
  EXPECT_TRUE(interceptionGone());
  EXPECT_TRUE(pingAnswered(TestNetwork::kServerAddress, 2000));
  EXPECT_EQ(udp(KVR_FLOW_PROBE), std::make_pair(std::string(kTunnelSource), true));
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

// A stop that begins before the start is answered ends the session: the
// start's success that comes afterwards is never reported as connected. The
// provider's work queue is held, so the stop's end waits until the start has
// been answered.
TEST_F(LinuxProxyTest, AStopBeforeTheStartIsAnsweredIsNeverFollowedByConnected) {
  auto work = std::make_shared<platform::ManualQueue>();
  service::AppProxySessionOptions appProxy;
  appProxy.intercept = options_;
  auto interface = net_->clientInterface();
  appProxy.dependencies = [interface, work] {
    auto monitor = std::make_unique<platform::FakePathMonitor>();
    monitor->setPath(platform::satisfiedPath({interface}));
    BypassProxyProvider::Dependencies dependencies;
    dependencies.work = work;
    dependencies.monitor = std::move(monitor);
    return dependencies;
  };
  nevpn::Profile profile;
  profile.kind = nevpn::ProfileKind::appProxy;
  profile.enabled = true;
  nevpn::TunnelProviderProtocol protocol;
  protocol.serverAddress = "127.0.0.1";
  protocol.providerConfiguration = {{"schema", 1},
                                    {"excludedApplications", {*ApplicationIdentity::fromApplicationURL(excluded_)->token()}}};
  profile.protocolConfiguration = protocol;
  auto backend = service::appProxySessionFactory(appProxy)(profile, ::getuid());

  std::mutex lock;
  std::condition_variable changed;
  std::vector<nevpn::VPNStatus> seen;
  service::SessionBackend* session = backend.get();
  backend->start(nlohmann::json::object(), [&](nevpn::VPNStatus status, std::optional<nevpn::VPNError>) {
    {
      std::lock_guard guard(lock);
      seen.push_back(status);
    }
    changed.notify_all();
    // The user stops while the start is still on its way.
    if (status == nevpn::VPNStatus::connecting) session->stop();
  });
  // The start is answered once the interception stands; a wrong "connected"
  // follows at once (the bound only ends a passing run).
  for (int i = 0; i < 300 && interceptionGone(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(interceptionGone());
  {
    std::unique_lock guard(lock);
    changed.wait_for(guard, 2s, [&] { return seen.size() > 2; });
  }
  // The stop's end, then the session's.
  auto ended = [&] {
    std::lock_guard guard(lock);
    return !seen.empty() && seen.back() == nevpn::VPNStatus::disconnected;
  };
  for (int i = 0; i < 3000 && !ended(); ++i) {
    work->drain();
    std::this_thread::sleep_for(10ms);
  }
  std::lock_guard guard(lock);
  EXPECT_EQ(seen, (std::vector<nevpn::VPNStatus>{nevpn::VPNStatus::connecting, nevpn::VPNStatus::disconnecting,
                                                 nevpn::VPNStatus::disconnected}));
}

}  // namespace
}  // namespace kvr
