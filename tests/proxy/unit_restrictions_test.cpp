// The app proxy on Linux as the installed service runs it: the system side
// and the bypass provider live on a thread that has entered the restrictions
// of the service's own unit file (capabilities, file-system protections, no
// new privileges), read from the unit that cmake installs. Applications run
// as another user from a bundle in that user's private folder under /home,
// as excluded applications in ~/Applications do.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "extension/identity/application_identity.h"
#include "extension/proxy/bypass_proxy_provider.h"
#include "platform/pathmonitor/fake_path_monitor.h"
#include "platform/proxy/interception.h"
#include "platform/proxy/linux_app_proxy.h"
#include "tests/codesign/support/test_pki.h"
#include "tests/proxy/support/test_network.h"
#include "tests/proxy/support/who_server.h"
#include "tests/support/unit/unit_restrictions.h"

// Given to posix_spawn in Background so children inherit the test's environment.
extern char** environ;

namespace kvr {
namespace {
using identity::ApplicationIdentity;
using platform::proxy::LinuxProxySystem;
using testing::TestNetwork;
using testing::WhoServer;

constexpr const char* kTunnelSource = "198.51.100.3";  // the stand-in tunnel's address
// Numeric ids for setpriv and chown; kUser owns the bundles, and kOtherUser owns a second session
// in the last test.
constexpr uid_t kUser = 65534;
constexpr uid_t kOtherUser = 65533;

// Runs through popen's shell with stderr merged into the output; returns empty if popen fails.
// Most callers here ignore the text.
std::string sh(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen((command + " 2>&1").c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    ::pclose(pipe);
  }
  return out;
}

// The provider and its system side on a thread of their own that runs under
// the unit's restrictions from start to stop.
class RestrictedSession {
 public:
  // The arguments are copied into the thread, and everything from entering the restrictions to
  // stopping happens on that one thread, so the provider lives its whole life under them.
  RestrictedSession(testing::UnitRestrictions restrictions, std::string excluded, platform::NetworkInterface physical,
                    platform::proxy::InterceptOptions intercept = {}) {
    thread_ = std::thread([=, this] {
      std::string error = testing::enterUnitRestrictions(restrictions);
      std::shared_ptr<LinuxProxySystem> system;
      std::shared_ptr<BypassProxyProvider> provider;
      if (error.empty()) {
        // The token of the excluded bundle becomes the configuration's only excluded application.
        auto token = ApplicationIdentity::fromApplicationURL(excluded)->token();
        auto configuration = std::make_shared<platform::TunnelProviderProtocol>();
        configuration->providerConfiguration = nlohmann::json{{"schema", 1}, {"excludedApplications", {*token}}};
        system = LinuxProxySystem::create(configuration, intercept);
        auto monitor = std::make_unique<platform::FakePathMonitor>();
        // The fake monitor reports a satisfied path whose only interface is the physical one
        // given.
        monitor->setPath(platform::satisfiedPath({physical}));
        BypassProxyProvider::Dependencies dependencies;
        dependencies.monitor = std::move(monitor);
        provider = BypassProxyProvider::create(system, std::move(dependencies));
        system->setProvider(provider);
        std::promise<platform::proxy::OptionalError> started;
        // Blocks this thread until the provider reports how starting went; a failure becomes the
        // session's error.
        provider->startProxy({}, [&](platform::proxy::OptionalError failure) { started.set_value(failure); });
        if (auto failure = started.get_future().get())
          error = "start: " + failure->domain + " " + std::to_string(failure->code);
      }
      // Set once on every path, empty or not, so error() cannot wait forever.
      started_.set_value(error);
      {
        std::unique_lock lock(mutex_);
        // Holds the provider until the destructor asks to stop; the predicate covers a notify sent
        // before the wait began and spurious wakeups.
        wake_.wait(lock, [&] { return stopping_; });
      }
      if (provider) {
        std::promise<void> stopped;
        // Stops the provider and waits for it before stopping the system side.
        provider->stopProxy(0, [&] { stopped.set_value(); });
        stopped.get_future().wait();
      }
      if (system) system->stop();
    });
  }
  // Sets the flag under the lock, wakes the thread and joins, so the session has fully stopped
  // when the destructor returns.
  ~RestrictedSession() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  // Empty when the session runs.
  std::string error() { return future_.get(); }

