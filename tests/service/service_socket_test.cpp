// The service over its socket: who may talk to it, bounded and hostile
// connections, and a start that fails its checks with the real tunnel
// backend.
#include "extension/service/service.h"

#include <grp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <future>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include <kelvora/build_settings.h>

#include "extension/service/tunnel_session.h"
#include "tests/service/fake_backend.h"
#include "tests/service/private_bus.h"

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

  // Runs check as another user in a child; its exit code. The child's pid
  // and start time are kept (read while it is a zombie, before it is reaped).
  int asUser(uid_t uid, gid_t gid, std::vector<gid_t> groups, const std::function<int()>& check) {
    pid_t child = fork();
    if (child == 0) {
      if (setgroups(groups.size(), groups.data()) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0) {
        _exit(90);
      }
      _exit(check());
    }
    siginfo_t info{};
    waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT);
    lastChild = child;
    lastChildStart = processStartTime(child).value_or(0);
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
  }

  // hello as another user, with a second request sent before the peer is
  // admitted: 0 served as that user (both answered), 1 refused access, else
  // a failure.
  int helloAs(uid_t uid, gid_t gid, std::vector<gid_t> groups) {
    auto path = options.socketPath;
    return asUser(uid, gid, std::move(groups), [&] {
      ServiceClient client(path);
      if (!client.connected()) return 10;
      auto helloId = client.send({{"op", "hello"}});
      auto loadId = client.send({{"op", "loadAll"}, {"kind", "packetTunnel"}});
      if (!helloId || !loadId) return 14;
      auto answer = client.answer(*helloId);
      if (!answer) return 11;
      if ((*answer)["ok"] != true) return (*answer)["error"]["code"] == nevpn::accessDenied ? 1 : 13;
      if ((*answer)["uid"] != uid) return 12;
      auto loaded = client.answer(*loadId);
      return loaded && (*loaded)["ok"] == true ? 0 : 15;
    });
  }

  pid_t lastChild = 0;
  std::uint64_t lastChildStart = 0;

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

