// The pass engine end to end: KelvoraNetwork runs as a program in the client
// namespace of a real test gateway, the engine reaches it through the
// host-side preferences on its socket, starts a packet tunnel with the China
// option, reads "connected", sends DNS through the tunnel and stops cleanly.
// The extension's activation is the real one: the running service answers it.
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <thread>

#include <kelvora/build_settings.h>

#include "extension/service/service.h"
#include "host/vpn/apple_pass_vpn.h"
#include "platform/nevpn/service_preferences.h"
#include "platform/sysext/linux_extension_manager.h"
#include "tests/support/gateway/test_gateway.h"
#include "tests/support/shell/shell.h"

// Runs the pass engine against a real test gateway; environ is handed to posix_spawnp so the
// service inherits this process's environment. SetUp skips when the gateway cannot be used,
// otherwise bringUp starts the gateway with user alice and spawns the service inside the gateway's
// client namespace, waiting until it answers hello on its socket. Each test builds ApplePassVpn
// over preferences and an extension manager that both talk to that socket, drives its connect,
// state and stop tasks through the capture helpers and turnUntil, and checks the tunnel state, the
// gateway's security associations and that no tun link remains. TearDown stops the service, checks
// the machine's resolver file is unchanged and removes the folders.
extern char** environ;

namespace kvr::host {
namespace {

using namespace std::chrono_literals;
using kvr::testing::GatewayOptions;
using kvr::testing::TestGateway;

constexpr const char* kPassword = "Pass-engine-gw-8812";

// Runs the event loop in real time until done(); the bound only keeps a
// broken peer from hanging the test.
template <typename Done>
bool turnUntil(Done done, std::chrono::seconds limit = 90s) {
  // The deadline uses the steady clock so a wall-clock change cannot stretch or cut it; each round
  // waits up to 50 ms for events.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < end) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  // done is read once more, so a result that came in on the last round counts even after the
  // deadline.
  return done();
}

struct Outcome {
  bool done = false;
  std::string result;
};
// Turns how the task ended into text, "ok", the pass error's name, "system:" with the message, or
// "other", and sets done only after that, so a waiter polling done reads a final result.
QCoro::Task<void> capture(QCoro::Task<void> task, std::shared_ptr<Outcome> out) {
  try {
    co_await task;
    out->result = "ok";
  } catch (const PassFailure& failure) {
    out->result = toString(failure.error());
  } catch (const SystemFailure& failure) {
    out->result = "system:" + failure.error().message;
  } catch (...) {
    out->result = "other";
  }
  out->done = true;
}
// Any exception becomes "failed" and leaves out as it was.
QCoro::Task<void> captureState(QCoro::Task<toolkit::EncodableMap> task, std::shared_ptr<toolkit::EncodableMap> out,
                               std::shared_ptr<Outcome> outcome) {
  try {
    *out = co_await task;
    outcome->result = "ok";
  } catch (...) {
    outcome->result = "failed";
  }
  outcome->done = true;
}

class PassEngineGatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp; the body is skipped, but TearDown still runs, with no gateway
    // and service still -1, which its guards allow for.
    if (auto reason = TestGateway::unavailableReason()) GTEST_SKIP() << "real gateway unavailable: " << *reason;
    // Subclasses whose bringsUpItself returns true call bringUp from the test body with their own
    // options.
    if (!bringsUpItself()) bringUp({});
  }
  // A test that needs another gateway or trust brings them up itself.
  virtual bool bringsUpItself() const { return false; }