 private:
  std::promise<std::string> started_;
  // Declared after started_ so it comes from an already built promise; get consumes it, so error()
  // may be called once.
  std::future<std::string> future_ = started_.get_future();
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

class UnitRestrictionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    net_ = TestNetwork::create(&why);
    // Without a test network the test is skipped, not failed.
    if (!net_) GTEST_SKIP() << why;
    auto restrictions = testing::readUnitRestrictions(KVR_SERVICE_UNIT, &why);
    ASSERT_TRUE(restrictions) << why;
    restrictions_ = *restrictions;
    const std::string ns = net_->clientNamespace();
    const std::string link = net_->clientInterface().name;
    // The tunnel's stand-in: unmarked packets leave from the second address.
    sh("ip -n " + ns + " addr add " + kTunnelSource + "/32 dev " + link);
    sh("ip -n " + ns + " route add " + std::string(TestNetwork::kServerAddress) + "/32 dev " + link + " src " +
       kTunnelSource + " table 100");
    // Unmarked packets use table 100, whose route to the server has kTunnelSource as source;
    // marked ones fall through to the main table and leave from the client address. The probes
    // report which one the server saw.
    sh("ip -n " + ns + " rule add not fwmark 0x4b56 table 100 pref 19286");
    // Serves in the server namespace and reports each client's address as seen there.
    who_ = std::make_unique<WhoServer>(net_->serverNamespace(), TestNetwork::kServerAddress);
    ASSERT_TRUE(who_->ok());

    // A user's private folder in /home with their applications; the
    // signing material beside it, where the service reads its anchors.
    home_ = "/home/kvr-unit-" + std::to_string(::getpid());
    std::filesystem::create_directories(home_ + "/pki");
    std::filesystem::create_directories(home_ + "/user/Applications");
    ::chmod(home_.c_str(), 0711);
    pki_ = std::make_unique<testing::TestPki>(home_ + "/pki");
    auto root = pki_->root("root");
    auto team = pki_->leaf(root, "team", "ABCDE12345");
    auto otherTeam = pki_->leaf(root, "other", "ZYXWV98765");
    pki_->trust("", root.certificate);
    const std::string applications = home_ + "/user/Applications";
    excluded_ = testing::makeBundle(applications, "Excluded.app", "Probe", KVR_FLOW_PROBE);
    testing::signBundle(excluded_, team, "com.example.excluded", "Probe");
    other_ = testing::makeBundle(applications, "Other.app", "Probe", KVR_FLOW_PROBE);
    testing::signBundle(other_, otherTeam, "com.example.other", "Probe");
    // A second chown after the copy below also covers the library added later.
    sh("chown -R " + std::to_string(kUser) + ":" + std::to_string(kUser) + " " + home_ + "/user");
    // A library of the user's, to be preloaded.
    planted_ = home_ + "/user/evil.so";
    std::filesystem::copy_file("/lib/x86_64-linux-gnu/libm.so.6", planted_);
    sh("chown -R " + std::to_string(kUser) + ":" + std::to_string(kUser) + " " + home_ + "/user");
    ::chmod((home_ + "/user").c_str(), 0700);
  }
  // Runs even after a failing test; home_ is empty, and nothing is removed, if SetUp returned
  // before setting it.
  void TearDown() override {
    platform::proxy::removeAppProxyLeftovers();
    if (!home_.empty()) std::filesystem::remove_all(home_);
  }