// A private bus under dbus-daemon with the polkit stand-in on it.
class PrivatePolkit {
 public:
  PrivatePolkit(const std::filesystem::path& folder, std::vector<uid_t> granted)
      : log_(folder / "polkit.log"), bus_(folder) {
    std::vector<std::string> args{KVR_POLKIT_DOUBLE, bus_.address(), log_.string()};
    for (uid_t uid : granted) args.push_back(std::to_string(uid));
    double_ = std::make_unique<testing::ChildProcess>(args);
    ready_ = double_->readLine() == "ready";
  }
  bool ready() const { return ready_; }
  const std::string& address() const { return bus_.address(); }
  // The requests the stand-in answered, one line each.
  std::vector<std::string> requests() const {
    std::ifstream in(log_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  std::filesystem::path log_;
  testing::PrivateBus bus_;
  std::unique_ptr<testing::ChildProcess> double_;
  bool ready_ = false;
};

TEST_F(ServiceSocketTest, UsersOutsideTheGroupAreServedWhenPolkitAuthorizesTheirProcess) {
  PrivatePolkit polkit(folder / "polkit", {64010});
  ASSERT_TRUE(polkit.ready());
  std::string busAddress = polkit.address();
  options.authorize = [&busAddress](const PeerProcess& peer) {
    PolkitOptions asked;
    asked.busAddress = busAddress;
    asked.actionId = "example.kelvora.kelvora.network";
    asked.timeout = 20s;
    return polkitAuthorizes(asked, peer);
  };
  start();
  struct stat info {};
  ASSERT_EQ(stat(options.socketPath.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0666u) << "every local user may reach the service to be asked about";

  struct Case {
    const char* who;
    uid_t uid;
    std::vector<gid_t> groups;
    int answer;       // 0 served, 1 refused
    bool askPolkit;   // the process is the subject of a CheckAuthorization
  };
  const Case cases[] = {
      {"authorized by polkit", 64010, {100}, 0, true},
      {"refused by polkit", 64011, {100}, 1, true},
      {"a member of the group", 64012, {kGroup}, 0, false},
      {"root", 0, {}, 0, false},
  };
  for (const auto& c : cases) {
    const auto before = polkit.requests().size();
    EXPECT_EQ(helloAs(c.uid, c.uid == 0 ? 0 : c.uid, c.groups), c.answer) << c.who;
    const auto requests = polkit.requests();
    ASSERT_EQ(requests.size(), before + (c.askPolkit ? 1 : 0)) << c.who;
    if (!c.askPolkit) continue;
    std::ostringstream expected;
    // The peer's own process, with its start time and uid; interaction allowed.
    expected << "unix-process " << lastChild << " " << lastChildStart << " " << c.uid
             << " example.kelvora.kelvora.network 1";
    EXPECT_EQ(requests.back(), expected.str()) << c.who;
    EXPECT_NE(lastChildStart, 0u);
  }

  // Without an answer from polkit nobody outside the group is served.
  busAddress = "unix:path=" + (folder / "no-bus").string();
  EXPECT_EQ(helloAs(64010, 64010, {100}), 1);
  EXPECT_EQ(helloAs(64012, 64012, {kGroup}), 0);
}

TEST(PeerAuthority, StartTimeOfAProcess) {
  const auto own = processStartTime(getpid());
  ASSERT_TRUE(own.has_value());
  EXPECT_GT(*own, 0u);
  EXPECT_LE(*own, *processStartTime(getpid()));
  EXPECT_FALSE(processStartTime(0).has_value());
  EXPECT_FALSE(processStartTime(-5).has_value());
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

// Requests sent together are answered each by its id, whichever answer is
// awaited first; pushes that arrive meanwhile stay for nextPush().
TEST_F(ServiceSocketTest, RequestsSentTogetherEachGetTheirOwnAnswer) {
  start();
  ServiceClient client(options.socketPath);
  ASSERT_TRUE(client.connected());
  const auto hello = client.send({{"op", "hello"}});
  const auto subscribe = client.send({{"op", "subscribe"}});
  const auto load = client.send({{"op", "loadAll"}, {"kind", "packetTunnel"}});
  const auto refused = client.send({{"op", "start"}, {"identifier", "none"}});
  ASSERT_TRUE(hello && subscribe && load && refused);

  auto loaded = client.answer(*load);
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)["id"], *load);
  EXPECT_TRUE((*loaded)["profiles"].is_array()) << loaded->dump();
  auto greeted = client.answer(*hello);
  ASSERT_TRUE(greeted);
  EXPECT_EQ((*greeted)["version"], "1.2.3");
  auto notStarted = client.answer(*refused);
  ASSERT_TRUE(notStarted);
  EXPECT_EQ((*notStarted)["ok"], false);
  auto subscribed = client.answer(*subscribe);
  ASSERT_TRUE(subscribed);
  EXPECT_EQ((*subscribed)["ok"], true);
  // An id never sent has no answer to wait for.
  EXPECT_FALSE(client.answer(*refused + 1));
  EXPECT_TRUE(client.call({{"op", "hello"}}));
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

// A client connected as uid (a member of the group), made on a thread of
// its own whose effective ids alone are changed: the peer credentials are
// taken at connect, and the service's threads keep running as root.
std::unique_ptr<ServiceClient> connectAs(const std::string& path, uid_t uid) {
  std::unique_ptr<ServiceClient> client;
  std::thread([&] {
    if (syscall(SYS_setresgid, -1, kGroup, -1) != 0 || syscall(SYS_setresuid, -1, uid, -1) != 0) return;
    client = std::make_unique<ServiceClient>(path);
    (void)!syscall(SYS_setresuid, -1, 0, -1);
  }).join();
  return client;
}

bool answered(ServiceClient& client) {
  auto hello = client.call({{"op", "hello"}});
  return hello && (*hello)["ok"] == true;
}

TEST_F(ServiceSocketTest, AFewUsersCannotLockOutTheOthers) {
  options.maxConnections = 4;
  options.maxConnectionsPerUser = 3;
  options.reservedPerUser = 1;
  start();
  // Two members take every place.
  std::vector<std::unique_ptr<ServiceClient>> held;
  for (uid_t uid : {64001u, 64002u}) {
    for (int i = 0; i < 2; ++i) {
      held.push_back(connectAs(options.socketPath, uid));
      ASSERT_TRUE(held.back() && answered(*held.back())) << uid;
    }
  }
  // Beyond its own reserve a member waits for a free place...
  auto more = connectAs(options.socketPath, 64001);
  ASSERT_TRUE(more);
  auto refused = more->call({{"op", "hello"}});
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["error"]["code"], nevpn::serviceUnavailable);
  // ...but every user who holds nothing still gets in, root included.
  for (uid_t uid : {0u, 64003u}) {
    auto client = connectAs(options.socketPath, uid);
    ASSERT_TRUE(client);
    EXPECT_TRUE(answered(*client)) << uid;
    held.push_back(std::move(client));
  }
}

// A raw connection to the service that sends requests and never reads.
struct Unread {
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  explicit Unread(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  ~Unread() { ::close(fd); }
  // Sends request again and again until the service has stopped taking
  // them for a while: its answers fill what this connection can hold.
  void flood(const std::string& request) {
    for (int stalled = 0, sent = 0; stalled < 50 && sent < 200000;) {
      if (::send(fd, request.data(), request.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
        ++sent;
        stalled = 0;
      } else {
        ++stalled;
        std::this_thread::sleep_for(20ms);
      }
    }
  }
};

TEST_F(ServiceSocketTest, AClientThatDoesNotReadCostsOnlyItsOwnConnection) {
  auto sessions = std::make_shared<testing::FakeSessions>();
  options.core.factories[nevpn::ProfileKind::appProxy] = testing::FakeSessions::factory(sessions);
  // Long enough that a push waiting behind the stuck answer would show.
  options.sendLimit = 60s;
  start();
  Unread stuck(options.socketPath);
  std::string subscribe = R"({"op":"subscribe"})";
  ASSERT_GT(::send(stuck.fd, subscribe.data(), subscribe.size(), MSG_NOSIGNAL), 0);
  stuck.flood(R"({"op":"hello"})");
  // The same user's start pushes to the stuck connection, under the
  // service's lock; every request goes on being answered.
  ServiceClient client(options.socketPath);
  nevpn::Profile profile;
  profile.kind = nevpn::ProfileKind::appProxy;
  profile.enabled = true;
  profile.protocolConfiguration = nevpn::TunnelProviderProtocol{};
  auto saved = client.call({{"op", "save"}, {"profile", nevpn::profileToJson(profile)}});
  ASSERT_TRUE(saved);
  auto identifier = (*saved)["profile"]["identifier"].get<std::string>();
  auto started = std::async(std::launch::async, [&] { return client.call({{"op", "start"}, {"identifier", identifier}}); });
  ASSERT_EQ(started.wait_for(10s), std::future_status::ready) << "the start waited for the stuck reader";
  auto answer = started.get();
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["ok"], true);
  ServiceClient other(options.socketPath);
  auto status = std::async(std::launch::async, [&] { return other.call({{"op", "status"}, {"identifier", identifier}}); });
  ASSERT_EQ(status.wait_for(10s), std::future_status::ready);
  EXPECT_EQ((*status.get())["status"], "connected");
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

std::size_t threadCount() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

TEST_F(ServiceSocketTest, StartThatFailsItsChecksEndsDisconnectedWithTheError) {
  start();
  const auto threadsBefore = threadCount();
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
    // The subscriber sees the start and its end, never "connected" in between.
    std::vector<std::string> seen;
    std::optional<nlohmann::json> push;
    while ((push = client.nextPush(30s))) {
      seen.push_back((*push)["status"]);
      if (seen.back() == "disconnected") break;
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"connecting", "disconnected"}));
    auto status = *client.call({{"op", "status"}, {"identifier", id}});
    EXPECT_EQ(status["status"], "disconnected");
    EXPECT_EQ(status["lastDisconnectError"]["domain"], nevpn::kVPNConnectionErrorDomain);
    EXPECT_EQ(status["lastDisconnectError"]["code"], nevpn::configurationFailed);
    EXPECT_EQ(status["lastDisconnectError"]["message"], "TunnelError " + std::to_string(code));
  }
  // The ended sessions' threads are gone (each held two; one more is
  // allowed for a thread the process shares among its flows).
  for (int i = 0; i < 500 && threadCount() > threadsBefore + 1; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_LE(threadCount(), threadsBefore + 1);
}

}  // namespace
}  // namespace kvr::service
