// The connection controller against a double of the host on linked
// messengers, a secure store double and the real catalog and choice clients
// talking to a local HTTPS server. The controller's time is a manual clock:
// the 1 s poll, the 15 s stop wait and the 20 s start-up wait run in
// virtual time.
#include <gtest/gtest.h>

#include <kelvora/build_settings.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/client_controller.h"
#include "platform/clock/manual_clock.h"
#include "tests/client/host_double.h"
#include "tests/client/client_fixture.h"
#include "tests/client/test_https_server.h"

namespace kvr::client {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using kvr::testing::Answer;
using kvr::testing::plainAnswer;
using kvr::testing::TestHttpsServer;

// The exact sentences the controller's message() must equal; the tests compare whole strings, so a
// change of wording in the controller has to be made here too.
constexpr const char* kUnreadable = "저장된 계정을 안전하게 읽을 수 없습니다. 기기 잠금을 해제한 뒤 다시 열어 주세요.";
constexpr const char* kEngineUnknown = "VPN 권한 또는 엔진을 확인할 수 없습니다.";
constexpr const char* kAuthFailed = "VPN 인증에 실패했습니다. 아이디와 비밀번호를 확인해 주세요.";
constexpr const char* kRemoteEnded = "서버와의 연결이 종료되었습니다. 다시 연결할 수 있습니다.";
constexpr const char* kNoServer = "서버를 먼저 선택해 주세요.";
constexpr const char* kPassUnsupported = "이 OS에서 지원하지 않는 VPN 패스가 저장되어 있습니다. 설정에서 해제해 주세요.";
constexpr const char* kConnectFailed = "VPN 연결을 완료하지 못했습니다. 계정·인터넷·VPN 권한을 확인해 주세요.";
constexpr const char* kStopUnconfirmed = "VPN 종료를 확인하지 못했습니다. 새 연결 전에 다시 해제해 주세요.";
constexpr const char* kServersFailed = "서버 목록을 가져오지 못했습니다. 잠시 후 다시 시도해 주세요.";
constexpr const char* kSaved = "설정을 저장했습니다.";
constexpr const char* kSavedReconnect = "설정을 저장했습니다. 다시 연결하면 적용됩니다.";

// Fixture for the connection controller: a host double and a store double on one shared journal, a
// local HTTPS server answering catalog and choice requests, and a manual clock that drives every
// timer.
class ControllerTest : public ::testing::Test {
 public:
  ControllerTest() {
    LocalMessenger::link(hostEnd, appEnd);
    // Both doubles append to the same journal, so one list records host calls and store writes in
    // the order they happened, e.g. {"disconnect", "state", "store.write"}.
    hostDouble.journal = &journal;
    store->journal = &journal;
    // Default scripts for every test; rows of a table rescript only the methods they vary. A
    // script with one reply keeps answering later calls with it, which the stop-wait and poll
    // tests rely on.
    hostDouble.script("capabilities", {Reply::ok(caps())});
    hostDouble.script("state", {Reply::ok(stateMap("disconnected"))});
    hostDouble.script("connect", {Reply::ok()});
    hostDouble.script("disconnect", {Reply::ok()});
  }

  // Disposing first stops the poll and the waits; releasing the held calls with an unknown-method
  // reply lets any operation still awaiting the host end; settle then runs the callbacks those
  // answers schedule.
  ~ControllerTest() override {
    if (controller) controller->dispose();
    // Let every operation still waiting for the host end.
    hostDouble.releaseAll(Reply::unknown());
    clock.settle();
  }

  // Writes the item directly, bypassing the controller, so it is not counted in store->writes;
  // tests that expect 0 writes after start depend on that.
  void storeSettings(const ClientSettings& settings) { store->item = settings.toJsonText(); }
  // Parses whatever the store holds now; nullopt only when there is no item at all.
  std::optional<ClientSettings> stored() const {
    return store->item ? std::optional(ClientSettings::parse(*store->item)) : std::nullopt;
  }

  // Makes the controller and runs its initialisation to the end.
  // The service's exchanges run their limits on the same virtual clock.
  void start() {
    // The old controller is disposed before it is replaced, so its poll timer does not stay on the
    // shared clock next to the new one's.
    if (controller) controller->dispose();
    // Catalog and automatic selection both talk to the local server and run their time-outs on the
    // test clock; the selection's lambda returns the bound it is given unchanged, so every run
    // takes the same value.
    controller = ClientController::create(
        native, SecureSettingsStore(store), clock,
        ServerCatalog(access(server.port()), ServerCatalog::kTimeouts, clock),
        AutomaticServerSelection(access(server.port()), AutomaticServerSelection::kTimeouts,
                                 [](std::size_t bound) { return bound; }, clock));
    // Counts change notices; tests compare the count before and after to prove that silent
    // refusals and disposed controllers notify nobody.
    controller->addListener([this] { ++notifications; });
    // finish() drives the operation to its end; a failed ASSERT here returns only from start(),
    // not from the calling test.
    const Outcome<void> out = finish(controller->initialize());
    ASSERT_TRUE(out.value) << out.error;
  }

