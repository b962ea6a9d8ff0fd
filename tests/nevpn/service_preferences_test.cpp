// The host-side preferences against a real service socket (sessions played
// by test backends): answers and pushes on later turns, two clients seeing
// one status, a session found again by a new client, the service going
// away and coming back, and a peer the service turns away.
#include "platform/nevpn/service_preferences.h"

#include <grp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include "extension/service/service.h"
#include "platform/clock/manual_clock.h"
#include "tests/nevpn/coro_support.h"
#include "tests/service/fake_backend.h"

using namespace std::chrono_literals;

namespace kvr::nevpn {
namespace {

using kvr::testing::capture;

// Turns the Qt event loop in slices of up to 20 ms until done() holds or 30 s of real time pass.
// It then returns done() once more, so a condition met on the last turn still counts.
template <typename Done>
bool turnUntil(Done done) {
  auto end = std::chrono::steady_clock::now() + 30s;
  while (!done() && std::chrono::steady_clock::now() < end) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  return done();
}

// Each test runs a real service on its own thread in this process, listening on a socket in a
// per-pid temp folder. Packet-tunnel sessions are played by the shared FakeSessions, and clients
// are driven by the same Qt event loop that turnUntil turns.
class ServicePreferencesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the service's socket belongs to root";
    folder = std::filesystem::temp_directory_path() / ("kvr-preferences-" + std::to_string(getpid()));
    // Only removes what a run with the same pid left; nothing here creates the folder before
    // listen().
    std::filesystem::remove_all(folder);
    socketPath = (folder / "network.sock").string();
    startService();
  }
  void TearDown() override {
    stopService();
    std::filesystem::remove_all(folder);
  }
  // Can run again after stopService with the same state folder and sessions object;
  // TheServiceGoingAwayAndComingBack brings the service back this way with its saved profile.
  void startService() {
    service::ServiceOptions options;
    options.socketPath = socketPath;
    // ANonMemberIsToldSo relies on its child having neither this group nor root.
    options.groupId = 42425;
    options.core.stateFolder = folder / "state";
    // Only packet tunnels have a factory, so every profile the tests start is a packet tunnel.
    options.core.factories[ProfileKind::packetTunnel] = service::testing::FakeSessions::factory(sessions);
    server = std::make_unique<service::Service>(options);
    ASSERT_TRUE(server->listen());
    serving = std::thread([this] { server->run(); });
  }
  // Returns at once when nothing runs, so TearDown after an explicit stopService does nothing
  // more.
  void stopService() {
    if (!server) return;
    server->stop();
    serving.join();
    server.reset();
  }

  // Has no identifier, so saving it creates a new profile; RefusalsArriveAsTheServicesErrors sets
  // one that was never saved.
  Profile profile() {
    Profile p;
    p.kind = ProfileKind::packetTunnel;
    p.localizedDescription = "Kelvora Packet IKEv2";
    p.enabled = true;
    TunnelProviderProtocol protocol;
    protocol.serverAddress = "1.vpn.kelvora.example";
    protocol.providerConfiguration = {{"schema", 1}, {"chinaBypass", false}};
    p.protocolConfiguration = protocol;
    return p;
  }

  // Returns the identifier the service assigned. task is declared after result, so it is destroyed
  // first and never writes to a dead optional.
  std::string saved(ServiceVPNPreferences& preferences) {
    std::optional<SaveResult> result;
    auto task = capture(preferences.saveToPreferences(profile()), &result);
    EXPECT_TRUE(turnUntil([&] { return result.has_value(); }));
    EXPECT_FALSE(result->error);
    return result->profile.identifier;
  }

  // Returns the start's error, or nullopt on success; it also returns nullopt when no answer came
  // within 30 s, which the EXPECT then reports.
  std::optional<VPNError> start(VPNConnection& connection) {
    std::optional<std::optional<VPNError>> result;
    auto task = capture(connection.startVPNTunnel({{"password", "pw"}}), &result);
    EXPECT_TRUE(turnUntil([&] { return result.has_value(); }));
    return result ? *result : std::nullopt;
  }

  std::filesystem::path folder;
  std::string socketPath;
  std::shared_ptr<service::testing::FakeSessions> sessions = std::make_shared<service::testing::FakeSessions>();
  std::unique_ptr<service::Service> server;
  std::thread serving;
};

