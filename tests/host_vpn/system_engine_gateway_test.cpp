// The system IKEv2 engine end to end: Debian's charon is the client
// namespace's system IKEv2 service (its own vici socket and configuration
// folder, kernel-libipsec), KelvoraNetwork runs in that namespace and drives
// it over vici, the password item lives in a real Secret Service (run under
// tests/keychain/run_with_keyring.sh), and the real test gateway answers.
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "extension/service/service.h"
#include "host/vpn/kelvora_vpn.h"
#include "platform/nevpn/service_preferences.h"
#include "platform/secretitem/secret_service_password_items.h"
#include "tests/host_vpn/engine_support.h"
#include "tests/support/client_charon/client_charon.h"
#include "tests/support/gateway/test_gateway.h"

// Declared so that posix_spawnp in startService can hand this test's own environment to the
// spawned service process.
extern char** environ;

namespace kvr::host {
namespace {

using namespace std::chrono_literals;
using kvr::testing::ClientCharon;
using kvr::testing::GatewayOptions;
using kvr::testing::TestGateway;
using testing::Answer;
using testing::recorder;

// The only password the gateway accepts for alice (set in SetUp); the wrong-password test relies
// on any other string failing authentication.
constexpr const char* kPassword = "System-engine-gw-5150";

// Runs the Qt event loop in slices of up to 50 ms until done() holds or the limit passes, then
// asks done() once more, so a condition that turns true during the last slice still counts as
// success.
template <typename Done>
bool turnUntil(Done done, std::chrono::seconds limit = 90s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < end) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  return done();
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Each test gets its own gateway, client charon and service process, which TearDown takes down in
// reverse order; the engine talks to the service only through the socket at socketPath.
class SystemEngineGatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without an unlocked keyring the Secret Service items cannot be written, so the whole fixture
    // is skipped rather than failed.
    const char* mode = std::getenv("KVR_KEYRING_MODE");
    if (!mode || std::string(mode) != "unlocked") GTEST_SKIP() << "needs a keyring (run_with_keyring.sh unlocked)";
    if (auto reason = TestGateway::unavailableReason()) GTEST_SKIP() << "real gateway unavailable: " << *reason;
    GatewayOptions options;
    // alice is the single account; connectArguments always uses her name.
    options.users = {{"alice", kPassword}};
    gateway = std::make_unique<TestGateway>(options);
    // The client charon is built from the gateway, so it must come after the gateway here and be
    // reset before it in TearDown.
    charon = std::make_unique<ClientCharon>(*gateway);
    // The process id in the folder name keeps parallel runs from sharing a state folder or socket.
    folder = std::filesystem::temp_directory_path() / ("kvr-system-gw-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    socketPath = (folder / "run" / "network.sock").string();
    // The service must already answer on socketPath before the engine's preferences are created
    // against that path.
    startService();
    // No virtual clock is passed here, unlike the double-based tests, so waits in this file run in
    // real time.
    engine = KelvoraVpn::create({nevpn::ServiceVPNPreferences::create(socketPath),
                                 secretitem::makeSecretServicePasswordItems(), nullptr});
  }

  void TearDown() override {
    // The engine goes first so that it stops using the service before the service receives
    // SIGTERM.
    engine.reset();
    // service stays -1 when SetUp was skipped or the spawn failed, so no signal is sent to an
    // unrelated pid.
    if (service > 0) {
      kill(service, SIGTERM);
      // Reaping the process before removing the folder keeps it from still writing into the state
      // folder or socket while they are deleted.
      waitpid(service, nullptr, 0);
    }
    // The client charon's log is attached only to failing tests, as an extra failure message that
    // carries the whole file.
    if (HasFailure() && charon) {
      std::ifstream log(charon->logFile());
      std::stringstream text;
      text << log.rdbuf();
      ADD_FAILURE() << "client charon log:\n" << text.str();
    }
    charon.reset();
    gateway.reset();
    if (!folder.empty()) std::filesystem::remove_all(folder);
  }

  void startService() {
    // ip netns exec runs the service inside the gateway's client namespace, next to the client
    // charon whose vici socket it is given; KVR_SERVICE_PROGRAM and KVR_VICI_HELPER come from the
    // build.
    std::vector<std::string> args{"ip", "netns", "exec", gateway->clientNamespace(), KVR_SERVICE_PROGRAM,
                                  "--socket", socketPath, "--state", (folder / "state").string(),
                                  "--vici", charon->viciUri(), "--vici-helper", KVR_VICI_HELPER};
    std::vector<char*> argv;
    // argv points into the strings owned by args, so args must stay alive until posix_spawnp
    // returns; the trailing nullptr ends the list.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    ASSERT_EQ(posix_spawnp(&service, "ip", nullptr, nullptr, argv.data(), environ), 0);
    // Up to 1000 tries 10 ms apart (about ten seconds plus connect time) until a fresh client
    // connects and gets an answer to "hello".
    for (int attempt = 0; attempt < 1000; ++attempt) {
      service::ServiceClient client(socketPath);
      if (client.connected() && client.call({{"op", "hello"}})) return;
      std::this_thread::sleep_for(10ms);
    }
    // FAIL returns only from startService; SetUp still goes on to create the engine.
    FAIL() << "the service never answered";
  }