  // Forgets everything but the host's scripts, for the next row of a table.
  void reset() {
    // Disposes before dropping the controller so no poll or wait of the previous row keeps
    // running.
    if (controller) controller->dispose();
    controller.reset();
    // With no item the next start() sees empty, readable settings.
    store->item.reset();
    store->failure.reset();
    store->writes = store->reads = 0;
    hostDouble.calls.clear();
    journal.clear();
    choiceRequests.clear();
    // Host scripts and the choice answer are left as they are; each row sets whatever of them it
    // depends on.
    catalog = catalogJson({3, 8});
  }

  // The trailing space after the catalog path matches only the bare path; any query on the
  // auto-select path matches, and its head is recorded so tests can check the query and how often
  // it was asked. Everything else gets a 404.
  Answer route(const QByteArray& head) {
    if (head.startsWith("GET /api/v1/vpn/servers/ ")) return Answer{plainAnswer(200, catalog)};
    if (head.startsWith("GET /api/v1/vpn/auto-select/")) {
      choiceRequests.push_back(head);
      return choice;
    }
    return Answer{plainAnswer(404, "")};
  }

  // Moves virtual time in steps of step until the operation has ended; the
  // virtual time it took.
  template <class T>
  Clock::Duration runFor(const std::shared_ptr<Outcome<T>>& out, Clock::Duration step, Clock::Duration limit) {
    // Elapsed grows in whole steps, so the result is a multiple of step: an operation already done
    // after settle returns 0 ms, and one that ends on the third 150 ms advance returns 450 ms.
    Clock::Duration elapsed{0};
    // Runs the timers already due at the current time before the first advance.
    clock.settle();
    while (!out->done && elapsed < limit) {
      clock.advance(step);
      elapsed += step;
    }
    // EXPECT rather than ASSERT so the elapsed time is still returned and compared by the caller.
    EXPECT_TRUE(out->done) << "still running after " << elapsed.count() << " ms";
    return elapsed;
  }