// The second client learns the profile only by loading it. Both observers must get connecting then
// connected through service pushes, and the wait is on the second client's list, which the start's
// own answer never feeds.
TEST_F(ServicePreferencesTest, TwoClientsSeeOneStatusOnLaterTurns) {
  auto first = ServiceVPNPreferences::create(socketPath);
  auto second = ServiceVPNPreferences::create(socketPath);
  auto id = saved(*first);
  std::optional<LoadResult> loaded;
  auto load = capture(second->loadAllFromPreferences(ProfileKind::packetTunnel), &loaded);
  ASSERT_TRUE(turnUntil([&] { return loaded.has_value(); }));
  ASSERT_EQ(loaded->profiles.size(), 1u);
  std::vector<VPNStatus> seenFirst, seenSecond;
  first->connection(id)->addStatusObserver([&](VPNStatus s) { seenFirst.push_back(s); });
  second->connection(id)->addStatusObserver([&](VPNStatus s) { seenSecond.push_back(s); });
  EXPECT_FALSE(start(*first->connection(id)));
  ASSERT_TRUE(turnUntil([&] { return seenSecond.size() >= 2; }));
  std::vector<VPNStatus> expected{VPNStatus::connecting, VPNStatus::connected};
  EXPECT_EQ(seenFirst, expected);
  EXPECT_EQ(seenSecond, expected);
  EXPECT_EQ(second->connection(id)->status(), VPNStatus::connected);
}

// The first client is destroyed at the end of this block while its session keeps running in the
// service. A new client's load reports it connected, and after a stop the last disconnect error is
// none.
TEST_F(ServicePreferencesTest, ASessionIsFoundAgainByANewClient) {
  std::string id;
  {
    auto first = ServiceVPNPreferences::create(socketPath);
    id = saved(*first);
    EXPECT_FALSE(start(*first->connection(id)));
  }
  auto later = ServiceVPNPreferences::create(socketPath);
  std::optional<LoadResult> loaded;
  auto load = capture(later->loadAllFromPreferences(ProfileKind::packetTunnel), &loaded);
  ASSERT_TRUE(turnUntil([&] { return loaded.has_value(); }));
  EXPECT_EQ(later->connection(id)->status(), VPNStatus::connected);
  later->connection(id)->stopVPNTunnel();
  ASSERT_TRUE(turnUntil([&] { return later->connection(id)->status() == VPNStatus::disconnected; }));
  std::optional<std::optional<VPNError>> last;
  auto fetch = capture(later->connection(id)->fetchLastDisconnectError(), &last);
  ASSERT_TRUE(turnUntil([&] { return last.has_value(); }));
  EXPECT_FALSE(*last);
}

// An unknown identifier and a save of an identifier that was never saved both come back with the
// service's own domain and code, not a transport error.
TEST_F(ServicePreferencesTest, RefusalsArriveAsTheServicesErrors) {
  auto preferences = ServiceVPNPreferences::create(socketPath);
  auto unknown = start(*preferences->connection("no-such-profile"));
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->domain, kVPNErrorDomain);
  EXPECT_EQ(unknown->code, configurationUnknown);
  Profile wrong = profile();
  wrong.identifier = "not-saved";
  std::optional<SaveResult> result;
  auto task = capture(preferences->saveToPreferences(wrong), &result);
  ASSERT_TRUE(turnUntil([&] { return result.has_value(); }));
  ASSERT_TRUE(result->error);
  EXPECT_EQ(result->error->code, configurationStale);
}

// While the service is stopped, the load fails as serviceUnavailable in kServiceErrorDomain. After
// the restart, the same client connects again and finds the profile kept in the state folder.
TEST_F(ServicePreferencesTest, TheServiceGoingAwayAndComingBack) {
  auto preferences = ServiceVPNPreferences::create(socketPath);
  auto id = saved(*preferences);
  stopService();
  std::optional<LoadResult> gone;
  auto load = capture(preferences->loadAllFromPreferences(ProfileKind::packetTunnel), &gone);
  ASSERT_TRUE(turnUntil([&] { return gone.has_value(); }));
  ASSERT_TRUE(gone->error);
  EXPECT_EQ(gone->error->domain, kServiceErrorDomain);
  EXPECT_EQ(gone->error->code, serviceUnavailable);
  startService();
  std::optional<LoadResult> back;
  auto again = capture(preferences->loadAllFromPreferences(ProfileKind::packetTunnel), &back);
  ASSERT_TRUE(turnUntil([&] { return back.has_value(); }));
  ASSERT_FALSE(back->error);
  ASSERT_EQ(back->profiles.size(), 1u);
  // Subscribed again: the new service's pushes arrive.
  EXPECT_FALSE(start(*preferences->connection(id)));
  ASSERT_TRUE(turnUntil([&] { return preferences->connection(id)->status() == VPNStatus::connected; }));
}