  // setpriv sets the real and effective uid and gid and drops supplementary groups before running
  // the command; {"/x","udp"} becomes
  // {"/usr/bin/setpriv","--reuid=65534","--regid=65534","--clear-groups","/x","udp"}.
  static std::vector<std::string> userCommand(std::vector<std::string> command, uid_t user = kUser) {
    std::vector<std::string> args{"/usr/bin/setpriv", "--reuid=" + std::to_string(user),
                                  "--regid=" + std::to_string(user), "--clear-groups"};
    args.insert(args.end(), command.begin(), command.end());
    return args;
  }
  // Runs the flow probe (a copy of it, given by path) as the other user.
  static std::pair<std::string, bool> asUser(const std::string& program, const std::string& mode) {
    // The probe prints the address the server saw; for TCP it also echoes 100000 bytes and appends
    // " ok" when they came back whole.
    std::vector<std::string> command{program, mode, TestNetwork::kServerAddress, std::to_string(WhoServer::kPort)};
    if (mode == "tcp") command.push_back("100000");
    return testing::runProgram(userCommand(command));
  }

  // Toggles IPv6 in the client namespace through sysctl for all, default and lo.
  void setIPv6(bool on) {
    for (const char* device : {"all", "default", "lo"})
      sh("ip netns exec " + net_->clientNamespace() + " sysctl -qw net.ipv6.conf." + device +
         ".disable_ipv6=" + (on ? "0" : "1"));
  }

  std::unique_ptr<TestNetwork> net_;
  std::unique_ptr<WhoServer> who_;
  std::unique_ptr<testing::TestPki> pki_;
  testing::UnitRestrictions restrictions_;
  std::string home_, excluded_, other_, planted_;
};

TEST_F(UnitRestrictionsTest, OnlyTheExcludedBundleOfAnotherUserLeavesDirectly) {
  // The directory of the user's bundles is closed to others, root included
  // (without the right to read and search past permissions).
  ASSERT_EQ(asUser(excluded_ + "/Contents/MacOS/Probe", "udp").second, true);
  const std::string direct = std::string(TestNetwork::kClientAddress);
  const std::string tunnel = kTunnelSource;
  // Each pass builds a fresh session and ends it before the next; IPv6 is turned back on after the
  // loop.
  for (bool ipv6 : {true, false}) {
    SCOPED_TRACE(ipv6 ? "IPv6 on" : "IPv6 switched off");
    setIPv6(ipv6);
    RestrictedSession session(restrictions_, excluded_, net_->clientInterface());
    ASSERT_EQ(session.error(), "");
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
      // Compares the probe's output and exit status together; only the excluded bundle should show
      // the client address.
      EXPECT_EQ(asUser(c.program, "tcp"), std::make_pair(c.seen + " ok", true));
      EXPECT_EQ(asUser(c.program, "udp"), std::make_pair(c.seen, true));
    }
  }
  setIPv6(true);
}