  // The gateway (with user alice) and the service in its client namespace,
  // trusting the gateway's CA, or the CA that issued nothing.
  void bringUp(GatewayOptions options, bool trustOtherCa = false) {
    // Assigning users replaces any the caller set, so each gateway here has alice with kPassword
    // as its only user.
    options.users = {{"alice", kPassword}};
    gateway = std::make_unique<TestGateway>(options);
    // The process id keeps test runs on one machine from sharing a folder.
    folder = std::filesystem::temp_directory_path() / ("kvr-pass-gw-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    socketPath = (folder / "run" / "network.sock").string();
    // The service resolves the gateway's name, and manages a resolv.conf of the namespace's own.
    machineResolver = fileText("/etc/resolv.conf");
    hostsFolder = gateway->writeClientEtc();
    // With trustOtherCa the service trusts a CA that issued nothing, which is what the
    // untrusted_ca case needs.
    startService(trustOtherCa ? gateway->otherCaFile() : gateway->caFile());
  }

  void TearDown() override {
    // service starts at -1, so a test that never spawned signals nothing; waitpid reaps the child
    // before the folders it uses are removed.
    if (service > 0) {
      kill(service, SIGTERM);
      waitpid(service, nullptr, 0);
    }
    // Checked only when a gateway was brought up, since that is where machineResolver is read.
    if (gateway) {
      EXPECT_EQ(fileText("/etc/resolv.conf"), machineResolver) << "the machine's resolver file changed";
    }
    gateway.reset();
    if (!hostsFolder.empty()) std::filesystem::remove_all(hostsFolder);
    if (!folder.empty()) std::filesystem::remove_all(folder);
  }

  void startService(const std::string& anchors) {
    // ip netns exec runs env in the client namespace, and env sets SSL_CERT_FILE to the chosen
    // trust file before starting the service with its socket and state paths.
    std::vector<std::string> args{"ip", "netns", "exec", gateway->clientNamespace(), "env",
                                  "SSL_CERT_FILE=" + anchors, KVR_SERVICE_PROGRAM, "--socket", socketPath,
                                  "--state", (folder / "state").string()};
    std::vector<char*> argv;
    // argv points into the strings of args, so args must outlive the spawn call; the list ends
    // with a null pointer as the exec family requires.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    ASSERT_EQ(posix_spawnp(&service, "ip", nullptr, nullptr, argv.data(), environ), 0);
    // Up to 1000 attempts with 10 ms sleeps, about ten seconds plus the time of the calls, for the
    // socket to appear and the service to answer hello.
    for (int attempt = 0; attempt < 1000; ++attempt) {
      service::ServiceClient client(socketPath);
      if (client.connected() && client.call({{"op", "hello"}})) return;
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "the service never answered";
  }

  toolkit::EncodableMap readState(ApplePassVpn& engine) {
    auto map = std::make_shared<toolkit::EncodableMap>();
    auto outcome = std::make_shared<Outcome>();
    // task keeps the coroutine alive while turnUntil pumps events; if the 20 s run out, the map
    // returned is still empty.
    auto task = captureState(engine.state(), map, outcome);
    EXPECT_TRUE(turnUntil([&] { return outcome->done; }, 20s));
    return *map;
  }
  static std::string stateOf(const toolkit::EncodableMap& map) {
    const auto* state = map.find("state");
    return state && state->ifString() ? *state->ifString() : "<none>";
  }

  bool dnsAnswered(std::uint16_t id) { return gateway->dnsAnswered(id); }

  std::unique_ptr<TestGateway> gateway;
  std::filesystem::path folder, hostsFolder;
  std::string machineResolver;

  static std::string fileText(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string socketPath;
  pid_t service = -1;
};

TEST_F(PassEngineGatewayTest, ChinaOptionTunnelComesUpAndStopsCleanly) {
  // The preferences and the extension manager both use the service's socket, so activation and the
  // tunnel profile reach the same running service; systemd stays off because the service here is a
  // spawned process.
  auto preferences = nevpn::ServiceVPNPreferences::create(socketPath);
  sysext::LinuxExtensionOptions extension;
  extension.socketPath = socketPath;
  extension.bundleVersion = KVR_EXTENSION_VERSION;
  extension.systemd = false;
  ApplePassVpn::Environment environment;
  environment.preferences = preferences;
  environment.activation = ExtensionActivation::create(sysext::LinuxExtensionManager::create(extension));
  auto engine = ApplePassVpn::create(environment);

  auto connected = std::make_shared<Outcome>();
  // true is the China option, and the empty list excludes no applications.
  auto connect = capture(engine->connect(gateway->serverName(), "alice", kPassword, true, {}), connected);
  ASSERT_TRUE(turnUntil([&] { return connected->done; }));
  ASSERT_EQ(connected->result, "ok");

  std::string state;
  // Each round reads the state anew and stops at either settled state, so a failed start ends the
  // wait early instead of running out the 90 s limit.
  ASSERT_TRUE(turnUntil([&] {
    state = stateOf(readState(*engine));
    return state == "connected" || state == "disconnected";
  }));
  ASSERT_EQ(state, "connected");
  // Asks the gateway whether it answered the DNS query carrying this id.
  EXPECT_TRUE(dnsAnswered(0x5d01));
  // While the tunnel is up, the gateway's list of security associations shows ESTABLISHED; after
  // stop it must not.
  EXPECT_NE(gateway->swanctl({"--list-sas"}).find("ESTABLISHED"), std::string::npos);

  auto stopped = std::make_shared<Outcome>();
  auto stop = capture(engine->stop(), stopped);
  ASSERT_TRUE(turnUntil([&] { return stopped->done; }));
  EXPECT_EQ(stopped->result, "ok");
  auto after = readState(*engine);
  EXPECT_EQ(stateOf(after), "disconnected");
  // A clean stop leaves no error key in the state map.
  EXPECT_FALSE(after.find("error"));
  EXPECT_EQ(gateway->swanctl({"--list-sas"}).find("ESTABLISHED"), std::string::npos);
  // Empty output means no tun device remains in the client namespace.
  EXPECT_EQ(kvr::testing::shellOutput("ip netns exec " + gateway->clientNamespace() + " ip -o link show type tun"), "");
}

// How a failed start ends, from the gateway's answer through the service's
// disconnect reason to the host's state: the subscriber never sees
// "connected", and the window can tell a refused user from the rest.
struct FailureCase {
  const char* name;
  const char* user;
  const char* password;
  std::function<void(GatewayOptions&)> configure;  // before the gateway starts
  // Passed to bringUp, so the service trusts the other CA instead of the gateway's.
  bool trustOtherCa;
  // After the gateway is up: nft rules in the gateway's own namespace.
  const char* gatewayRules;
  std::string server;  // empty: the gateway's name
  int code;            // the service's last disconnect error
  const char* error;   // the host's state error
};

class PassEngineFailure : public PassEngineGatewayTest, public ::testing::WithParamInterface<FailureCase> {
 protected:
  // Returning true keeps SetUp from bringing up a default gateway, since each case sets its
  // options and rules first.
  bool bringsUpItself() const override { return true; }
};

TEST_P(PassEngineFailure, EndsDisconnectedWithTheGatewaysReason) {
  const auto& c = GetParam();
  GatewayOptions options;
  if (c.configure) c.configure(options);
  bringUp(options, c.trustOtherCa);
  // An empty rules text skips nft; otherwise the rules reach nft through a here-document, and the
  // output must be exactly ok, so nft must print nothing.
  if (*c.gatewayRules) {
    ASSERT_EQ(kvr::testing::shellOutput(std::string("ip netns exec ") + gateway->gatewayNamespace() +
                                        " nft -f - <<'EOF'\n" + c.gatewayRules + "\nEOF\necho ok"),
              "ok\n");
  }
  auto preferences = nevpn::ServiceVPNPreferences::create(socketPath);
  sysext::LinuxExtensionOptions extension;
  extension.socketPath = socketPath;
  extension.bundleVersion = KVR_EXTENSION_VERSION;
  extension.systemd = false;
  ApplePassVpn::Environment environment;
  environment.preferences = preferences;
  environment.activation = ExtensionActivation::create(sysext::LinuxExtensionManager::create(extension));
  auto engine = ApplePassVpn::create(environment);
  // A subscriber of the user's statuses from before the start.
  service::ServiceClient watcher(socketPath);
  ASSERT_TRUE(watcher.call({{"op", "subscribe"}}));

  auto connected = std::make_shared<Outcome>();
  const std::string server = c.server.empty() ? gateway->serverName() : c.server;
  auto connect = capture(engine->connect(server, c.user, c.password, true, {}), connected);
  ASSERT_TRUE(turnUntil([&] { return connected->done; }));
  ASSERT_EQ(connected->result, "ok");

  toolkit::EncodableMap state;
  ASSERT_TRUE(turnUntil([&] {
    state = readState(*engine);
    // Waits until the state leaves connecting; the expected end is disconnected with an error
    // text.
    return stateOf(state) != "connecting";
  }));
  EXPECT_EQ(stateOf(state), "disconnected");
  const auto* error = state.find("error");
  ASSERT_TRUE(error && error->ifString());
  EXPECT_EQ(*error->ifString(), c.error);

  std::vector<std::string> seen;
  while (auto push = watcher.nextPush(0ms)) seen.push_back(push->value("status", ""));
  EXPECT_EQ(seen, (std::vector<std::string>{"connecting", "disconnected"}));

  service::ServiceClient client(socketPath);
  auto loaded = client.call({{"op", "loadAll"}, {"kind", "packetTunnel"}});
  // Exactly one packet tunnel profile must exist, and its identifier selects the status read next.
  ASSERT_TRUE(loaded && (*loaded)["profiles"].size() == 1u);
  auto status = client.call({{"op", "status"}, {"identifier", (*loaded)["profiles"][0]["profile"]["identifier"]}});
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["lastDisconnectError"]["domain"], nevpn::kVPNConnectionErrorDomain);
  // Streaming dump prints the whole status when the code differs from the case.
  EXPECT_EQ((*status)["lastDisconnectError"]["code"], c.code) << status->dump();
  EXPECT_EQ(kvr::testing::shellOutput("ip netns exec " + gateway->clientNamespace() + " ip -o link show type tun"), "");
}

// The gateway drops or refuses IKE in its own namespace.
constexpr const char* kDropIke =
    "table inet kvrtest {\n chain input {\n  type filter hook input priority 0;\n  udp dport { 500, 4500 } drop\n }\n}";
// reject answers the IKE packets where the rule above drops them, which the cases expect as
// serverDead and serverNotResponding.
constexpr const char* kRefuseIke =
    "table inet kvrtest {\n chain input {\n  type filter hook input priority 0;\n  udp dport { 500, 4500 } reject\n }\n}";

// Cases that change the gateway use configure or trustOtherCa, those that block IKE set
// gatewayRules, and unresolvable_name uses another name under the domain. Only the wrong password
// and unknown user cases expect authentication_failed; every other case reaches the host as
// remote_disconnected. The last lambda names each instance after its case.
INSTANTIATE_TEST_SUITE_P(
    Gateway, PassEngineFailure,
    ::testing::Values(
        FailureCase{"wrong_password", "alice", "not the password", nullptr, false, "", "", nevpn::authenticationFailed,
                    "authentication_failed"},
        FailureCase{"unknown_user", "mallory", kPassword, nullptr, false, "", "", nevpn::authenticationFailed,
                    "authentication_failed"},
        FailureCase{"certificate_for_another_host", "alice", kPassword,
                    [](GatewayOptions& options) { options.certificateHostName = std::string("2.") + KVR_VPN_DOMAIN; },
                    false, "", "", nevpn::serverCertificateInvalid, "remote_disconnected"},
        FailureCase{"untrusted_ca", "alice", kPassword, nullptr, true, "", "", nevpn::serverCertificateInvalid,
                    "remote_disconnected"},
        FailureCase{"silent_gateway", "alice", kPassword, nullptr, false, kDropIke, "", nevpn::serverNotResponding,
                    "remote_disconnected"},
        FailureCase{"unresolvable_name", "alice", kPassword, nullptr, false, "", std::string("9.") + KVR_VPN_DOMAIN,
                    nevpn::serverAddressResolutionFailed, "remote_disconnected"},
        FailureCase{"port_unreachable", "alice", kPassword, nullptr, false, kRefuseIke, "", nevpn::serverDead,
                    "remote_disconnected"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kvr::host