// A service that dies: it answers the subscription and the start, reports
// the session connected, and then its end of the socket goes away without
// another word, as when the process is killed.
TEST_F(ServicePreferencesTest, SessionsShownUpAreDownWhenTheServiceDies) {
  // A bare listener in the service's place, so the test decides exactly when the peer's end
  // closes.
  const std::string dyingPath = (folder / "dying.sock").string();
  int listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, dyingPath.c_str(), dyingPath.size());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  std::promise<void> die;
  // Answers the first two requests that carry an id with ok and that id, and after a start also
  // pushes p1 connected. It then keeps the connection open until die is set.
  std::thread dying([&, dead = die.get_future()]() mutable {
    int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    char buffer[4096];
    for (int answered = 0; answered < 2;) {
      ssize_t got = ::recv(peer, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      auto request = nlohmann::json::parse(buffer, buffer + got, nullptr, false);
      // Datagrams that are not objects with an id get no answer and do not count toward the two.
      if (!request.is_object() || !request.contains("id")) continue;
      auto answer = nlohmann::json{{"id", request["id"]}, {"ok", true}}.dump();
      ::send(peer, answer.data(), answer.size(), MSG_NOSIGNAL);
      if (request.value("op", "") == "start") {
        auto pushed = nlohmann::json{{"event", "status"}, {"identifier", "p1"}, {"status", "connected"}}.dump();
        ::send(peer, pushed.data(), pushed.size(), MSG_NOSIGNAL);
      }
      ++answered;
    }
    // Holding the socket open lets connected be seen before the close; the close alone is what the
    // client must read as the service dying.
    dead.wait();
    ::close(peer);
  });
  auto preferences = ServiceVPNPreferences::create(dyingPath);
  std::vector<VPNStatus> seen;
  preferences->connection("p1")->addStatusObserver([&](VPNStatus status) { seen.push_back(status); });
  // A profile whose status was never read stays unknown.
  std::vector<VPNStatus> seenOther;
  preferences->connection("other")->addStatusObserver([&](VPNStatus status) { seenOther.push_back(status); });
  EXPECT_FALSE(start(*preferences->connection("p1")));
  ASSERT_TRUE(turnUntil([&] { return preferences->connection("p1")->status() == VPNStatus::connected; }));
  // From here the peer closes, and p1 must drop to disconnected with no status push.
  die.set_value();
  EXPECT_TRUE(turnUntil([&] { return preferences->connection("p1")->status() == VPNStatus::disconnected; }));
  EXPECT_EQ(seen, (std::vector<VPNStatus>{VPNStatus::connected, VPNStatus::disconnected}));
  // invalid is what a profile shows when no status was ever reported for it, and its observer is
  // never called.
  EXPECT_EQ(preferences->connection("other")->status(), VPNStatus::invalid);
  EXPECT_TRUE(seenOther.empty());
  // The session's reason is the service's end, also once a service is back
  // (which knows nothing of it), until the profile starts again.
  std::optional<std::optional<VPNError>> reason;
  auto fetch = capture(preferences->connection("p1")->fetchLastDisconnectError(), &reason);
  ASSERT_TRUE(turnUntil([&] { return reason.has_value(); }));
  ASSERT_TRUE(*reason);
  // This reason comes from the client itself, because the peer was already gone when it was
  // fetched.
  EXPECT_EQ((*reason)->domain, kVPNConnectionErrorDomain);
  EXPECT_EQ((*reason)->code, pluginFailed);
  // The peer thread ended when die was set, so the join does not wait.
  dying.join();
  ::close(listener);
}