  std::vector<std::string> journal;
  LocalMessenger hostEnd;
  LocalMessenger appEnd;
  HostDouble hostDouble{hostEnd};
  std::shared_ptr<NativeVpn> native = std::make_shared<NativeVpn>(appEnd);
  std::shared_ptr<JournalStore> store = std::make_shared<JournalStore>();
  ManualClock clock;
  // The body served for the catalog path; rows replace it before start().
  QByteArray catalog = catalogJson({3, 8});
  // Default choice: number 8, which is in the default catalog {3, 8}.
  Answer choice{plainAnswer(200, "{\"version\":1,\"number\":8}")};
  std::vector<QByteArray> choiceRequests;
  // Declared after catalog, choice and choiceRequests, which route() reads, so they are
  // constructed before the server can call it.
  TestHttpsServer server{pki(), [this](const QByteArray& head) { return route(head); }};
  std::shared_ptr<ClientController> controller;
  int notifications = 0;
};

TEST_F(ControllerTest, StartsFromTheStoredSettingsTheHostAndTheCatalog) {
  storeSettings(account(host(3), false));
  hostDouble.script("state", {Reply::ok(stateMap("connected", host(3)))});
  start();
  // Initialisation asks the host exactly these two things, in this order, and nothing else.
  EXPECT_EQ(hostDouble.methods(), (std::vector<std::string>{"capabilities", "state"}));
  EXPECT_FALSE(controller->initializing());
  EXPECT_FALSE(controller->settingsUnreadable());
  EXPECT_EQ(*controller->settings(), account(host(3), false));
  EXPECT_TRUE(controller->startupSettingsValid());
  EXPECT_EQ(controller->state(), (TunnelState{"connected", host(3), {}, {}}));
  ASSERT_EQ(controller->servers().size(), 2u);
  EXPECT_EQ(controller->servers()[0].number, 3);
  EXPECT_FALSE(controller->message());
  // After start-up exactly one timer is pending: the one-second poll.
  EXPECT_EQ(clock.pendingTimers(), 1u) << "the poll";
  // Start-up with readable settings and a saved server writes nothing back.
  EXPECT_EQ(store->writes, 0);
}

TEST_F(ControllerTest, AFailedHostCallAtStartIsOneNotice) {
  struct Case {
    const char* name;
    Reply capabilities;
    Reply state;
    TunnelState expected;
  };
  // Every row ends in the same engine notice and a blank state, whether capabilities fail, the
  // method is unknown, or the state text is not one the controller knows.
  const std::vector<Case> cases = {
      {"capabilities refused", Reply::fail("pass_engine_unavailable"), Reply::ok(stateMap("connected")),
       TunnelState::blank()},
      {"no handler", Reply::unknown(), Reply::ok(stateMap("connected")), TunnelState::blank()},
      {"state malformed", Reply::ok(caps()), Reply::ok(stateMap("online")), TunnelState::blank()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    hostDouble.script("capabilities", {c.capabilities});
    hostDouble.script("state", {c.state});
    start();
    EXPECT_EQ(controller->message(), kEngineUnknown);
    EXPECT_EQ(controller->state(), c.expected);
    EXPECT_FALSE(controller->initializing());
  }
}

TEST_F(ControllerTest, UnreadableSettingsAreNeverTakenForNoSettingsNorOverwritten) {
  struct Case {
    const char* name;
    std::optional<keychain::StoreError> failure;
    std::optional<std::string> item;
  };
  // Store errors, an unknown schema number and text that is not JSON must all count as unreadable,
  // never as no settings.
  const std::vector<Case> cases = {
      {"locked keyring", keychain::StoreError::locked, std::nullopt},
      {"no secret service", keychain::StoreError::unavailable, std::nullopt},
      {"access denied", keychain::StoreError::accessDenied, std::nullopt},
      {"newer schema", std::nullopt, R"({"schema":2,"username":"u","password":"p","chinaBypass":false,)"
                                     R"("excludedApplications":[]})"},
      {"not JSON", std::nullopt, "{"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    store->failure = c.failure;
    store->item = c.item;
    start();
    EXPECT_TRUE(controller->settingsUnreadable());
    EXPECT_EQ(controller->message(), kUnreadable);
    EXPECT_FALSE(controller->startupSettingsValid());
    EXPECT_FALSE(controller->canConnect());
    // Nothing may be written over the item: not a save, not an automatic choice.
    store->failure.reset();
    // A save returns false and is refused with its own sentence.
    EXPECT_EQ(finish(controller->save(account(host(3), false))).value, false);
    EXPECT_EQ(controller->message(), "저장된 설정을 읽을 수 없어 변경 내용을 저장하지 않았습니다. 앱을 다시 열어 주세요.");
    // For connect, a true value only says the operation finished; the call count of "connect"
    // shows the host was never asked.
    EXPECT_TRUE(finish(controller->connect()).value);
    int asked = 0;
    // The start-up connect ends without ever calling the confirmation.
    EXPECT_TRUE(finish(controller->connectAtStartup([&asked] { return confirmWith(true, &asked); })).value);
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(store->writes, 0);
    EXPECT_EQ(store->item, c.item);
    EXPECT_EQ(hostDouble.count("connect"), 0);
  }
  // No item at all is the empty settings, readable.
  reset();
  start();
  EXPECT_FALSE(controller->settingsUnreadable());
  EXPECT_FALSE(controller->message());
  EXPECT_EQ(*controller->settings(), ClientSettings());
}

TEST_F(ControllerTest, RefusesToConnectWhenItCannot) {
  struct Case {
    const char* name;
    std::optional<ClientSettings> settings;
    EncodableValue capabilities;
    QByteArray catalog;
    EncodableValue hostState;
    bool setBusy;
    std::optional<std::string> message;  // none: refused silently
  };
  const ClientSettings china(std::string("user"), "pw", host(3), true, false, {});
  const ClientSettings apps(std::string("user"), "pw", host(3), false, false, {"mac1:a"});
  const QByteArray empty = catalogJson({});
  const QByteArray two = catalogJson({3, 8});
  const EncodableValue idle = stateMap("disconnected");
  // Rows with no message are silent refusals; the others name why. "Automatic with no servers" is
  // refused before any choice request is sent.
  const std::vector<Case> cases = {
      {"busy", account(host(3), false), caps(), two, idle, true, std::nullopt},
      {"no account", std::nullopt, caps(), two, idle, false, std::nullopt},
      {"no IKEv2", account(host(3), false), caps(false), two, idle, false, std::nullopt},
      {"manual without a server", account(std::nullopt, false), caps(), empty, idle, false, kNoServer},
      {"China exclusion not offered", china, caps(true, false, true), two, idle, false, kPassUnsupported},
      {"application bypass not offered", apps, caps(true, true, false), two, idle, false, kPassUnsupported},
      {"automatic with no servers", account(), caps(), empty, idle, false, kConnectFailed},
      {"host not disconnected", account(host(3), false), caps(), two, stateMap("connected", host(8)), false,
       kConnectFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    if (c.settings) storeSettings(*c.settings);
    hostDouble.script("capabilities", {Reply::ok(c.capabilities)});
    hostDouble.script("state", {Reply::ok(c.hostState)});
    catalog = c.catalog;
    start();
    // Marking busy after start() simulates another operation in progress.
    if (c.setBusy) controller->setBusy(true);
    const int before = notifications;
    EXPECT_TRUE(finish(controller->connect()).value);
    EXPECT_EQ(controller->message(), c.message);
    if (!c.message) {
      EXPECT_EQ(notifications, before) << "a silent refusal notifies nobody";
    }
    EXPECT_EQ(hostDouble.count("connect"), 0);
    EXPECT_TRUE(choiceRequests.empty());
    // busy() stays as the row set it: a refusal neither clears nor sets it.
    EXPECT_EQ(controller->busy(), c.setBusy);
    EXPECT_EQ(store->writes, 0);
  }
}

TEST_F(ControllerTest, ConnectsToTheSavedServerAndShowsTheHostsState) {
  storeSettings(account(host(3), false));
  start();
  // Two replies: the check before connecting sees "disconnected", the read after the connect sees
  // "connecting".
  hostDouble.script("state", {Reply::ok(stateMap("disconnected")), Reply::ok(stateMap("connecting", host(3)))});
  journal.clear();
  const auto out = watch(controller->connect());
  // busy() is already true when connect() returns its operation, before the operation is done.
  EXPECT_TRUE(controller->busy());
  ASSERT_TRUE(waitUntil([&] { return out->done; }));
  EXPECT_EQ(journal, (std::vector<std::string>{"state", "connect", "state"}));
  // The arguments sent to the host for a manual server with no passes.
  const EncodableValue expected = EncodableMap{{"server", host(3)},
                                               {"username", "user"},
                                               {"password", "pass-word"},
                                               {"chinaBypass", false},
                                               {"excludedApplications", EncodableList{}}};
  EXPECT_EQ(hostDouble.lastArgument("connect"), expected);
  EXPECT_EQ(controller->state(), (TunnelState{"connecting", host(3), {}, {}}));
  EXPECT_FALSE(controller->busy());
  EXPECT_FALSE(controller->message());
  // A connecting tunnel can be cancelled.
  EXPECT_TRUE(controller->canCancelConnection());
}

TEST_F(ControllerTest, TurnsEveryConnectFailureIntoOneSentence) {
  struct Case {
    Reply reply;
    const char* message;
  };
  // Known codes map to their sentence; any other code falls back to kConnectFailed, including
  // "STOP_INCOMPLETE", which differs from a known code only in case.
  const std::vector<Case> cases = {
      {Reply::fail("system_extension_approval_required"),
       "시스템 설정에서 Kelvora 네트워크 확장을 허용한 뒤 다시 연결해 주세요. 재시동 안내가 있으면 재시동해 주세요."},
      {Reply::fail("vpn_consent_denied"), "VPN 구성 추가 권한이 필요합니다. 연결을 다시 눌러 권한 요청을 허용해 주세요."},
      {Reply::fail("vpn_permission_required"),
       "VPN 구성 추가 권한이 필요합니다. 연결을 다시 눌러 권한 요청을 허용해 주세요."},
      {Reply::fail("pass_engine_unavailable"),
       "VPN 패스를 시작하지 못했습니다. 앱 설치와 네트워크 확장 승인을 확인해 주세요."},
      {Reply::fail("invalid_configuration"),
       "계정과 VPN 패스를 확인해 주세요. 이동하거나 삭제한 패스 앱은 다시 선택해 주세요."},
      {Reply::fail("stop_incomplete"),
       "이전 VPN 연결을 완전히 해제하지 못했습니다. 시스템 VPN 상태를 확인하고 다시 시도해 주세요."},
      {Reply::fail("vpn_in_use_by_another_user"),
       "이 컴퓨터의 다른 사용자가 VPN에 연결되어 있습니다. 그 사용자의 연결이 끝난 뒤 다시 연결해 주세요."},
      {Reply::fail("engine_busy"), kConnectFailed},
      {Reply::fail("secure_storage_unavailable"), kConnectFailed},
      {Reply::fail("STOP_INCOMPLETE"), kConnectFailed},
      {Reply::unknown(), kConnectFailed},
  };
  storeSettings(account(host(3), false));
  // The controller is started once and reused across rows; each row rescripts connect and state.
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.code);
    hostDouble.script("connect", {c.reply});
    hostDouble.script("state", {Reply::ok(stateMap("disconnected"))});
    const int asked = hostDouble.count("state");
    EXPECT_TRUE(finish(controller->connect()).value);
    EXPECT_EQ(controller->message(), c.message);
    // Two state questions per failed attempt, so a failure adds 2 to the count.
    EXPECT_EQ(hostDouble.count("state"), asked + 2) << "the check before and the state after the failure";
    EXPECT_FALSE(controller->busy());
    // No sentence may contain the password.
    EXPECT_EQ(controller->message()->find("pass-word"), std::string::npos);
  }
}

TEST_F(ControllerTest, ChoosesTheServerAutomaticallyWithEachFallback) {
  struct Case {
    const char* name;
    std::vector<int> servers;
    QByteArray answer;
    int expected;
    bool asked;
  };
  // The service's answer is used only when it is version 1, status 200, JSON, and names a server
  // in the catalog (8.0 counts as 8); otherwise the connect falls back to 3. With a single server
  // the service is not asked and that server is used.
  const std::vector<Case> cases = {
      {"the service picks the second", {3, 8}, plainAnswer(200, R"({"version":1,"number":8})"), 8, true},
      {"a number written with a fraction", {3, 8}, plainAnswer(200, R"({"version":1,"number":8.0})"), 8, true},
      {"the service picks a stranger", {3, 8}, plainAnswer(200, R"({"version":1,"number":99})"), 3, true},
      {"another version", {3, 8}, plainAnswer(200, R"({"version":2,"number":8})"), 3, true},
      {"status 500", {3, 8}, plainAnswer(500, R"({"version":1,"number":8})"), 3, true},
      {"not JSON", {3, 8}, plainAnswer(200, "eight"), 3, true},
      {"one server only", {5}, plainAnswer(200, R"({"version":1,"number":8})"), 5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    storeSettings(account());
    catalog = catalogJson(c.servers);
    choice = Answer{c.answer};
    start();
    const std::shared_ptr<const ClientSettings> before = controller->settings();
    EXPECT_TRUE(finish(controller->connect()).value);
    EXPECT_FALSE(controller->message());
    EXPECT_EQ(choiceRequests.size(), c.asked ? 1u : 0u);
    if (c.asked) {
      // The query names the two catalog numbers offered.
      EXPECT_TRUE(choiceRequests[0].startsWith("GET /api/v1/vpn/auto-select/?first=3&second=8 ")) << choiceRequests[0].constData();
    }
    ASSERT_EQ(hostDouble.count("connect"), 1);
    EXPECT_EQ(*hostDouble.lastArgument("connect").ifMap()->find("server"), EncodableValue(host(c.expected)));
    // The choice is written before the connect and stays automatic.
    const auto write = std::find(journal.begin(), journal.end(), "store.write");
    EXPECT_LT(write - journal.begin(), std::find(journal.begin(), journal.end(), "connect") - journal.begin());
    ASSERT_TRUE(stored());
    EXPECT_EQ(stored()->server(), host(c.expected));
    EXPECT_TRUE(stored()->automaticServer());
    // A new settings object replaces the one in force.
    EXPECT_NE(controller->settings(), before);
    EXPECT_EQ(*controller->settings(), *stored());
  }
}

TEST_F(ControllerTest, ADisconnectDuringTheChoiceDropsIt) {
  storeSettings(account());
  choice = Answer{{}, true};  // never answered: the choice falls back after its time-out
  start();
  const auto connecting = watch(controller->connect());
  ASSERT_TRUE(waitUntil([&] { return choiceRequests.size() == 1; }));
  // While the choice is pending the controller reports selecting, allows cancelling, and shows the
  // automatic placeholder state.
  EXPECT_TRUE(controller->selecting());
  EXPECT_TRUE(controller->canCancelConnection());
  EXPECT_EQ(controller->state(), TunnelState::automaticPlaceholder());

  const Outcome<void> stopped = finish(controller->disconnect());
  EXPECT_TRUE(stopped.value);
  EXPECT_FALSE(controller->busy());
  EXPECT_FALSE(controller->selecting());
  // Advancing past the selection's total time-out lets the dropped choice fall back; it must still
  // lead to no connect and no store write.
  clock.advance(AutomaticServerSelection::kTimeouts.total);
  ASSERT_TRUE(waitUntil([&] { return connecting->done; }));
  EXPECT_EQ(hostDouble.count("connect"), 0);
  EXPECT_EQ(store->writes, 0);
  EXPECT_FALSE(controller->busy());
  EXPECT_FALSE(controller->message());
  EXPECT_EQ(controller->state().state, "disconnected");
}

TEST_F(ControllerTest, ADisconnectWhileTheHostConnectsDoesNothing) {
  storeSettings(account(host(3), false));
  start();
  hostDouble.script("connect", {Reply::held()});
  const auto connecting = watch(controller->connect());
  // Once the host's connect is in flight, cancelling is no longer offered.
  ASSERT_TRUE(waitUntil([&] { return hostDouble.heldCalls("connect") == 1; }));
  EXPECT_FALSE(controller->canCancelConnection());
  // The disconnect finishes but sends nothing to the host, and the controller stays busy until the
  // connect answer arrives.
  EXPECT_TRUE(finish(controller->disconnect()).value);
  EXPECT_EQ(hostDouble.count("disconnect"), 0);
  EXPECT_TRUE(controller->busy());
  hostDouble.release("connect", Reply::ok());
  ASSERT_TRUE(waitUntil([&] { return connecting->done; }));
  EXPECT_FALSE(controller->busy());
}

TEST_F(ControllerTest, TheStopWaitPollsEvery150MsForFifteenSeconds) {
  struct Case {
    const char* name;
    bool reconnect;
    std::vector<Reply> stopStates;
    Clock::Duration ends;
    std::optional<std::string> message;
  };
  const Reply leaving = Reply::ok(stateMap("disconnecting"));
  const Reply gone = Reply::ok(stateMap("disconnected"));
  // Traced in 150 ms steps: the stop answers come at 0, 150, 300 and 450 ms, so the third case
  // ends at 450 ms; "unknown" ends it at the first answer (0 ms); a host that keeps disconnecting
  // ends the wait at 15150 ms.
  const std::vector<Case> cases = {
      {"host keeps disconnecting", false, {leaving}, 15150ms, kStopUnconfirmed},
      {"host reports unknown", false, {Reply::ok(stateMap("unknown"))}, 0ms, kStopUnconfirmed},
      {"stopped after three polls", false, {leaving, leaving, leaving, gone}, 450ms, std::nullopt},
      {"reconnect that cannot stop", true, {leaving}, 15150ms, kConnectFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    // The saved server (34) differs from the live one (3).
    storeSettings(account(host(34), false));
    hostDouble.script("state", {Reply::ok(stateMap("connected", host(3)))});
    start();
    hostDouble.script("state", c.stopStates);
    const auto out = c.reconnect ? watch(controller->connect(true)) : watch(controller->disconnect());
    // Limit 20 s, above the 15 s wait, so a wait that never ended would fail the done check
    // instead of looping forever.
    EXPECT_EQ(runFor(out, 150ms, 20s), c.ends);
    EXPECT_EQ(controller->message(), c.message);
    EXPECT_FALSE(controller->busy());
    EXPECT_EQ(hostDouble.count("disconnect"), 1);
    if (c.reconnect) {
      // A reconnect whose stop was never confirmed never sends a connect.
      EXPECT_EQ(hostDouble.count("connect"), 0);
    }
  }
}

TEST_F(ControllerTest, AReconnectGoesToTheLiveServerWithTheNewAccount) {
  storeSettings(account(host(12), false));
  hostDouble.script("state", {Reply::ok(stateMap("connected", host(12)))});
  start();
  // Saved while connected, so the sentence says the change applies on reconnect.
  EXPECT_EQ(finish(controller->save(account(host(34), false, "other"))).value, true);
  EXPECT_EQ(controller->message(), kSavedReconnect);
  hostDouble.script("state", {Reply::ok(stateMap("disconnected")), Reply::ok(stateMap("connecting", host(12)))});
  const auto out = watch(controller->connect(true));
  runFor(out, 150ms, 1s);
  ASSERT_EQ(hostDouble.count("connect"), 1);
  const EncodableMap request = *hostDouble.lastArgument("connect").ifMap();
  // The reconnect keeps the live server (12), not the newly saved 34, but carries the new
  // username.
  EXPECT_EQ(*request.find("server"), EncodableValue(host(12)));
  EXPECT_EQ(*request.find("username"), EncodableValue("other"));
  // A server is known, so the service is never asked for a choice.
  EXPECT_TRUE(choiceRequests.empty());
}

// Each tunnel error shows once: a cleared error that the poll keeps reporting stays hidden, a
// different one shows. Advances of 1 + 3 + 1 + 1 seconds make the six state questions.
TEST_F(ControllerTest, ThePollShowsEachNewTunnelErrorOnce) {
  start();
  const int asked = hostDouble.count("state");
  hostDouble.script("state", {Reply::ok(stateMap("disconnected", std::nullopt, "remote_disconnected"))});
  clock.advance(1s);
  EXPECT_EQ(controller->message(), kRemoteEnded);
  controller->setMessage(std::nullopt);  // the user closed the banner
  clock.advance(3s);
  EXPECT_FALSE(controller->message());
  hostDouble.script("state", {Reply::ok(stateMap("disconnected", std::nullopt, "authentication_failed"))});
  clock.advance(1s);
  EXPECT_EQ(controller->message(), kAuthFailed);
  controller->setMessage(std::nullopt);
  clock.advance(1s);
  EXPECT_FALSE(controller->message());
  EXPECT_EQ(hostDouble.count("state"), asked + 6) << "one question a second";
}

TEST_F(ControllerTest, APollNeverOverlapsItself) {
  start();
  const int asked = hostDouble.count("state");
  // The next poll is held; for 5 s no further question is asked while it is unanswered.
  hostDouble.script("state", {Reply::held()});
  clock.advance(5s);
  EXPECT_EQ(hostDouble.count("state"), asked + 1);
  // Scripted before the release: the held call receives "connecting", and the next poll one second
  // later gets "connected".
  hostDouble.script("state", {Reply::ok(stateMap("connected", host(3)))});
  hostDouble.release("state", Reply::ok(stateMap("connecting")));
  clock.settle();
  ASSERT_TRUE(waitUntil([&] { return controller->state().is("connecting"); }));
  clock.advance(1s);
  EXPECT_EQ(hostDouble.count("state"), asked + 2);
  EXPECT_EQ(controller->state(), (TunnelState{"connected", host(3), {}, {}}));
}

TEST_F(ControllerTest, AMalformedOrFailedPollMakesTheStateUnknownWithoutANotice) {
  // Each reply must blank the state without a notice, including a connected state for a server
  // outside the expected domain.
  const std::vector<std::pair<const char*, Reply>> cases = {
      {"unknown state text", Reply::ok(stateMap("online"))},
      {"none", Reply::ok()},
      {"a list", Reply::ok(EncodableList{EncodableValue("connected")})},
      {"server of another domain", Reply::ok(stateMap("connected", "1.example.org"))},
      {"coded error", Reply::fail("pass_engine_unavailable")},
      {"no handler", Reply::unknown()},
  };
  start();
  for (const auto& [name, reply] : cases) {
    SCOPED_TRACE(name);
    // Each row first restores a connected state, so blanking it is a visible change.
    hostDouble.script("state", {Reply::ok(stateMap("connected", host(3)))});
    clock.advance(1s);
    ASSERT_TRUE(controller->connected());
    hostDouble.script("state", {reply});
    clock.advance(1s);
    EXPECT_EQ(controller->state(), TunnelState::blank());
    EXPECT_FALSE(controller->message());
  }
}

TEST_F(ControllerTest, SavesOrRefusesWithOneSentence) {
  struct Case {
    const char* name;
    std::function<void(ControllerTest&)> before;
    ClientSettings settings;
    bool saved;
    const char* message;
  };
  const auto nothing = [](ControllerTest&) {};
  // Rows run their hook after start(); a username of only a space counts as no account, and an
  // empty application id or a foreign server is refused as invalid.
  const std::vector<Case> cases = {
      {"saved", nothing, account(host(8), false), true, kSaved},
      {"saved while connected",
       [](ControllerTest& t) {
         t.hostDouble.script("state", {Reply::ok(stateMap("connected", host(3)))});
         t.clock.advance(1s);
       },
       account(host(8), false), true, kSavedReconnect},
      {"while busy", [](ControllerTest& t) { t.controller->setBusy(true); }, account(host(8), false), false,
       "현재 작업이 끝난 뒤 다시 저장해 주세요."},
      {"without account", nothing, ClientSettings(std::string(" "), "pw", host(8), false, false, {}), false,
       "계정 설정에서 VPN 아이디와 비밀번호를 먼저 저장해 주세요."},
      {"an empty application id", nothing, ClientSettings(std::string("user"), "pw", host(8), false, false, {""}),
       false, "서버 또는 VPN 패스 설정을 확인한 뒤 다시 저장해 주세요."},
      {"a server of another domain", nothing, account("8.example.org", false), false,
       "서버 또는 VPN 패스 설정을 확인한 뒤 다시 저장해 주세요."},
      {"the store refuses", [](ControllerTest& t) { t.store->failure = keychain::StoreError::accessDenied; },
       account(host(8), false), false,
       "보안 저장소에 저장하지 못했습니다. 저장 공간과 접근 권한을 확인한 뒤 다시 시도해 주세요."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    hostDouble.script("state", {Reply::ok(stateMap("disconnected"))});
    storeSettings(account(host(3), false));
    start();
    c.before(*this);
    // Kept to check that a refused save leaves the same settings object and the same stored text.
    const std::shared_ptr<const ClientSettings> before = controller->settings();
    const std::optional<std::string> item = store->item;
    EXPECT_EQ(finish(controller->save(c.settings)).value, c.saved);
    EXPECT_EQ(controller->message(), c.message);
    if (c.saved) {
      EXPECT_EQ(*controller->settings(), c.settings);
      EXPECT_EQ(stored(), c.settings);
    } else {
      EXPECT_EQ(controller->settings(), before) << "the settings in force stay the same object";
      EXPECT_EQ(store->item, item);
    }
    // No save, not even while connected, disconnects the tunnel.
    EXPECT_EQ(hostDouble.count("disconnect"), 0);
  }
}

TEST_F(ControllerTest, ASaveAfterAFailedAttemptStopsItBeforeWriting) {
  struct Case {
    const char* name;
    EncodableValue state;
    std::vector<Reply> stopStates;
    bool saved;
    std::vector<std::string> journal;
  };
  // After a failed attempt a save first disconnects and waits until the host says disconnected,
  // then writes; a stop ending in "unknown" means no write and a false result.
  const std::vector<Case> cases = {
      {"authentication failed", stateMap("disconnected", std::nullopt, "authentication_failed"),
       {Reply::ok(stateMap("disconnected"))}, true, {"disconnect", "state", "store.write"}},
      {"failed", stateMap("failed"), {Reply::ok(stateMap("disconnecting")), Reply::ok(stateMap("disconnected"))},
       true, {"disconnect", "state", "state", "store.write"}},
      {"the stop fails", stateMap("failed"), {Reply::ok(stateMap("unknown"))}, false, {"disconnect", "state"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    storeSettings(account(host(3), false));
    hostDouble.script("state", {Reply::ok(c.state)});
    start();
    hostDouble.script("state", c.stopStates);
    journal.clear();
    // Only the username changes; the stop still comes before the write.
    const auto out = watch(controller->save(account(host(3), false, "fixed")));
    runFor(out, 150ms, 1s);
    EXPECT_EQ(out->value, c.saved);
    EXPECT_EQ(journal, c.journal);
    EXPECT_EQ(controller->message(),
              c.saved ? kSaved : "이전 연결을 정리하지 못했습니다. 연결 해제 후 다시 저장해 주세요.");
  }
}

TEST_F(ControllerTest, TheFirstCatalogInManualModeSavesTheLowestServer) {
  storeSettings(account(std::nullopt, false));
  // Manual mode with no saved server: the first catalog saves the lowest number, 2 of {30, 2, 17},
  // not the first listed.
  catalog = catalogJson({30, 2, 17});
  start();
  ASSERT_TRUE(stored());
  EXPECT_EQ(stored()->server(), host(2));
  EXPECT_EQ(controller->settings()->server(), host(2));
  EXPECT_EQ(controller->message(), kSaved);
  EXPECT_FALSE(controller->loadingServers());
}

TEST_F(ControllerTest, AFailedCatalogKeepsTheListAndSaysSo) {
  start();
  ASSERT_EQ(controller->servers().size(), 2u);
  // An entry with number 0 and no other fields makes the whole refresh fail.
  catalog = "{\"version\":1,\"servers\":[{\"number\":0}]}";
  EXPECT_TRUE(finish(controller->refreshServers()).value);
  EXPECT_EQ(controller->message(), kServersFailed);
  // The two servers from start-up are kept.
  EXPECT_EQ(controller->servers().size(), 2u);
  EXPECT_FALSE(controller->loadingServers());
}

TEST_F(ControllerTest, ConnectsAtStartupOnlyOnceAndOnlyWhenStillWanted) {
  struct Case {
    const char* name;
    std::optional<ClientSettings> settings;
    bool confirm;
    std::function<void(ControllerTest&)> during;  // while waiting for a known state
    int asked;
    int connects;
  };
  const auto nothing = [](ControllerTest&) {};
  // Only the first row reaches both the confirmation and the connect; the second is asked and
  // declines; the others end without asking, including a save or a busy flag that comes while the
  // state is awaited.
  const std::vector<Case> cases = {
      {"everything holds", account(host(3), false), true, nothing, 1, 1},
      {"declined at the last moment", account(host(3), false), false, nothing, 1, 0},
      {"no saved server", account(), true, nothing, 0, 0},
      {"no settings", std::nullopt, true, nothing, 0, 0},
      {"settings saved during the wait", account(host(3), false), true,
       [](ControllerTest& t) { finish(t.controller->save(account(host(8), false))); }, 0, 0},
      {"busy when the state is known", account(host(3), false), true,
       [](ControllerTest& t) { t.controller->setBusy(true); }, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    if (c.settings) storeSettings(*c.settings);
    // An "unknown" start state makes the start-up connect wait for a known one.
    hostDouble.script("state", {Reply::ok(stateMap("unknown"))});
    start();
    // The start-up wait's question is held so the hook runs while it is outstanding.
    hostDouble.script("state", {Reply::held()});
    int asked = 0;
    const bool answer = c.confirm;
    const auto out = watch(controller->connectAtStartup([&asked, answer] { return confirmWith(answer, &asked); }));
    clock.settle();
    c.during(*this);
    // Scripted before the release so any later poll also sees "disconnected".
    hostDouble.script("state", {Reply::ok(stateMap("disconnected"))});
    hostDouble.releaseAll(Reply::ok(stateMap("disconnected")));
    // 21 s, just above the 20 s start-up wait.
    runFor(out, 250ms, 21s);
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(hostDouble.count("connect"), c.connects);
    // Once per process, whatever the first attempt did.
    controller->setBusy(false);
    EXPECT_TRUE(finish(controller->connectAtStartup([&asked] { return confirmWith(true, &asked); })).value);
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(hostDouble.count("connect"), c.connects);
  }
}

TEST_F(ControllerTest, TheStartupWaitForAKnownStateEndsAfterTwentySeconds) {
  storeSettings(account(host(3), false));
  hostDouble.script("state", {Reply::ok(stateMap("unknown"))});
  start();
  int asked = 0;
  const auto out = watch(controller->connectAtStartup([&asked] { return confirmWith(true, &asked); }));
  // With the state staying "unknown", the wait ends after exactly 80 steps of 250 ms and the user
  // is never asked.
  EXPECT_EQ(runFor(out, 250ms, 30s), 20s);
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(hostDouble.count("connect"), 0);
}

TEST_F(ControllerTest, AStartupStateThatArrivesLateStillConnects) {
  storeSettings(account(host(3), false));
  hostDouble.script("state", {Reply::ok(stateMap("unknown"))});
  start();
  hostDouble.script("state", {Reply::held()});
  int asked = 0;
  const auto out = watch(controller->connectAtStartup([&asked] { return confirmWith(true, &asked); }));
  // 25 s pass, beyond the 20 s wait, while the first state question is still unanswered.
  clock.advance(25s);
  EXPECT_EQ(hostDouble.count("state"), 2) << "no question while the first is unanswered";
  hostDouble.script("state", {Reply::ok(stateMap("disconnected"))});
  hostDouble.release("state", Reply::ok(stateMap("disconnected")));
  // The late answer still leads to one confirmation and one connect.
  runFor(out, 250ms, 1s);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(hostDouble.count("connect"), 1);
}

TEST_F(ControllerTest, DisposeEndsTheOperationsWaitingAndThePoll) {
  storeSettings(account(host(3), false));
  hostDouble.script("state", {Reply::ok(stateMap("connected", host(3)))});
  start();
  // A stop wait in a pause, and a connect waiting for the host.
  hostDouble.script("state", {Reply::ok(stateMap("disconnecting"))});
  const auto stopping = watch(controller->disconnect());
  // 300 ms in, the stop wait sits in a pause between polls, with its timer pending.
  clock.advance(300ms);
  ASSERT_FALSE(stopping->done);
  const int before = notifications;
  // Dispose ends the stop wait and clears every timer without a notice.
  controller->dispose();
  clock.settle();
  EXPECT_TRUE(stopping->done);
  EXPECT_EQ(clock.pendingTimers(), 0u);
  const int asked = hostDouble.count("state");
  clock.advance(5s);
  EXPECT_EQ(hostDouble.count("state"), asked) << "no poll after dispose";
  EXPECT_EQ(notifications, before);
  // After dispose a state refresh still finishes, but a save is refused without writing.
  EXPECT_TRUE(finish(controller->refreshState()).value);
  EXPECT_EQ(finish(controller->save(account(host(8), false))).value, false);
  EXPECT_EQ(store->writes, 0);
}

TEST_F(ControllerTest, DisposeDuringAConnectEndsItQuietly) {
  storeSettings(account(host(3), false));
  start();
  hostDouble.script("connect", {Reply::held()});
  const auto connecting = watch(controller->connect());
  ASSERT_TRUE(waitUntil([&] { return hostDouble.heldCalls("connect") == 1; }));
  const int before = notifications;
  const int asked = hostDouble.count("state");
  controller->dispose();
  // The answer arrives after dispose: the connect ends without a notice and without the state
  // question that normally follows a connect.
  hostDouble.release("connect", Reply::ok());
  ASSERT_TRUE(waitUntil([&] { return connecting->done; }));
  EXPECT_EQ(notifications, before);
  EXPECT_EQ(hostDouble.count("state"), asked) << "no question after the connect answer";
}

}  // namespace
}  // namespace kvr::client
