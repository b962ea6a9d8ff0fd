// Sessions belong to a login: against a logind stand-in on a private bus, a
// user's sessions end when their last login session ends or is closing, and
// not while another of their logins goes on; other users' and root's
// sessions stay.
#include "extension/service/login_watch.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "extension/service/service_core.h"
#include "tests/service/fake_backend.h"
#include "tests/service/private_bus.h"

using namespace std::chrono_literals;

namespace kvr::service {
namespace {

using nevpn::ProfileKind;
using nlohmann::json;
using testing::FakeSessions;

bool waitUntil(const std::function<bool()>& done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

class LoginWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = std::filesystem::temp_directory_path() / ("kvr-logins-" + std::to_string(getpid()));
    std::filesystem::remove_all(folder);
    bus = std::make_unique<testing::PrivateBus>(folder / "bus");
    logind = std::make_unique<testing::ChildProcess>(std::vector<std::string>{KVR_LOGIND_DOUBLE, bus->address()});
    ASSERT_EQ(logind->readLine(), "ready");
    CoreOptions options;
    options.stateFolder = folder / "state";
    options.factories[ProfileKind::packetTunnel] = FakeSessions::factory(sessions);
    options.factories[ProfileKind::appProxy] = FakeSessions::factory(sessions);
    core = std::make_unique<ServiceCore>(options);
  }
  void TearDown() override {
    watch.reset();
    core.reset();
    logind.reset();
    bus.reset();
    std::filesystem::remove_all(folder);
  }

  void tell(const std::string& command) {
    ASSERT_TRUE(logind->writeLine(command));
    ASSERT_EQ(logind->readLine(), "ok");
  }

  // Starts a session of kind for uid; its backend.
  std::shared_ptr<FakeSessions::Backend> startSession(uid_t uid, ProfileKind kind) {
    auto client = std::make_shared<Client>();
    client->uid = uid;
    nevpn::Profile profile;
    profile.kind = kind;
    profile.enabled = true;
    nevpn::TunnelProviderProtocol protocol;
    protocol.serverAddress = "1.vpn.kelvora.example";
    profile.protocolConfiguration = protocol;
    auto text = json{{"op", "save"}, {"profile", nevpn::profileToJson(profile)}}.dump();
    auto saved = json::parse(core->handle(client, text));
    text = json{{"op", "start"}, {"identifier", saved["profile"]["identifier"]}}.dump();
    EXPECT_EQ(json::parse(core->handle(client, text))["ok"], true);
    std::lock_guard lock(sessions->mutex);
    return sessions->started.back();
  }

  void watchLogins() {
    LoginWatchOptions options;
    options.busAddress = bus->address();
    options.owners = [this] { return core->sessionOwners(); };
    options.endSessionsOf = [this](uid_t uid) { core->stopSessionsOf(uid); };
    options.recheck = 100ms;
    options.looked = [this] { ++looks; };
    watch = std::make_unique<LoginWatch>(options);
    ASSERT_TRUE(watch->start());
  }

  // Waits for two more looks, so the watch has seen the latest state.
  void settle() {
    const int from = looks.load();
    ASSERT_TRUE(waitUntil([&] { return looks.load() >= from + 2; }));
  }

  std::filesystem::path folder;
  std::unique_ptr<testing::PrivateBus> bus;
  std::unique_ptr<testing::ChildProcess> logind;
  std::shared_ptr<FakeSessions> sessions = std::make_shared<FakeSessions>();
  std::unique_ptr<ServiceCore> core;
  std::unique_ptr<LoginWatch> watch;
  std::atomic<int> looks{0};
};

TEST_F(LoginWatchTest, AUsersSessionsEndWithTheirLastLogin) {
  tell("add 1 1000");
  tell("add 2 1000");
  tell("add 3 1001");
  auto alice = startSession(1000, ProfileKind::packetTunnel);
  auto bob = startSession(1001, ProfileKind::appProxy);
  watchLogins();
  settle();
  EXPECT_FALSE(alice->stopped);
  EXPECT_FALSE(bob->stopped);

  // One of two logins ends: the other still holds the session.
  tell("remove 1");
  settle();
  EXPECT_FALSE(alice->stopped);

  // The last one is closing (processes left behind): the session ends.
  tell("state 2 closing");
  ASSERT_TRUE(waitUntil([&] { return alice->stopped; }));
  EXPECT_FALSE(bob->stopped);

  tell("remove 3");
  ASSERT_TRUE(waitUntil([&] { return bob->stopped; }));
  EXPECT_EQ(core->sessionOwners(), std::vector<uid_t>{});

  // Root drives the service without a login: its session stays.
  auto root = startSession(0, ProfileKind::packetTunnel);
  settle();
  EXPECT_FALSE(root->stopped);
}

TEST_F(LoginWatchTest, WithoutLogindNothingEnds) {
  auto alice = startSession(1000, ProfileKind::packetTunnel);
  logind.reset();  // the bus stays, nobody answers for logind
  watchLogins();
  settle();
  EXPECT_FALSE(alice->stopped);
}

}  // namespace
}  // namespace kvr::service