// A program started as the other user whose first line of output is read;
// killed at the end.
class Background {
 public:
  // Reads only up to the first line break, so the child keeps running; the constructor blocks
  // until that line arrives or the output closes.
  explicit Background(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    char c;
    while (pid_ > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') line_ += c;
    ::close(out[0]);
  }
  // SIGKILL, then waitpid reaps the child so no zombie remains.
  ~Background() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  const std::string& line() const { return line_; }

 private:
  pid_t pid_ = -1;
  std::string line_;
};

TEST_F(UnitRestrictionsTest, EscapesFromTheExcludedBundleGoThroughTheTunnel) {
  const std::string excluded = excluded_ + "/Contents/MacOS/Probe";
  const std::string server = TestNetwork::kServerAddress, port = std::to_string(WhoServer::kPort);
  const std::string direct = std::string(TestNetwork::kClientAddress);
  const std::string tunnel = kTunnelSource;
  for (bool ipv6 : {true, false}) {
    SCOPED_TRACE(ipv6 ? "IPv6 on" : "IPv6 switched off");
    setIPv6(ipv6);
    RestrictedSession session(restrictions_, excluded_, net_->clientInterface());
    ASSERT_EQ(session.error(), "");
    struct Case {
      const char* name;
      std::vector<std::string> command;
      std::string seen;
    } cases[] = {
        {"the excluded bundle itself", {excluded, "tcp", server, port, "1000"}, direct + " ok"},
        {"a library of the user's preloaded (TCP)",
         {"/usr/bin/env", "LD_PRELOAD=" + planted_, excluded, "tcp", server, port, "1000"},
         tunnel + " ok"},
        {"a library of the user's preloaded (UDP)",
         {"/usr/bin/env", "LD_PRELOAD=" + planted_, excluded, "udp", server, port},
         tunnel},
        {"the bundle traced by a plain program", {KVR_FLOW_PROBE, "traced", excluded, "udp", server, port}, tunnel},
        {"a plain program's TCP socket inherited by the bundle",
         {KVR_FLOW_PROBE, "inherit", "tcp", server, port, excluded},
         tunnel + " ok"},
        {"a plain program's UDP socket inherited by the bundle",
         {KVR_FLOW_PROBE, "inherit", "udp", server, port, excluded},
         tunnel},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // Each command runs as kUser; every one of them except the bundle run directly should show
      // the tunnel's address.
      EXPECT_EQ(testing::runProgram(userCommand(c.command)), std::make_pair(c.seen, true));
    }
    {
      SCOPED_TRACE("a plain program joining the bundle's UDP port with SO_REUSEPORT");
      // Both processes bind this same local UDP port; the background one keeps its socket while
      // the second joins it.
      const std::string shared = "40777";
      Background genuine(userCommand({excluded, "udp-keep", server, port, shared, "30"}));
      // The bundle's own socket on the shared port still leaves directly.
      EXPECT_EQ(genuine.line(), direct);
      // The plain program sharing the port through SO_REUSEPORT must still be seen from the tunnel
      // address.
      EXPECT_EQ(testing::runProgram(userCommand({KVR_FLOW_PROBE, "udp-reuse", server, port, shared})),
                std::make_pair(tunnel, true));
    }
  }
  setIPv6(true);
}

TEST_F(UnitRestrictionsTest, ASessionChangesItsOwnersFlowsOnly) {
  const std::string excluded = excluded_ + "/Contents/MacOS/Probe";
  const std::string server = TestNetwork::kServerAddress, port = std::to_string(WhoServer::kPort);
  const std::string direct = std::string(TestNetwork::kClientAddress);
  const std::string tunnel = kTunnelSource;
  using platform::proxy::interceptOptionsFor;
  // interceptOptionsFor limits each session to the given user's flows, so two sessions run side by
  // side.
  RestrictedSession mine(restrictions_, excluded_, net_->clientInterface(), interceptOptionsFor(kUser));
  ASSERT_EQ(mine.error(), "");
  // Another user's session starts beside it.
  auto theirs = std::make_unique<RestrictedSession>(restrictions_, excluded_, net_->clientInterface(),
                                                    interceptOptionsFor(kOtherUser));
  ASSERT_EQ(theirs->error(), "");
  struct Case {
    const char* name;
    std::vector<std::string> command;
    std::string seen;
  } cases[] = {
      {"the owner's excluded bundle", userCommand({excluded, "tcp", server, port, "1000"}), direct + " ok"},
      {"the owner's plain program", userCommand({KVR_FLOW_PROBE, "udp", server, port}), tunnel},
      {"the bundle run by root, who has no session", {excluded, "tcp", server, port, "1000"}, tunnel + " ok"},
      {"the bundle's UDP run by root", {excluded, "udp", server, port}, tunnel},
      {"the other user's plain program", userCommand({KVR_FLOW_PROBE, "tcp", server, port, "1000"}, kOtherUser),
       tunnel + " ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(testing::runProgram(c.command), std::make_pair(c.seen, true));
  }
  // The other session ends; this one goes on as before.
  theirs.reset();
  // After the other session stops, the owner's bundle still leaves directly, over both UDP and
  // TCP.
  EXPECT_EQ(testing::runProgram(userCommand({excluded, "udp", server, port})), std::make_pair(direct, true));
  EXPECT_EQ(testing::runProgram(userCommand({excluded, "tcp", server, port, "1000"})),
            std::make_pair(direct + " ok", true));
}

}  // namespace
}  // namespace kvr