TEST_F(ServicePreferencesTest, ANonMemberIsToldSo) {
  // The folder and socket are opened to everyone, so a refusal can only come from the service's
  // own check of the peer.
  ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
  ASSERT_EQ(chmod(socketPath.c_str(), 0666), 0);
  pid_t child = fork();
  if (child == 0) {
    // The child drops all supplementary groups and takes a gid and uid that are neither root nor
    // the service's groupId. Exit codes 90, 91 and 92 tell apart a failed drop, no answer within
    // 30 s, and a wrong answer.
    if (setgroups(0, nullptr) != 0 || setresgid(64010, 64010, 64010) != 0 || setresuid(64010, 64010, 64010) != 0) _exit(90);
    auto preferences = ServiceVPNPreferences::create(socketPath);
    std::optional<LoadResult> loaded;
    auto load = capture(preferences->loadAllFromPreferences(ProfileKind::packetTunnel), &loaded);
    if (!turnUntil([&] { return loaded.has_value(); })) _exit(91);
    if (loaded->error && loaded->error->code != accessDenied) fprintf(stderr, "error %s %d\n", loaded->error->domain.c_str(), loaded->error->code);
    _exit(loaded->error && loaded->error->code == accessDenied ? 0 : 92);
  }
  int status = 0;
  // Only exit status 0, meaning accessDenied arrived, passes.
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A peer at the service's socket that never answers: every call ends at
// the answer limit (virtual time) as serviceUnavailable, also when the peer
// never accepts the connection; the event loop is never held.
TEST(ServicePreferencesLimit, ASilentServiceFailsEachCallAtTheLimit) {
  struct Case {
    const char* what;
    bool accepts;
  };
  const Case cases[] = {{"accepts and stays silent", true}, {"never accepts", false}};
  // Each case binds a fresh listener. In "never accepts" the connection waits in the backlog of 4
  // and gets no reply.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto path = std::filesystem::temp_directory_path() / ("kvr-silent-" + std::to_string(getpid()) + ".sock");
    std::filesystem::remove(path);
    int listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);

    // With ManualClock only advance moves time, so each limit is reached exactly at one of the
    // advances below.
    ManualClock clock;
    auto preferences = ServiceVPNPreferences::create(path.string(), clock);
    std::optional<LoadResult> loaded;
    std::optional<SaveResult> saved;
    auto load = capture(preferences->loadAllFromPreferences(ProfileKind::packetTunnel), &loaded);
    // With limit L, the load starts at 0 and the save at L/2. At L-1ms neither has failed; at L
    // the load fails and the save still has L/2 left, which the last advance uses up.
    clock.advance(ServiceVPNPreferences::kAnswerLimit / 2);
    auto save = capture(preferences->saveToPreferences(Profile{}), &saved);
    int accepted = -1;
    if (c.accepts) {
      accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      ASSERT_GE(accepted, 0);
    }
    // turn() only runs the loop; no answer may depend on real time passing.
    kvr::testing::turn();
    EXPECT_FALSE(loaded);
    EXPECT_FALSE(saved);
    clock.advance(ServiceVPNPreferences::kAnswerLimit / 2 - 1ms);
    kvr::testing::turn();
    EXPECT_FALSE(loaded) << "answered before the limit";
    clock.advance(1ms);
    kvr::testing::turn();
    ASSERT_TRUE(loaded);
    ASSERT_TRUE(loaded->error);
    EXPECT_EQ(loaded->error->code, serviceUnavailable);
    EXPECT_FALSE(saved) << "the second call has its own limit";
    clock.advance(ServiceVPNPreferences::kAnswerLimit / 2);
    kvr::testing::turn();
    ASSERT_TRUE(saved);
    ASSERT_TRUE(saved->error);
    EXPECT_EQ(saved->error->code, serviceUnavailable);

    // The client goes first, then the sockets and the path, which the next case binds again.
    preferences.reset();
    if (accepted >= 0) ::close(accepted);
    ::close(listener);
    std::filesystem::remove(path);
  }
}

// Answers of the wrong shape are failures of their call, never an exception
// out of the reader (which runs inside the event loop).
TEST(ServicePreferencesAnswers, MalformedAnswersFailTheirCall) {
  // ID is replaced with the load's id so that each answer matches its call. The shapes are: ok not
  // a boolean, profiles not a list, a profile entry with a number in place of the profile, a
  // string error, and an error object with wrong types.
  const char* answers[] = {
      R"({"id":ID,"ok":"yes","profiles":[]})",
      R"({"id":ID,"ok":1,"profiles":[]})",
      R"({"id":ID,"ok":true,"profiles":{"a":1}})",
      R"({"id":ID,"ok":true,"profiles":[{"profile":7,"status":"connected"}]})",
      R"({"id":ID,"ok":false,"error":"no"})",
      R"({"id":ID,"error":{"domain":1,"code":"x"}})",
  };
  for (const char* answer : answers) {
    SCOPED_TRACE(answer);
    const auto path = std::filesystem::temp_directory_path() / ("kvr-answers-" + std::to_string(getpid()) + ".sock");
    std::filesystem::remove(path);
    int listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);

    auto preferences = ServiceVPNPreferences::create(path.string());
    std::optional<LoadResult> loaded;
    auto load = capture(preferences->loadAllFromPreferences(ProfileKind::packetTunnel), &loaded);
    int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(peer, 0);
    // The subscription, then the load: answer the load.
    std::string loadId;
    char buffer[65536];
    // Reads two datagrams, the subscription and the load; only the one whose op is loadAll
    // supplies the id.
    for (int i = 0; i < 2; ++i) {
      const ssize_t got = ::recv(peer, buffer, sizeof buffer, 0);
      ASSERT_GT(got, 0);
      const auto request = nlohmann::json::parse(buffer, buffer + got);
      if (request["op"] == "loadAll") loadId = std::to_string(request["id"].get<std::uint64_t>());
    }
    ASSERT_FALSE(loadId.empty());
    std::string text = answer;
    // Replaces the first ID only; each answer holds exactly one.
    text.replace(text.find("ID"), 2, loadId);
    ASSERT_EQ(::send(peer, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
    ASSERT_TRUE(turnUntil([&] { return loaded.has_value(); }));
    EXPECT_TRUE(loaded->error);
    // A failed call carries no profiles.
    EXPECT_TRUE(loaded->profiles.empty());
    preferences.reset();
    ::close(peer);
    ::close(listener);
    std::filesystem::remove(path);
  }
}

}  // namespace
}  // namespace kvr::nevpn
