// The service over its socket: who may talk to it, bounded and hostile
// connections, and a start that fails its checks with the real tunnel
// backend.
#include "extension/service/service.h"

#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <system_error>
#include <thread>

#include <kelvora/build_settings.h>

#include "extension/service/tunnel_session.h"

using namespace std::chrono_literals;

namespace kvr::service {
namespace {

constexpr gid_t kGroup = 42424;

class ServiceSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to serve other users";
    folder = std::filesystem::temp_directory_path() / ("kvr-service-" + std::to_string(getpid()));
    std::filesystem::remove_all(folder);
    options.socketPath = (folder / "run" / "network.sock").string();
    options.groupId = kGroup;
    options.core.stateFolder = folder / "state";
    options.core.version = "1.2.3";
    options.core.factories[nevpn::ProfileKind::packetTunnel] = tunnelSessionFactory({});
  }
  void start() {
    server = std::make_unique<Service>(options);
    ASSERT_TRUE(server->listen());
    thread = std::thread([this] { server->run(); });
  }
  void TearDown() override {
    if (server) {
      server->stop();
      if (thread.joinable()) thread.join();
      server.reset();
    }
    std::filesystem::remove_all(folder);
  }

  // Runs check as another user in a child; its exit code.
  int asUser(uid_t uid, gid_t gid, std::vector<gid_t> groups, const std::function<int()>& check) {
    pid_t child = fork();
    if (child == 0) {
      if (setgroups(groups.size(), groups.data()) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0) {
        _exit(90);
      }
      _exit(check());
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
  }

  std::filesystem::path folder;
  ServiceOptions options;
  std::unique_ptr<Service> server;
  std::thread thread;
};

TEST_F(ServiceSocketTest, SocketBelongsToTheGroup) {
  start();
  struct stat info {};
  ASSERT_EQ(stat(options.socketPath.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0660u);
  EXPECT_EQ(info.st_uid, 0u);
  EXPECT_EQ(info.st_gid, kGroup);
}

TEST_F(ServiceSocketTest, ServesRootAndMembersOnly) {
  start();
  // The file's mode is not the gate: the peer's credentials are.
  ASSERT_EQ(chmod(options.socketPath.c_str(), 0666), 0);
  struct Case {
    const char* who;
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
    bool served;
  };
  const Case cases[] = {
      {"root", 0, 0, {}, true},
      {"member by a supplementary group", 64001, 64001, {100, kGroup}, true},
      {"member by the primary group", 64002, kGroup, {}, true},
      {"not a member", 64003, 64003, {100}, false},
  };
  for (const auto& c : cases) {
    auto path = options.socketPath;
    int code = asUser(c.uid, c.gid, c.groups, [&] {
      ServiceClient client(path);
      if (!client.connected()) return 10;
      auto answer = client.call({{"op", "hello"}});
      if (!answer) return 11;
      if ((*answer)["ok"] == true) return (*answer)["uid"] == c.uid ? 0 : 12;
      return (*answer)["error"]["code"] == nevpn::accessDenied ? 1 : 13;
    });
    EXPECT_EQ(code, c.served ? 0 : 1) << c.who;
  }
}

TEST_F(ServiceSocketTest, HostileMessagesLeaveTheConnectionServed) {
  start();
  ServiceClient client(options.socketPath);
  ASSERT_TRUE(client.connected());
  const std::string cases[] = {
      std::string(kMaxMessage + 100, '{'), "", "{\"op\":1}", "[1,2,3]", std::string("{\"op\":\"hello\"\0}", 16),
      "{\"op\":\"start\",\"identifier\":\"" + std::string(70, 'a') + "\"}",
  };
  for (const auto& bytes : cases) {
    ASSERT_TRUE(client.sendRaw(bytes));
    auto answer = client.receive(10s);
    ASSERT_TRUE(answer) << bytes.substr(0, 40);
    EXPECT_EQ((*answer)["ok"], false) << bytes.substr(0, 40);
  }
  auto hello = client.call({{"op", "hello"}});
  ASSERT_TRUE(hello);
  EXPECT_EQ((*hello)["version"], "1.2.3");
}

TEST_F(ServiceSocketTest, ConnectionsAreBounded) {
  options.maxConnections = 3;
  options.maxConnectionsPerUser = 2;
  start();
  std::vector<std::unique_ptr<ServiceClient>> clients;
  for (int i = 0; i < 2; ++i) {
    clients.push_back(std::make_unique<ServiceClient>(options.socketPath));
    ASSERT_TRUE(clients.back()->call({{"op", "hello"}}));
  }
  ServiceClient third(options.socketPath);
  auto refused = third.call({{"op", "hello"}});
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["error"]["code"], nevpn::serviceUnavailable);
  // Another user still has room up to the overall bound.
  auto path = options.socketPath;
  EXPECT_EQ(asUser(64001, kGroup, {}, [&] {
              ServiceClient client(path);
              auto answer = client.call({{"op", "hello"}});
              return answer && (*answer)["ok"] == true ? 0 : 1;
            }),
            0);
  // A closed connection frees its place.
  clients.pop_back();
  std::optional<nlohmann::json> answer;
  for (int i = 0; i < 500; ++i) {
    ServiceClient again(options.socketPath);
    answer = again.call({{"op", "hello"}});
    if (answer && (*answer)["ok"] == true) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["ok"], true);
}

TEST_F(ServiceSocketTest, AThreadThatCannotStartCostsOnlyItsConnection) {
  auto failures = std::make_shared<std::atomic<int>>(1);
  options.startThread = [failures](std::function<void()> serve) {
    if (failures->fetch_sub(1) > 0) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    std::thread(std::move(serve)).detach();
  };
  start();
  ServiceClient unlucky(options.socketPath);
  EXPECT_FALSE(unlucky.call({{"op", "hello"}}));
  ServiceClient next(options.socketPath);
  auto hello = next.call({{"op", "hello"}});
  ASSERT_TRUE(hello);
  EXPECT_EQ((*hello)["ok"], true);
}

TEST_F(ServiceSocketTest, AnIdleConnectionIsClosedButASubscribedOneIsKept) {
  options.idleTimeout = 50ms;
  start();
  ServiceClient idle(options.socketPath), subscribed(options.socketPath);
  ASSERT_TRUE(idle.call({{"op", "hello"}}));
  ASSERT_TRUE(subscribed.call({{"op", "subscribe"}}));
  // The idle one sees its end of stream (the wait is bounded, the close is the event).
  EXPECT_FALSE(idle.receive(30s));
  EXPECT_FALSE(idle.call({{"op", "hello"}}));
  EXPECT_TRUE(subscribed.call({{"op", "hello"}}));
}

// A client that waits for pushes learns that the service went away (stopped,
// or killed and restarted by systemd), instead of waiting on a closed
// connection forever.
TEST_F(ServiceSocketTest, AClientSeesTheServiceGo) {
  start();
  ServiceClient client(options.socketPath);
  ASSERT_TRUE(client.call({{"op", "subscribe"}}));
  server->stop();
  thread.join();
  server.reset();
  for (int i = 0; i < 100 && client.connected(); ++i) EXPECT_FALSE(client.nextPush(100ms));
  EXPECT_FALSE(client.connected());
  EXPECT_FALSE(client.call({{"op", "hello"}}));
}

TEST_F(ServiceSocketTest, StartThatFailsItsChecksEndsDisconnectedWithTheError) {
  start();
  for (auto [configuration, code] : {std::pair{nlohmann::json{{"schema", "1"}, {"chinaBypass", false}}, 0},
                                     std::pair{nlohmann::json{{"schema", 1}, {"chinaBypass", false}}, 1}}) {
    ServiceClient client(options.socketPath);
    nevpn::Profile profile;
    profile.kind = nevpn::ProfileKind::packetTunnel;
    profile.enabled = true;
    nevpn::TunnelProviderProtocol protocol;
    protocol.serverAddress = std::string("1.") + KVR_VPN_DOMAIN;
    protocol.username = "alice";
    protocol.providerConfiguration = configuration;
    profile.protocolConfiguration = protocol;
    auto saved = client.call({{"op", "save"}, {"profile", nevpn::profileToJson(profile)}});
    ASSERT_TRUE(saved && (*saved)["ok"] == true);
    std::string id = (*saved)["profile"]["identifier"];
    ASSERT_EQ((*client.call({{"op", "subscribe"}}))["ok"], true);
    auto answer = client.call({{"op", "start"}, {"identifier", id}, {"options", {{"password", "pass\tword"}}}});
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["ok"], true);
    std::optional<nlohmann::json> push;
    while ((push = client.nextPush(30s)) && (*push)["status"] != "disconnected") {
    }
    ASSERT_TRUE(push);
    auto status = *client.call({{"op", "status"}, {"identifier", id}});
    EXPECT_EQ(status["status"], "disconnected");
    EXPECT_EQ(status["lastDisconnectError"]["domain"], nevpn::kVPNConnectionErrorDomain);
    EXPECT_EQ(status["lastDisconnectError"]["message"], "TunnelError " + std::to_string(code));
  }
}

}  // namespace
}  // namespace kvr::service