  // Enqueues one method and pumps events for up to 60 s; an unanswered call is reported with
  // EXPECT, so the Answer is still returned and later checks fail on its empty fields.
  std::shared_ptr<Answer> call(std::string method, toolkit::EncodableValue arguments = {}) {
    auto answer = std::make_shared<Answer>();
    engine->enqueue({std::move(method), std::move(arguments)}, recorder(answer));
    EXPECT_TRUE(turnUntil([&] { return answer->answered(); }, 60s)) << method;
    return answer;
  }
  toolkit::EncodableMap connectArguments(const std::string& password) {
    return toolkit::EncodableMap{{"server", gateway->serverName()},
                                 {"username", "alice"},
                                 {"password", password},
                                 {"chinaBypass", false},
                                 {"excludedApplications", toolkit::EncodableList{}}};
  }
  // Reads "state" once a second until it is one of the wanted states.
  std::shared_ptr<Answer> stateUntil(std::initializer_list<const char*> wanted) {
    // last keeps the most recent reply, so if the 90 s limit runs out the caller receives the last
    // state seen and its ASSERT reports it.
    std::shared_ptr<Answer> last;
    turnUntil([&] {
      last = call("state");
      for (const char* state : wanted) {
        if (last->state() == state) return true;
      }
      // The one-second pause pumps events instead of sleeping, so the engine and the service keep
      // working between polls.
      const auto pause = std::chrono::steady_clock::now() + 1s;
      while (std::chrono::steady_clock::now() < pause) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
      return false;
    });
    return last;
  }
  // 0x6a01 below is the query id this check passes to the gateway; it is compared with the given
  // address in the gateway's record.
  bool dnsThroughTunnel(std::uint16_t id) { return gateway->dnsAnswered(id, "203.0.113.100"); }
  std::string charonLog() const {
    std::ifstream log(charon->logFile());
    std::stringstream text;
    text << log.rdbuf();
    return text.str();
  }

  std::unique_ptr<TestGateway> gateway;
  std::unique_ptr<ClientCharon> charon;
  std::filesystem::path folder;
  std::string socketPath;
  pid_t service = -1;
  std::shared_ptr<KelvoraVpn> engine;
};

TEST_F(SystemEngineGatewayTest, ConnectsCarriesDnsAndStopsCleanly) {
  auto connect = call("connect", connectArguments(kPassword));
  ASSERT_EQ(connect->code(), "ok");
  // Waiting also for "disconnected" lets a tunnel that fails end the poll early instead of running
  // out the 90 s.
  auto state = stateUntil({"connected", "disconnected"});
  ASSERT_EQ(state->state(), "connected");
  EXPECT_EQ(state->field("server"), gateway->serverName());
  // Both ends are checked: the gateway lists an established SA and the client charon has loaded a
  // connection whose name starts with "kelvora-".
  EXPECT_TRUE(contains(gateway->swanctl({"--list-sas"}), "ESTABLISHED"));
  EXPECT_TRUE(contains(charon->swanctl({"--list-conns"}), "kelvora-"));
  std::ifstream resolv(charon->resolvFile());
  std::stringstream servers;
  servers << resolv.rdbuf();
  // The resolver file the client charon writes must contain the DNS server that was pushed through
  // the tunnel.
  EXPECT_TRUE(contains(servers.str(), "203.0.113.53")) << servers.str();
  EXPECT_TRUE(dnsThroughTunnel(0x6a01));

  auto disconnect = call("disconnect");
  EXPECT_EQ(disconnect->code(), "ok");
  // The state is read once without polling, so the disconnect's "ok" must arrive only after the
  // tunnel is already down.
  auto after = call("state");
  EXPECT_EQ(after->state(), "disconnected");
  EXPECT_EQ(after->field("error"), "<none>");
  EXPECT_FALSE(contains(gateway->swanctl({"--list-sas"}), "ESTABLISHED"));
  EXPECT_FALSE(contains(charon->swanctl({"--list-conns"}), "kelvora-"));
  // The engine also removes the pre-shared key it loaded into charon, as this log line from the
  // client charon shows.
  EXPECT_TRUE(contains(charonLog(), "unloaded shared key with id 'kelvora-"));
  // The password item is gone.
  auto items = secretitem::makeSecretServicePasswordItems();
  std::optional<secretitem::DeleteResult> removed;
  // The coroutine starts at once and writes its result through out; remove keeps the task alive,
  // and removed lives until the wait below ends.
  auto remove = [](std::shared_ptr<secretitem::PasswordItems> items,
                   std::optional<secretitem::DeleteResult>* out) -> QCoro::Task<void> {
    *out = co_await items->remove();
  }(items, &removed);
  ASSERT_TRUE(turnUntil([&] { return removed.has_value(); }, 20s));
  EXPECT_EQ(*removed, secretitem::DeleteResult::notFound);
}

TEST_F(SystemEngineGatewayTest, WrongPasswordEndsDisconnectedWithAuthenticationFailed) {
  auto connect = call("connect", connectArguments("not the password"));
  ASSERT_EQ(connect->code(), "ok");
  // A failed authentication is expected to end in disconnected, so that is the only state waited
  // for.
  auto state = stateUntil({"disconnected"});
  EXPECT_EQ(state->state(), "disconnected");
  EXPECT_EQ(state->field("error"), "authentication_failed");
  EXPECT_EQ(call("disconnect")->code(), "ok");
  EXPECT_EQ(call("state")->field("error"), "<none>");
}

}  // namespace
}  // namespace kvr::host
