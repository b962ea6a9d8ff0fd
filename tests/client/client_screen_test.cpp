// The client screen under the offscreen platform, against the host double,
// the secure store double and the catalog on a local HTTPS server; the
// controller and the snack bar run on a manual clock.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/client_pages.h"
#include "client/client_screen.h"
#include "client/client_widgets.h"
#include "client/windows_update.h"
#include "platform/clock/manual_clock.h"
#include "tests/client/client_fixture.h"

namespace kvr::client {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using kvr::testing::Answer;
using kvr::testing::plainAnswer;
using kvr::testing::TestHttpsServer;

// Fixture that builds one client screen per start() call against the scripted host, the in-memory
// settings store and a local HTTPS server whose answers come from route(). The members declared
// below are shared by every test and keep their values across the cases of a loop, so tests that
// rebuild the screen reset what they depend on themselves, such as calls, writes, release or
// downloads.
class ScreenTest : public ::testing::Test {
 public:
  // Joins the two messenger ends so that NativeVpn on appEnd and HostDouble on hostEnd reach each
  // other. Both objects already exist as members at this point, and no call has been made yet.
  ScreenTest() {
    LocalMessenger::link(hostEnd, appEnd);
    // Default replies give every test a disconnected host with all startup questions answered
    // false and no installed applications. A test overrides any of them by scripting the same
    // method again before it calls start().
    hostDouble.script("capabilities", {Reply::ok(caps())});
    hostDouble.script("state", {Reply::ok(stateMap("disconnected"))});
    hostDouble.script("connect", {Reply::ok()});
    hostDouble.script("disconnect", {Reply::ok()});
    hostDouble.script("desktopState", {Reply::ok()});
    // The update state offers version "1.2.3", which the snack-bar test reads back through
    // hostVersion().
    hostDouble.script("appleUpdateState",
                      {Reply::ok(EncodableMap{{"available", true}, {"automatic", false}, {"version", "1.2.3"}})});
    // All three startup questions answer false, so no screen connects on its own at start-up
    // unless a test scripts otherwise.
    for (const char* method : {"startupEnabled", "startupAutoConnect", "startupLaunch"}) {
      hostDouble.script(method, {Reply::ok(false)});
    }
    hostDouble.script("installedApplications", {Reply::ok(EncodableList{})});
  }

  // The screen is deleted first, while the controller member is still alive. Held host calls are
  // then answered with an unknown reply so that pending waits can finish. Settling the clock
  // afterwards runs any timers those waits left behind. Tests that delete the screen themselves
  // set the pointer to nullptr, and deleting a null pointer does nothing.
  ~ScreenTest() override {
    delete screen;
    hostDouble.releaseAll(Reply::unknown());
    clock.settle();
  }

  // Shows the screen and waits for the end of its start-up sequence.
  void start(bool startupArgument = false) {
    // Tests that start several screens count on: each start asks once more.
    const int launches = hostDouble.count("startupLaunch");
    // A fresh controller is built on every start. Both the server catalog and automatic server
    // selection point at the local server's port. The lambda passed to the selection returns its
    // argument unchanged.
    controller = ClientController::create(
        native, SecureSettingsStore(store), clock, ServerCatalog(access(server.port())),
        AutomaticServerSelection(access(server.port()), AutomaticServerSelection::kTimeouts,
                                 [](std::size_t bound) { return bound; }));
    // The screen receives the same clock as the controller, so snack-bar timeouts and polls move
    // only when a test advances the clock.
    screen = new ClientScreen(controller, native, startupArgument, clock);
    screen->resize(460, 800);
    screen->show();
    // start() runs after show() so that the widgets are visible when the start-up sequence begins.
    screen->start();
    // The start-up sequence counts as finished once the host has been asked startupLaunch one more
    // time than before this call.
    ASSERT_TRUE(waitUntil([&] { return hostDouble.count("startupLaunch") == launches + 1; }));
    // Settling runs whatever the start-up sequence scheduled on the manual clock for the current
    // time.
    clock.settle();
  }

  // Looks a child of the screen up by its object name. A missing widget records a non-fatal
  // failure that names it and returns nullptr.
  template <class W>
  W* find(const char* name) const {
    W* widget = screen->findChild<W*>(QString::fromLatin1(name));
    EXPECT_TRUE(widget) << name;
    return widget;
  }

  // The last desktop state sent, as key -> flag in its order.
  std::vector<std::pair<std::string, bool>> desktopState() const {
    // Yields an empty vector when no desktopState call has a map argument. Otherwise each entry is
    // read as a string key and a bool value, in the map's iteration order, which is the order the
    // eight-flag test expects.
    std::vector<std::pair<std::string, bool>> flags;
    const EncodableValue last = hostDouble.lastArgument("desktopState");
    if (const EncodableMap* map = last.ifMap()) {
      for (const auto& entry : *map) flags.emplace_back(*entry.key.ifString(), *entry.value.ifBool());
    }
    return flags;
  }
  // Linear search over the last sent state. A missing key records a failure and reads as false.
  bool desktopFlag(const std::string& key) const {
    for (const auto& [k, v] : desktopState()) {
      if (k == key) return v;
    }
    ADD_FAILURE() << "no " << key;
    return false;
  }

  // Sends a tray action as the host does and waits for its answer.
  void tray(const std::string& id) {
    // The host side invokes trayAction with the action id. The callback stores the response, and
    // the wait ends only once that response has arrived. The clock is then settled so that work
    // started by the action runs before the test checks anything.
    std::optional<toolkit::MethodResponse> answer;
    hostDouble.channel.invokeMethod("trayAction", id, [&](toolkit::MethodResponse r) { answer = std::move(r); });
    ASSERT_TRUE(waitUntil([&] { return answer.has_value(); })) << id;
    clock.settle();
  }

  // Dispatches on the start of the HTTP request head. The trailing space in the first two prefixes
  // means only that exact path matches. For example, "GET /api/v1/vpn/servers/ HTTP/1.1" gets the
  // catalog, while "GET /api/v1/vpn/servers/x HTTP/1.1" falls through to 404.
  Answer route(const QByteArray& head) {
    if (head.startsWith("GET /api/v1/vpn/servers/ ")) return Answer{plainAnswer(200, catalog)};
    // Every release lookup is counted. While release is empty, the lookup answers 404, which the
    // update flow reports as up to date.
    if (head.startsWith("GET /api/v1/apps/windows/latest/ ")) {
      ++releaseChecks;
      return Answer{release.isEmpty() ? plainAnswer(404, "") : plainAnswer(200, release)};
    }
    // Each installer download is counted. onDownload runs before the answer is built, so a hook
    // that deletes the screen acts while the download is still in flight.
    if (head.startsWith("GET /downloads/releases/windows/")) {
      ++downloads;
      if (onDownload) onDownload();
      return Answer{plainAnswer(200, installer)};
    }
    return Answer{plainAnswer(404, "")};
  }

  // Publishes a Windows release of version and build for the installer.
  void publish(const std::string& version, int build) {
    // The document describes the current installer bytes. With the default 70000 bytes, "bytes" is
    // 70000, and "sha256" is the hex digest of those same bytes, so a download of them matches the
    // published size and digest.
    Json doc = Json::object();
    doc["schema_version"] = 1;
    doc["platform"] = "windows";
    doc["architecture"] = "x64";
    doc["version"] = version;
    doc["build"] = build;
    doc["bytes"] = installer.size();
    doc["sha256"] = sha256Hex(std::string_view(installer.constData(), static_cast<std::size_t>(installer.size())));
    // The download address comes from the update service's own origin for this server's port, so
    // the request lands on route()'s downloads branch.
    doc["download_url"] =
        WindowsRelease::installerAddress(WindowsUpdateService(access(server.port())).origin(), version);
    release = QByteArray::fromStdString(doc.dump());
  }

  // Member order matters. The messenger ends come before hostDouble and native, which are built on
  // them, and every field route() reads is declared before server, whose handler calls route().
  LocalMessenger hostEnd;
  LocalMessenger appEnd;
  HostDouble hostDouble{hostEnd};
  std::shared_ptr<NativeVpn> native = std::make_shared<NativeVpn>(appEnd);
  std::shared_ptr<JournalStore> store = std::make_shared<JournalStore>();
  ManualClock clock;
  // Catalog served to every request for the server list, holding servers 3 and 8. Tests may
  // replace it before start(), because route() reads the member on each request.
  QByteArray catalog = catalogJson({3, 8});
  QByteArray release;  // the Windows release document; empty: none published
  // The hand-over test checks that the bytes sent to the host have exactly this size.
  QByteArray installer = QByteArray(70000, 'k');
  int releaseChecks = 0;
  int downloads = 0;
  std::function<void()> onDownload;  // runs as the installer is asked for
  // The server's port feeds every access() call, in start() and in publish().
  TestHttpsServer server{pki(), [this](const QByteArray& head) { return route(head); }};
  std::shared_ptr<ClientController> controller;
  ClientScreen* screen = nullptr;

  // Parses the stored settings text when the store holds one. Tests dereference the result only
  // where an account or a write has put one there.
  std::optional<ClientSettings> stored() const {
    return store->item ? std::optional(ClientSettings::parse(*store->item)) : std::nullopt;
  }
};

// With an empty store, the start-up lands on the account page and its drawer entry is the checked
// one. The first move records that page as history.
TEST_F(ScreenTest, AFirstStartWithoutAccountOpensTheAccountPageUntilTheUserMoves) {
  start();
  EXPECT_EQ(screen->effectivePage(), "account");
  EXPECT_TRUE(find<QPushButton>("drawer_account")->isChecked());
  EXPECT_FALSE(find<QPushButton>("drawer_home")->isChecked());
  screen->navigate("home");
  EXPECT_EQ(screen->effectivePage(), "home");
  EXPECT_EQ(screen->backHistory(), std::vector<std::string>{"account"});
}

// The startup switches name no operating system, nor does any other text.
TEST_F(ScreenTest, TheStartupSwitchesNameNoOperatingSystem) {
  // Besides the two expected labels, every button and label text on the screen is checked to be
  // free of "Mac".
  start();
  EXPECT_EQ(find<QCheckBox>("loginSwitch")->text(), QStringLiteral("로그인 시 자동 실행"));
  EXPECT_EQ(find<QCheckBox>("autoConnectSwitch")->text(), QStringLiteral("로그인 시 자동 연결"));
  for (QAbstractButton* button : screen->findChildren<QAbstractButton*>()) {
    EXPECT_FALSE(button->text().contains(QStringLiteral("Mac"))) << button->text().toStdString();
  }
  for (QLabel* label : screen->findChildren<QLabel*>()) {
    EXPECT_FALSE(label->text().contains(QStringLiteral("Mac"))) << label->text().toStdString();
  }
}

// A stored account with server 3 makes the screen start on home. Each step records the page, back
// list and forward list it must leave. Navigating to the current page adds nothing. Moving back at
// an empty back list, or forward at an empty forward list, changes nothing. A new navigation
// clears the forward list. navigate(page, false) changes the page without touching either list.
TEST_F(ScreenTest, KeepsABrowserLikeHistory) {
  store->item = account(host(3), false).toJsonText();
  start();
  struct Step {
    std::function<void(ClientScreen&)> run;
    std::string page;
    std::vector<std::string> back;
    std::vector<std::string> forward;
  };
  using V = std::vector<std::string>;
  const std::vector<Step> steps = {
      {[](ClientScreen& s) { s.navigate("servers"); }, "servers", V{"home"}, V{}},
      {[](ClientScreen& s) { s.navigate("servers"); }, "servers", V{"home"}, V{}},
      {[](ClientScreen& s) { s.navigate("pass"); }, "pass", V{"home", "servers"}, V{}},
      {[](ClientScreen& s) { s.historyMove(true); }, "servers", V{"home"}, V{"pass"}},
      {[](ClientScreen& s) { s.historyMove(true); }, "home", V{}, V{"pass", "servers"}},
      {[](ClientScreen& s) { s.historyMove(true); }, "home", V{}, V{"pass", "servers"}},
      {[](ClientScreen& s) { s.historyMove(false); }, "servers", V{"home"}, V{"pass"}},
      {[](ClientScreen& s) { s.navigate("help"); }, "help", V{"home", "servers"}, V{}},
      {[](ClientScreen& s) { s.historyMove(false); }, "help", V{"home", "servers"}, V{}},
      {[](ClientScreen& s) { s.navigate("home", false); }, "home", V{"home", "servers"}, V{}},
  };
  // SCOPED_TRACE(i) labels any failure with the index of the step that broke.
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    steps[i].run(*screen);
    EXPECT_EQ(screen->effectivePage(), steps[i].page);
    EXPECT_EQ(screen->backHistory(), steps[i].back);
    EXPECT_EQ(screen->forwardHistory(), steps[i].forward);
  }
}

// Started with the startup argument set. startupLaunch is then reported true even though the host
// answers false to that question.
TEST_F(ScreenTest, SendsAllEightDesktopFlagsAfterEveryChange) {
  store->item = account(host(3), false).toJsonText();
  start(true);
  const std::vector<std::pair<std::string, bool>> expected = {
      {"canConnect", true},          {"canDisconnect", false},         {"modalActive", false},
      {"startupLaunch", true},       {"startupAutoConnect", false},    {"startupEnabled", false},
      {"startupSettingsValid", true}, {"initialized", true}};
  EXPECT_EQ(desktopState(), expected);
  // A message change followed by changed() must send exactly one more desktop state.
  const int sent = hostDouble.count("desktopState");
  controller->setMessage("안내");
  controller->changed();
  clock.settle();
  EXPECT_EQ(hostDouble.count("desktopState"), sent + 1);
  // Connected: disconnecting is offered, connecting is not.
  hostDouble.script("state", {Reply::ok(stateMap("connected", host(3)))});
  clock.advance(1s);
  ASSERT_TRUE(waitUntil([&] { return desktopFlag("canDisconnect"); }));
  EXPECT_FALSE(desktopFlag("canConnect"));
}

// Each case rebuilds the screen, then visits home and help, so the tray action starts from help
// with home to go back to. Without an account, the start page is the account page, which puts it
// in the back list ahead of home.
TEST_F(ScreenTest, RunsEachTrayActionOnlyWhenItMayRun) {
  struct Case {
    const char* name;
    std::optional<ClientSettings> settings;
    EncodableValue state;
    std::string action;
    std::string page;  // the page afterwards (the screen starts on "help")
    int connects;
    int disconnects;
  };
  const EncodableValue idle = stateMap("disconnected");
  const EncodableValue up = stateMap("connected", host(3));
  const std::vector<Case> cases = {
      {"connect", account(host(3), false), idle, "connect", "home", 1, 0},
      {"connect without an account", std::nullopt, idle, "connect", "help", 0, 0},
      {"connect while connected", account(host(3), false), up, "connect", "help", 0, 0},
      {"disconnect", account(host(3), false), up, "disconnect", "home", 0, 1},
      {"disconnect while disconnected", account(host(3), false), idle, "disconnect", "help", 0, 0},
      {"servers", account(host(3), false), idle, "servers", "servers", 0, 0},
      {"pass", account(host(3), false), idle, "pass", "pass", 0, 0},
      {"account", account(host(3), false), idle, "account", "account", 0, 0},
      {"back", account(host(3), false), idle, "back", "home", 0, 0},
      {"forward", account(host(3), false), idle, "forward", "help", 0, 0},
      {"quit", account(host(3), false), idle, "quit", "help", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    delete screen;
    screen = nullptr;
    // Clearing the recorded calls lets each case count only its own connect and disconnect calls.
    hostDouble.calls.clear();
    store->item = c.settings ? std::optional(c.settings->toJsonText()) : std::nullopt;
    // The state read during start-up decides whether connecting or disconnecting may run. The
    // script is then switched to disconnected for every later read.
    hostDouble.script("state", {Reply::ok(c.state)});
    start();
    screen->navigate("home");
    screen->navigate("help");
    hostDouble.script("state", {Reply::ok(stateMap("disconnected"))});
    // A refused action leaves the page on help. An accepted connect or disconnect moves to home.
    // "back" returns to home, and "forward" has nothing to move to.
    tray(c.action);
    EXPECT_EQ(screen->effectivePage(), c.page);
    EXPECT_EQ(hostDouble.count("connect"), c.connects);
    EXPECT_EQ(hostDouble.count("disconnect"), c.disconnects);
  }
}

// Each case pairs a stored account, capabilities, catalog and host state with the heading, the
// connect button's label and whether the button is enabled. The button is disabled when there is
// no account, no usable server, no IKEv2 capability, or while the controller is busy.
TEST_F(ScreenTest, TheHomeButtonFollowsTheControllersState) {
  struct Case {
    const char* name;
    std::optional<ClientSettings> settings;
    EncodableValue capabilities;
    QByteArray catalog;
    EncodableValue state;
    bool busy;
    QString heading;
    QString label;
    bool enabled;
  };
  const QByteArray two = catalogJson({3, 8});
  const std::vector<Case> cases = {
      {"ready", account(host(3), false), caps(), two, stateMap("disconnected"), false, "연결되지 않음", "VPN 연결",
       true},
      {"busy", account(host(3), false), caps(), two, stateMap("disconnected"), true, "연결되지 않음", "처리 중…",
       false},
      {"no account", std::nullopt, caps(), two, stateMap("disconnected"), false, "연결되지 않음", "VPN 연결", false},
      {"manual without server", account(std::nullopt, false), caps(), catalogJson({}), stateMap("disconnected"),
       false, "연결되지 않음", "VPN 연결", false},
      {"automatic without servers", account(), caps(), catalogJson({}), stateMap("disconnected"), false,
       "연결되지 않음", "VPN 연결", false},
      {"no IKEv2", account(host(3), false), caps(false), two, stateMap("disconnected"), false, "연결되지 않음",
       "VPN 연결", false},
      {"connecting", account(host(3), false), caps(), two, stateMap("connecting"), false, "VPN 연결 중", "연결 취소",
       true},
      {"connected", account(host(3), false), caps(), two, stateMap("connected", host(8)), false, "연결됨",
       "연결 해제", true},
      {"disconnecting", account(host(3), false), caps(), two, stateMap("disconnecting"), false, "연결 해제 중",
       "연결 해제 중…", true},
      {"failed", account(host(3), false), caps(), two, stateMap("failed"), false, "연결 실패", "연결 해제", true},
      {"unknown", account(host(3), false), caps(), two, stateMap("unknown"), false, "연결 상태 확인 필요",
       "연결 해제", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    delete screen;
    screen = nullptr;
    store->item = c.settings ? std::optional(c.settings->toJsonText()) : std::nullopt;
    hostDouble.script("capabilities", {Reply::ok(c.capabilities)});
    hostDouble.script("state", {Reply::ok(c.state)});
    // The catalog member is swapped before start(), so this screen's catalog request gets the
    // case's list. An empty list leaves no server to pick.
    catalog = c.catalog;
    start();
    // The busy flag is set only after start() has finished, and changed() makes the screen redraw
    // with it.
    if (c.busy) {
      controller->setBusy(true);
      controller->changed();
    }
    const auto* button = find<QPushButton>("connectButton");
    EXPECT_EQ(find<QLabel>("stateText")->text(), c.heading);
    EXPECT_EQ(button->text(), c.label);
    EXPECT_EQ(button->isEnabled(), c.enabled);
  }
}

// Server 3's name and the capabilities' reason both contain markup. While connected to server 8,
// the server label follows the live tunnel. After a disconnect and a poll, it shows the saved
// server 3's name exactly as written.
TEST_F(ScreenTest, ShowsTheLiveServerAndNamesAsPlainText) {
  store->item = account(host(3), false).toJsonText();
  catalog = R"({"version":1,"servers":[{"number":3,"name":"<b>x</b>","hostname":")" + QByteArray(host(3).c_str()) +
            R"("},{"number":8,"name":"여덟","hostname":")" + QByteArray(host(8).c_str()) + R"("}]})";
  hostDouble.script("capabilities", {Reply::ok(EncodableMap{{"ikev2", true}, {"reason", "<i>y</i>"}})});
  hostDouble.script("state", {Reply::ok(stateMap("connected", host(8)))});
  start();
  EXPECT_EQ(screen->serverLabel(), QStringLiteral("여덟")) << "the live tunnel's server";
  hostDouble.script("state", {Reply::ok(stateMap("disconnected"))});
  clock.advance(1s);
  EXPECT_EQ(screen->serverLabel(), QStringLiteral("<b>x</b>"));
  // Every label must use plain text format, so markup in any name or reason is shown as characters
  // and never rendered.
  for (QLabel* label : screen->findChildren<QLabel*>()) {
    EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
  }
  EXPECT_TRUE(find<QListWidget>("serverList")->item(0)->text().endsWith(QStringLiteral("<b>x</b>")));
}

// Five refused submissions are tried in turn on the same form. Each flags exactly one field: a
// blank username, a 257-character username, an empty password, a password holding U+0085, and a
// username holding a tab. A password of only spaces is not flagged.
TEST_F(ScreenTest, TheAccountFormRefusesBadCredentialsAndKeepsSpaces) {
  store->item = account(host(3), false).toJsonText();
  start();
  screen->navigate("account");
  auto* username = find<QLineEdit>("username");
  auto* password = find<QLineEdit>("password");
  struct Case {
    QString username;
    QString password;
    bool usernameError;
    bool passwordError;
  };
  const std::vector<Case> cases = {
      {QStringLiteral("   "), QStringLiteral("pw"), true, false},
      {QString(257, QLatin1Char('u')), QStringLiteral("pw"), true, false},
      {QStringLiteral("user"), QString(), false, true},
      {QStringLiteral("user"), QStringLiteral("p\u0085w"), false, true},
      {QStringLiteral("us\ter"), QStringLiteral("   "), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.username.toStdString());
    username->setText(c.username);
    password->setText(c.password);
    find<AccountPage>("accountPage")->submit();
    clock.settle();
    EXPECT_EQ(!find<QLabel>("usernameError")->isHidden(), c.usernameError);
    EXPECT_EQ(!find<QLabel>("passwordError")->isHidden(), c.passwordError);
  }
  // None of the refused submissions may have written the store.
  EXPECT_EQ(store->writes, 0);
  // The username with leading and trailing spaces is stored verbatim, and a password of three
  // spaces is accepted.
  username->setText(QStringLiteral(" new user "));
  password->setText(QStringLiteral("   "));
  find<AccountPage>("accountPage")->submit();
  ASSERT_TRUE(waitUntil([&] { return store->writes == 1; }));
  clock.settle();
  EXPECT_EQ(controller->settings()->username(), " new user ");
  EXPECT_EQ(screen->effectivePage(), "home");
  // navigate("account") put home in the back list. The save then moves home without recording, so
  // the list is still just home.
  EXPECT_EQ(screen->backHistory(), std::vector<std::string>{"home"}) << "the save's move home is not recorded";
}

}  // namespace
}  // namespace kvr::client

namespace kvr::client {
namespace {

// Builds n application entries whose ids and names end in a zero-padded three-digit index. For
// example, i = 7 gives id prefix + "007" and name "앱 007". The padding keeps index order when the
// entries are sorted up to index 999.
EncodableValue appsList(int n, const char* prefix = "mac1:app") {
  EncodableList list;
  for (int i = 0; i < n; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "%03d", i);
    list.push_back(EncodableMap{{"id", std::string(prefix) + name}, {"name", std::string("앱 ") + name}});
  }
  return list;
}

// Rows carry the application id under Qt::UserRole, which is how a row is found by id. No match
// records a failure and returns nullptr.
QListWidgetItem* appItem(QListWidget* list, const std::string& id) {
  for (int i = 0; i < list->count(); ++i) {
    if (list->item(i)->data(Qt::UserRole).toString().toStdString() == id) return list->item(i);
  }
  ADD_FAILURE() << "no entry " << id;
  return nullptr;
}

// The stored selection holds "mac1:gone", which the 130 listed applications lack. That entry
// already takes one of the 128 places, so ticking 127 rows reaches the limit.
TEST_F(ScreenTest, ThePassPageSelectsAtMost128Applications) {
  const ClientSettings stored(std::string("user"), "pw", host(3), false, false, {"mac1:gone"});
  store->item = stored.toJsonText();
  hostDouble.script("installedApplications", {Reply::ok(appsList(130))});
  start();
  screen->navigate("pass");
  auto* page = find<PassPage>("passPage");
  auto* list = find<QListWidget>("appList");
  ASSERT_TRUE(waitUntil([&] { return page->appsLoaded; }));
  ASSERT_EQ(list->count(), 130);
  // The stored id that the list does not hold asks to be chosen again, and
  // its row stays the same widget across redraws.
  const auto staleRows = [&] {
    QList<QFrame*> rows;
    for (QFrame* row : screen->findChildren<QFrame*>(QStringLiteral("staleApp"))) {
      if (row->parentWidget() && row->parentWidget()->layout()->indexOf(row) >= 0) rows.push_back(row);
    }
    return rows;
  };
  ASSERT_EQ(staleRows().size(), 1);
  QFrame* row = staleRows().front();
  // A one-second poll makes the controller report a change. The page redraws, and the stale row
  // must be the very same widget afterwards.
  hostDouble.script("state", {Reply::ok(stateMap("disconnected"))});
  clock.advance(1s);
  ASSERT_EQ(staleRows().size(), 1);
  EXPECT_EQ(staleRows().front(), row);
  for (int i = 0; i < 127; ++i) list->item(i)->setCheckState(Qt::Checked);
  EXPECT_EQ(page->excluded.size(), 128u);
  // Row 128 would be the 129th selection, so the tick is turned back and the count stays at 128.
  QListWidgetItem* extra = list->item(128);
  extra->setCheckState(Qt::Checked);
  EXPECT_EQ(extra->checkState(), Qt::Unchecked) << "a 129th tick is refused";
  EXPECT_EQ(page->excluded.size(), 128u);
  // Unticking row 5 frees one place, and the same extra row can then be ticked.
  list->item(5)->setCheckState(Qt::Unchecked);
  extra->setCheckState(Qt::Checked);
  EXPECT_EQ(extra->checkState(), Qt::Checked);
  EXPECT_EQ(find<QPushButton>("clearAll")->text(), QStringLiteral("앱 선택 모두 해제 (128개)"));
  // Dropping the stale selection frees one more place.
  row->findChild<QPushButton*>(QStringLiteral("dropStale"))->click();
  EXPECT_TRUE(staleRows().empty());
  EXPECT_EQ(page->excluded.size(), 127u);
  EXPECT_EQ(std::count(page->excluded.begin(), page->excluded.end(), "mac1:gone"), 0);
}

// Ticks rows 4, 0 and 2 in that order. The save writes them sorted by id. The China switch change
// stays on the page until the save writes it.
TEST_F(ScreenTest, ThePassPageSavesTheSelectionSorted) {
  store->item = account(host(3), false).toJsonText();
  hostDouble.script("installedApplications", {Reply::ok(appsList(5))});
  start();
  auto* page = find<PassPage>("passPage");
  auto* list = find<QListWidget>("appList");
  ASSERT_TRUE(waitUntil([&] { return page->appsLoaded; }));
  for (int i : {4, 0, 2}) list->item(i)->setCheckState(Qt::Checked);
  EXPECT_EQ(find<QPushButton>("clearAll")->text(), QStringLiteral("앱 선택 모두 해제 (3개)"));
  find<QCheckBox>("chinaSwitch")->setChecked(true);
  EXPECT_FALSE(stored()->chinaBypass()) << "nothing is stored before the save";
  find<QPushButton>("savePass")->click();
  ASSERT_TRUE(waitUntil([&] { return store->writes == 1; }));
  clock.settle();
  EXPECT_EQ(stored()->excludedApplications(), (std::vector<std::string>{"mac1:app000", "mac1:app002", "mac1:app004"}));
  EXPECT_TRUE(stored()->chinaBypass());
  // The pass page was found and used without being navigated to, so the save leaves the screen on
  // home.
  EXPECT_EQ(screen->effectivePage(), "home") << "not moved: the pass page was never chosen";
}

// The host answers caps(true, false, false). The pass page then asks no application list and hides
// the reload button. Stored options stay visible only so that they can be switched off.
TEST_F(ScreenTest, AHostWithoutPassOptionsOnlyLetsThemBeTurnedOff) {
  const ClientSettings saved(std::string("user"), "pw", host(3), true, false, {"mac1:a"});
  store->item = saved.toJsonText();
  hostDouble.script("capabilities", {Reply::ok(caps(true, false, false))});
  start();
  screen->navigate("pass");
  EXPECT_EQ(hostDouble.count("installedApplications"), 0);
  EXPECT_TRUE(find<QPushButton>("reloadApps")->isHidden());
  auto* china = find<QCheckBox>("chinaSwitch");
  // China bypass is stored on, so the switch stays enabled until it is turned off. After that it
  // cannot be turned back on.
  EXPECT_TRUE(china->isEnabled()) << "on, so it can be turned off";
  china->setChecked(false);
  EXPECT_FALSE(china->isEnabled()) << "off, and the host cannot serve it";
  auto* drop = find<QPushButton>("dropStored");
  ASSERT_FALSE(drop->isHidden());
  // Dropping the stored application selection hides the button. The save then writes an empty
  // selection with China bypass off.
  drop->click();
  EXPECT_TRUE(drop->isHidden());
  find<QPushButton>("savePass")->click();
  ASSERT_TRUE(waitUntil([&] { return store->writes == 1; }));
  EXPECT_TRUE(stored()->excludedApplications().empty());
  EXPECT_FALSE(stored()->chinaBypass());
}

// pickApplication answers three times in turn: an empty success, a pick of "mac1:app001" under a
// new name, and a failure. The list holds three entries throughout.
TEST_F(ScreenTest, APickedApplicationReplacesItsEntryAndKeepsTheListSorted) {
  store->item = account(host(3), false).toJsonText();
  hostDouble.script("installedApplications", {Reply::ok(appsList(3))});
  hostDouble.script("pickApplication",
                    {Reply::ok(), Reply::ok(EncodableMap{{"id", "mac1:app001"}, {"name", "가 <b>x</b>"}}),
                     Reply::fail("invalid_configuration")});
  start();
  auto* page = find<PassPage>("passPage");
  ASSERT_TRUE(waitUntil([&] { return page->appsLoaded; }));
  // An empty answer adds nothing. Its outcome is kept and checked at the end to show that a
  // cancelled pick still finishes with a true value.
  const Outcome<void> cancelled = finish(page->addApplication());
  EXPECT_EQ(page->apps.size(), 3u);
  EXPECT_TRUE(finish(page->addApplication()).value);
  ASSERT_EQ(page->apps.size(), 3u);
  // The picked entry replaces the existing one with the same id. Sorting by name puts "가 …" first,
  // since "가" (U+AC00) comes before "앱" (U+C571).
  EXPECT_EQ(page->apps.front().name, "가 <b>x</b>") << "sorted by name";
  EXPECT_TRUE(appItem(find<QListWidget>("appList"), "mac1:app001")->text().startsWith(QStringLiteral("가 <b>x</b>")));
  // A failed pick still finishes with a true value. It leaves the list alone and puts its text in
  // the controller's message.
  EXPECT_TRUE(finish(page->addApplication()).value);
  EXPECT_EQ(controller->message(), "이 실행 파일을 추가할 수 없습니다.");
  EXPECT_EQ(page->apps.size(), 3u);
  EXPECT_TRUE(cancelled.value);
}

// An id of the form "exe-sha256:" followed by a 64-character digest, a colon and a path is
// labelled with the path alone. With nothing after the colon, or no colon after the digest, the
// whole id is kept, as it is for ids with any other prefix.
TEST(ApplicationLabel, ShowsThePathPartOfAnotherHostsIds) {
  const std::string digest(64, 'a');
  struct Case {
    std::string id;
    QString label;
  };
  const std::vector<Case> cases = {
      {"mac1:eyJ9", QStringLiteral("mac1:eyJ9")},
      {"exe-sha256:" + digest + ":C:\\App\\a.exe", QStringLiteral("C:\\App\\a.exe")},
      {"exe-sha256:" + digest + ":", QString::fromStdString("exe-sha256:" + digest + ":")},
      {"exe-sha256:" + digest + "xC", QString::fromStdString("exe-sha256:" + digest + "xC")},
  };
  for (const Case& c : cases) EXPECT_EQ(applicationLabel(c.id), c.label) << c.id;
}

// While connected, saving a changed username opens the reconnect prompt as one modal level. While
// it is open, the desktop state reports a modal and offers no disconnect.
TEST_F(ScreenTest, TheReconnectPromptCountsAsADialogAndBlocksNavigation) {
  store->item = account(host(3), false).toJsonText();
  hostDouble.script("state", {Reply::ok(stateMap("connected", host(3)))});
  start();
  screen->navigate("account");
  find<QLineEdit>("username")->setText(QStringLiteral("other"));
  find<AccountPage>("accountPage")->submit();
  ASSERT_TRUE(waitUntil([&] { return screen->modalDepth() == 1; }));
  clock.settle();
  EXPECT_TRUE(desktopFlag("modalActive"));
  EXPECT_FALSE(desktopFlag("canDisconnect"));
  // A tray action, a navigation and a history move are all ignored while the prompt is open, so
  // the screen stays on home, where the save moved it.
  tray("servers");
  screen->navigate("help");
  screen->historyMove(true);
  EXPECT_EQ(screen->effectivePage(), "home");
  auto* prompt = find<QDialog>("reconnectPrompt");
  ASSERT_TRUE(prompt && prompt->isVisible());
  // "applyLater" closes the prompt without disconnecting.
  find<QPushButton>("applyLater")->click();
  ASSERT_TRUE(waitUntil([&] { return screen->modalDepth() == 0; }));
  clock.settle();
  EXPECT_FALSE(desktopFlag("modalActive"));
  EXPECT_EQ(hostDouble.count("disconnect"), 0);

  // Saved again, and this time applied at once.
  find<AccountPage>("accountPage")->submit();
  ASSERT_TRUE(waitUntil([&] { return screen->modalDepth() == 1; }));
  // Two state replies in turn let the reconnect see the tunnel go down and then come up again as
  // connecting.
  hostDouble.script("state", {Reply::ok(stateMap("disconnected")), Reply::ok(stateMap("connecting", host(3)))});
  screen->findChild<QPushButton*>(QStringLiteral("reconnectNow"))->click();
  ASSERT_TRUE(waitUntil([&] { return hostDouble.count("connect") == 1; }));
  EXPECT_EQ(hostDouble.count("disconnect"), 1);
  // The connect call carries the newly saved username.
  EXPECT_EQ(*hostDouble.lastArgument("connect").ifMap()->find("username"), EncodableValue("other"));
}

TEST_F(ScreenTest, ASaveWhileDisconnectedOffersNoReconnect) {
  store->item = account(host(3), false).toJsonText();
  start();
  screen->navigate("account");
  find<AccountPage>("accountPage")->submit();
  ASSERT_TRUE(waitUntil([&] { return store->writes == 1; }));
  clock.settle();
  EXPECT_EQ(screen->modalDepth(), 0);
  EXPECT_FALSE(screen->findChild<QDialog*>(QStringLiteral("reconnectPrompt")));
}

// A connect at start-up needs all three conditions at once: the host reports a login launch, the
// login item is on, and automatic connection is on. The startup argument alone, or a failed launch
// question, connects nothing.
TEST_F(ScreenTest, ConnectsAtStartupOnlyAfterALoginLaunchWithBothSwitchesOn) {
  struct Case {
    const char* name;
    Reply launch;
    bool enabled;
    bool automatic;
    bool argument;
    int connects;
  };
  const std::vector<Case> cases = {
      {"login launch, both on", Reply::ok(true), true, true, false, 1},
      {"login item off", Reply::ok(true), false, true, false, 0},
      {"automatic connection off", Reply::ok(true), true, false, false, 0},
      {"not a login launch", Reply::ok(false), true, true, false, 0},
      {"the argument alone", Reply::ok(false), true, true, true, 0},
      {"the launch question fails", Reply::fail("startup_unavailable"), true, true, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    delete screen;
    screen = nullptr;
    hostDouble.calls.clear();
    store->item = account(host(3), false).toJsonText();
    hostDouble.script("startupLaunch", {c.launch});
    hostDouble.script("startupEnabled", {Reply::ok(c.enabled)});
    hostDouble.script("startupAutoConnect", {Reply::ok(c.automatic)});
    start(c.argument);
    if (c.connects) {
      ASSERT_TRUE(waitUntil([&] { return hostDouble.count("connect") == 1; }));
      // In the connecting case, the automatic-connection switch is asked once during start-up and
      // once more before connecting.
      EXPECT_EQ(hostDouble.count("startupAutoConnect"), 2) << "asked again right before";
    }
    // A further second of clock time shows that no connect arrives late in the cases that must not
    // connect.
    clock.advance(1s);
    EXPECT_EQ(hostDouble.count("connect"), c.connects);
  }
}

// The first startupEnabled read fails and sets the desktop message. A second read succeeds and
// updates the switch but leaves the message as it was.
TEST_F(ScreenTest, TheLoginSwitchesReportWhatFailed) {
  hostDouble.script("startupEnabled", {Reply::fail("startup_unavailable"), Reply::ok(true)});
  store->item = account(std::nullopt, true).toJsonText();
  start();
  EXPECT_EQ(screen->desktopMessage(), QStringLiteral("자동 실행 설정을 확인하지 못했습니다."));
  EXPECT_FALSE(screen->loginItemEnabled());
  EXPECT_TRUE(finish(screen->loadStartup()).value);
  EXPECT_EQ(screen->loginItemEnabled(), true);
  EXPECT_EQ(screen->desktopMessage(), QStringLiteral("자동 실행 설정을 확인하지 못했습니다.")) << "kept until a change";

  // The cases run in order on one screen, so each starts from the switches the previous case left.
  // The stored account has no server, which blocks turning automatic connection on before anything
  // reaches the host.
  struct Case {
    const char* name;
    bool loginItem;  // the switch changed: login item (else automatic connection)
    bool value;
    Reply reply;
    QString message;
    std::optional<bool> enabled;
    std::optional<bool> automatic;
  };
  const std::vector<Case> cases = {
      {"automatic connection without a saved server", false, true, Reply::ok(true),
       QStringLiteral("계정과 서버를 먼저 저장해 주세요."), true, false},
      {"login item kept off by the host", true, false, Reply::ok(true),
       QStringLiteral("자동 실행 설정을 변경하지 못했습니다."), true, false},
      {"login item off", true, false, Reply::ok(false), QString(), false, false},
      {"login item on, refused", true, true, Reply::fail("startup_unavailable"),
       QStringLiteral("자동 실행 설정을 변경하지 못했습니다."), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before each case so that an automatic-connection case can show that no
    // setStartupAutoConnect was sent.
    const int sent = hostDouble.count("setStartupAutoConnect");
    // The reply is scripted on whichever host method the case's switch uses.
    hostDouble.script(c.loginItem ? "setStartupEnabled" : "setStartupAutoConnect", {c.reply});
    EXPECT_TRUE(finish(c.loginItem ? screen->changeStartup(c.value) : screen->changeStartupAutoConnect(c.value)).value);
    EXPECT_EQ(screen->desktopMessage(), c.message);
    // When turning the login item off gets true back, the switch stays on and the failure message
    // shows. A false answer turns it off and clears the message. A refused turn-on keeps it off.
    EXPECT_EQ(screen->loginItemEnabled(), c.enabled);
    EXPECT_EQ(screen->loginAutoConnect(), c.automatic);
    EXPECT_FALSE(screen->startupBusy());
    if (!c.loginItem) {
      EXPECT_EQ(hostDouble.count("setStartupAutoConnect"), sent) << "nothing sent";
    }
  }
}

// checkAppleUpdate first answers false, which shows the snack bar, then true, which shows none.
// openDownloads gets an unknown reply. setAppleAutomaticUpdates first succeeds, then fails.
TEST_F(ScreenTest, UpdateAndDownloadFailuresShowASnackBarForFourSeconds) {
  store->item = account(host(3), false).toJsonText();
  hostDouble.script("checkAppleUpdate", {Reply::ok(false), Reply::ok(true)});
  hostDouble.script("openDownloads", {Reply::unknown()});
  hostDouble.script("setAppleAutomaticUpdates", {Reply::ok(true), Reply::fail("invalid_configuration")});
  start();
  EXPECT_EQ(screen->hostVersion(), QStringLiteral("1.2.3"));
  EXPECT_TRUE(finish(screen->checkAppleUpdate()).value);
  EXPECT_EQ(screen->snackText(),
            QStringLiteral("업데이트 배포를 준비 중이거나 지금은 확인할 수 없습니다. 잠시 후 다시 시도해 주세요."));
  // The snack bar lasts exactly 4000 ms of clock time: it is still there at 3999 ms and gone one
  // millisecond later.
  clock.advance(3999ms);
  EXPECT_FALSE(screen->snackText().isEmpty());
  clock.advance(1ms);
  EXPECT_TRUE(screen->snackText().isEmpty());
  EXPECT_TRUE(finish(screen->checkAppleUpdate()).value);
  EXPECT_TRUE(screen->snackText().isEmpty());
  EXPECT_TRUE(finish(screen->openDownloads()).value);
  // An unknown reply to openDownloads shows the address to open by hand, built from KVR_WEB_HOST.
  EXPECT_EQ(screen->snackText(), QStringLiteral("브라우저에서 " KVR_WEB_HOST "/downloads/를 열어 주세요."));
  const int asked = hostDouble.count("appleUpdateState");
  EXPECT_TRUE(finish(screen->setAppleAutomaticUpdates(true)).value);
  // A successful change reads the update state once more.
  EXPECT_EQ(hostDouble.count("appleUpdateState"), asked + 1) << "reloaded after a change";
  EXPECT_TRUE(finish(screen->setAppleAutomaticUpdates(false)).value);
  EXPECT_EQ(screen->snackText(), QStringLiteral("자동 업데이트 설정을 저장하지 못했습니다."));
}

// The update state changes only with a map: every other answer is a failure
// and leaves what was read before.
TEST_F(ScreenTest, AnUpdateStateThatIsNoMapChangesNothing) {
  store->item = account(host(3), false).toJsonText();
  // The first reply, a map, is read during start-up. The six replies after it are an empty
  // success, a string, a list, a bool, a failure and an unknown reply. The loop's answers 1 to 6
  // meet those in order.
  hostDouble.script("appleUpdateState", {Reply::ok(EncodableMap{{"available", true}, {"automatic", true}, {"version", "1.2.3"}}),
                                         Reply::ok(), Reply::ok(EncodableValue("yes")), Reply::ok(EncodableList{}),
                                         Reply::ok(true), Reply::fail("engine_failure"), Reply::unknown()});
  hostDouble.script("setAppleAutomaticUpdates", {Reply::ok(true)});
  start();
  ASSERT_TRUE(screen->updateAvailable());
  ASSERT_TRUE(screen->automaticUpdates());
  // After each of the six answers, availability, automatic updates and the version must still be
  // those of the first map.
  for (int answer = 1; answer < 7; ++answer) {
    SCOPED_TRACE(answer);
    const int asked = hostDouble.count("appleUpdateState");
    EXPECT_TRUE(finish(screen->loadAppleUpdate()).value);
    EXPECT_EQ(hostDouble.count("appleUpdateState"), asked + 1);
    EXPECT_TRUE(screen->updateAvailable());
    EXPECT_TRUE(screen->automaticUpdates());
    EXPECT_EQ(screen->hostVersion(), QStringLiteral("1.2.3"));
  }
}

// The licence texts close when the user moves to another page.
TEST_F(ScreenTest, MovingOnClosesTheLicenceTexts) {
  store->item = account(host(3), false).toJsonText();
  start();
  // Covers leaving to home and to help, and also navigating to about while already on it. After
  // each, the licence list is hidden on return.
  for (const char* next : {"home", "help", "about"}) {
    SCOPED_TRACE(next);
    screen->navigate("about");
    auto* button = find<QPushButton>("licences");
    auto* list = find<QWidget>("licenceList");
    ASSERT_TRUE(button && list);
    button->click();
    ASSERT_TRUE(list->isVisible());
    screen->navigate(next);
    screen->navigate("about");
    EXPECT_FALSE(find<QWidget>("licenceList")->isVisible());
  }
}

}  // namespace
}  // namespace kvr::client

namespace kvr::client {
namespace {

// Focuses a widget of the screen as the keyboard would and presses a key there.
void press(QWidget* widget, Qt::Key key) {
  // Focus is given with a tab reason before the key, so the key reaches the control that keyboard
  // focus would have reached.
  widget->setFocus(Qt::TabFocusReason);
  QTest::keyClick(widget, key);
}

// Each case rebuilds the screen with three applications, makes its window active so that key
// events reach the focused widget, moves to the case's page, then acts and checks.
TEST_F(ScreenTest, TheKeyboardReachesWhatTheMouseDoes) {
  struct Case {
    const char* name;
    std::string page;
    std::function<void(ScreenTest&)> act;
    std::function<void(ScreenTest&)> check;
  };
  const std::vector<Case> cases = {
      {"Enter on a server entry saves it", "servers",
       [](ScreenTest& t) {
         auto* list = t.find<QListWidget>("serverList");
         list->setFocus(Qt::TabFocusReason);
         list->setCurrentRow(0);
         // Down moves from row 0 to row 1, which is server 8. Return then saves it as a manual
         // server and returns home.
         QTest::keyClick(list, Qt::Key_Down);
         QTest::keyClick(list, Qt::Key_Return);
       },
       [](ScreenTest& t) {
         ASSERT_TRUE(waitUntil([&] { return t.store->writes == 1; }));
         t.clock.settle();
         EXPECT_EQ(t.stored()->server(), host(8));
         EXPECT_FALSE(t.stored()->automaticServer());
         EXPECT_EQ(t.screen->effectivePage(), "home");
       }},
      {"Enter on the automatic entry saves it", "servers",
       [](ScreenTest& t) { press(t.find<QPushButton>("automaticServer"), Qt::Key_Enter); },
       [](ScreenTest& t) {
         ASSERT_TRUE(waitUntil([&] { return t.store->writes == 1; }));
         EXPECT_TRUE(t.stored()->automaticServer());
       }},
      {"Enter on the connect button connects", "home",
       [](ScreenTest& t) { press(t.find<QPushButton>("connectButton"), Qt::Key_Return); },
       [](ScreenTest& t) { EXPECT_TRUE(waitUntil([&] { return t.hostDouble.count("connect") == 1; })); }},
      {"Enter and Space switch the China option", "pass",
       [](ScreenTest& t) {
         // Return turns the China option on, and Space turns it back off, so the check expects it
         // off.
         press(t.find<QCheckBox>("chinaSwitch"), Qt::Key_Return);
         EXPECT_TRUE(t.find<PassPage>("passPage")->china);
         QTest::keyClick(t.find<QCheckBox>("chinaSwitch"), Qt::Key_Space);
       },
       [](ScreenTest& t) { EXPECT_FALSE(t.find<PassPage>("passPage")->china); }},
      {"Enter ticks the current application", "pass",
       [](ScreenTest& t) {
         auto* page = t.find<PassPage>("passPage");
         ASSERT_TRUE(waitUntil([&] { return page->appsLoaded; }));
         auto* list = t.find<QListWidget>("appList");
         list->setFocus(Qt::TabFocusReason);
         // Row 1 of the sorted three-entry list is "mac1:app001", the only id Enter ticks.
         list->setCurrentRow(1);
         QTest::keyClick(list, Qt::Key_Enter);
       },
       [](ScreenTest& t) {
         EXPECT_EQ(t.find<PassPage>("passPage")->excluded, std::vector<std::string>{"mac1:app001"});
       }},
      {"Enter on the password's eye shows it", "account",
       [](ScreenTest& t) { press(t.find<QPushButton>("revealPassword"), Qt::Key_Return); },
       [](ScreenTest& t) { EXPECT_EQ(t.find<QLineEdit>("password")->echoMode(), QLineEdit::Normal); }},
      {"Enter on a drawer entry moves there", "home",
       [](ScreenTest& t) {
         t.screen->openDrawer();
         press(t.find<QPushButton>("drawer_help"), Qt::Key_Return);
       },
       [](ScreenTest& t) {
         EXPECT_EQ(t.screen->effectivePage(), "help");
         EXPECT_FALSE(t.screen->drawerOpen());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    delete screen;
    screen = nullptr;
    hostDouble.calls.clear();
    // Write counts restart at zero so that waiting for one write counts only this case's save.
    store->writes = 0;
    store->item = account(host(3), false).toJsonText();
    hostDouble.script("installedApplications", {Reply::ok(appsList(3))});
    start();
    screen->activateWindow();
    QApplication::setActiveWindow(screen);
    ASSERT_TRUE(QTest::qWaitForWindowActive(screen));
    screen->navigate(c.page);
    c.act(*this);
    c.check(*this);
  }
}

// The drawer must leave the menu button uncovered and must keep keyboard focus inside itself.
// Escape, a click outside and the menu button each close it without choosing a page.
TEST_F(ScreenTest, TheDrawerLeavesItsButtonFreeAndClosesOnEscapeAndOutside) {
  store->item = account(host(3), false).toJsonText();
  start();
  screen->activateWindow();
  QApplication::setActiveWindow(screen);
  ASSERT_TRUE(QTest::qWaitForWindowActive(screen));
  auto* menu = find<QPushButton>("menuButton");
  // A key to the focused control (there must be one).
  const auto key = [](Qt::Key k) {
    QWidget* focused = QApplication::focusWidget();
    ASSERT_TRUE(focused);
    QTest::keyClick(focused, k);
  };
  auto* drawer = find<QFrame>("drawer");
  // The menu button's rectangle is taken in screen coordinates before the drawer first opens.
  const QRect button(menu->mapTo(screen, QPoint(0, 0)), menu->size());

  struct Case {
    const char* name;
    std::function<void()> close;
  };
  const std::vector<Case> cases = {
      {"Escape", [&] { key(Qt::Key_Escape); }},
      {"a click outside", [&] { QTest::mouseClick(screen->childAt(screen->width() - 10, screen->height() / 2), Qt::LeftButton); }},
      {"its own menu button", [&] { menu->click(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    menu->click();
    ASSERT_TRUE(screen->drawerOpen());
    EXPECT_FALSE(drawer->geometry().intersects(button)) << "the menu button stays in reach";
    EXPECT_TRUE(drawer->isAncestorOf(QApplication::focusWidget())) << "the keyboard starts in the drawer";
    // The presses follow the pattern Down, Tab, Tab, repeated ten times. Focus must stay inside
    // the drawer after each press.
    for (int i = 0; i < 30; ++i) {
      key(i % 3 ? Qt::Key_Tab : Qt::Key_Down);
      ASSERT_TRUE(drawer->isAncestorOf(QApplication::focusWidget())) << "Tab and the arrows stay in the drawer";
    }
    c.close();
    EXPECT_FALSE(screen->drawerOpen());
    EXPECT_EQ(screen->effectivePage(), "home") << "closing chose nothing";
  }
  // A tray action while the window is closed to the tray closes the drawer too.
  menu->click();
  screen->hide();
  screen->navigate("servers");
  screen->show();
  EXPECT_FALSE(screen->drawerOpen());
}

TEST_F(ScreenTest, IconsAreGlyphsOfTheIconFontInTheThemesColours) {
  ASSERT_FALSE(iconFamily().isEmpty()) << "the icon font is built into the library";
  // Glyphs are drawn as 24-pixel images, so two glyphs can be compared image by image.
  const auto image = [](Glyph glyph, const QColor& color) { return glyphPixmap(glyph, color, 24).toImage(); };
  // Each glyph draws its own shape (a missing font draws the same box for all).
  const QImage power = image(Glyph::power, theme::seed);
  EXPECT_NE(power, image(Glyph::shield, theme::seed));
  EXPECT_NE(power, image(Glyph::menu, theme::seed));
  int inked = 0;
  // Every fully opaque pixel of the power glyph must be the seed colour. More than 20 such pixels
  // rule out an empty drawing.
  for (int y = 0; y < power.height(); ++y) {
    for (int x = 0; x < power.width(); ++x) {
      const QColor pixel = power.pixelColor(x, y);
      if (pixel.alpha() < 255) continue;
      ++inked;
      EXPECT_EQ(pixel.rgb(), theme::seed.rgb()) << x << "," << y;
    }
  }
  EXPECT_GT(inked, 20);

  store->item = account(host(3), false).toJsonText();
  start();
  EXPECT_FALSE(find<QPushButton>("connectButton")->icon().isNull()) << "the power icon";
  EXPECT_FALSE(find<QPushButton>("revealPassword")->icon().isNull()) << "the eye";
  EXPECT_TRUE(find<QPushButton>("revealPassword")->text().isEmpty());
  for (const char* entry : {"drawer_home", "drawer_servers", "drawer_pass", "drawer_account", "drawer_help"}) {
    EXPECT_FALSE(find<QPushButton>(entry)->icon().isNull()) << entry;
  }
}

// Three hundred applications make the pass page long. At each of three window sizes, the save bar
// must stay within the window, the connect button must stay within kReadableWidth and centred, and
// the server list must show both rows.
TEST_F(ScreenTest, TheSaveBarAndTheContentStayInViewAtEverySize) {
  store->item = account(host(3), false).toJsonText();
  hostDouble.script("installedApplications", {Reply::ok(appsList(300))});
  start();
  auto* page = find<PassPage>("passPage");
  ASSERT_TRUE(waitUntil([&] { return page->appsLoaded; }));
  for (const QSize size : {QSize(320, 480), QSize(460, 800), QSize(1600, 1000)}) {
    SCOPED_TRACE(size.width());
    screen->resize(size);
    screen->navigate("pass");
    // processEvents lets the resize and page change reach the layouts before any geometry is
    // measured.
    QApplication::processEvents();
    auto* save = find<QPushButton>("savePass");
    const QRect bar(save->mapTo(screen, QPoint(0, 0)), save->size());
    EXPECT_TRUE(screen->rect().contains(bar)) << "the save bar is in view";
    EXPECT_FALSE(save->visibleRegion().isEmpty());
    screen->navigate("home");
    QApplication::processEvents();
    auto* connect = find<QPushButton>("connectButton");
    const QRect button(connect->mapTo(screen, QPoint(0, 0)), connect->size());
    EXPECT_LE(button.width(), kReadableWidth);
    // Centred means the button's centre lies within 2 pixels of half the window's width.
    EXPECT_NEAR(button.center().x(), screen->width() / 2, 2) << "centred";
    // The server list shows every row without a scroll of its own.
    screen->navigate("servers");
    QApplication::processEvents();
    auto* servers = find<QListWidget>("serverList");
    ASSERT_EQ(servers->count(), 2);
    EXPECT_TRUE(servers->viewport()->rect().contains(servers->visualItemRect(servers->item(1))));
  }
}

// Each dataChanged signal adds the number of rows it spans, to - from + 1. A poll must add none,
// and clearing two ticked rows must add exactly two.
TEST_F(ScreenTest, AControllerChangeTouchesOnlyTheApplicationRowsThatChanged) {
  store->item = account(host(3), false).toJsonText();
  hostDouble.script("installedApplications", {Reply::ok(appsList(200))});
  start();
  auto* page = find<PassPage>("passPage");
  ASSERT_TRUE(waitUntil([&] { return page->appsLoaded; }));
  auto* list = find<QListWidget>("appList");
  int touched = 0;
  QObject::connect(list->model(), &QAbstractItemModel::dataChanged, list,
                   [&](const QModelIndex& from, const QModelIndex& to) { touched += to.row() - from.row() + 1; });
  // The poll's changes leave the rows alone.
  hostDouble.script("state", {Reply::ok(stateMap("connecting", host(3)))});
  clock.advance(1s);
  hostDouble.script("state", {Reply::ok(stateMap("disconnected"))});
  clock.advance(1s);
  EXPECT_EQ(touched, 0);
  list->item(7)->setCheckState(Qt::Checked);
  list->item(9)->setCheckState(Qt::Checked);
  touched = 0;
  find<QPushButton>("clearAll")->click();
  EXPECT_EQ(touched, 2) << "only the two ticked rows";
  EXPECT_EQ(list->item(7)->checkState(), Qt::Unchecked);
  EXPECT_EQ(list->item(9)->checkState(), Qt::Unchecked);
}

// The Windows update entry exists only when the host offers Windows
// settings; without them the flow asks nobody.
TEST_F(ScreenTest, TheWindowsUpdateEntryShowsOnlyOnAWindowsHost) {
  // The same start runs with and without Windows settings. Only the Windows case calls setWindows.
  for (const bool windows : {false, true}) {
    SCOPED_TRACE(windows);
    delete screen;
    screen = nullptr;
    hostDouble.script("installWindowsUpdate", {Reply::ok()});
    start();
    // No release is published here, so the release lookup gets 404 and the flow ends on the
    // up-to-date text.
    if (windows) screen->setWindows(native, access(server.port()));
    screen->openDrawer();
    auto* drawer = find<QFrame>("drawer");
    auto* tile = find<QPushButton>("windowsUpdateTile");
    ASSERT_TRUE(drawer && tile);
    EXPECT_EQ(tile->isVisibleTo(drawer), windows);
    EXPECT_EQ(tile->text(), QStringLiteral("업데이트 확인"));
    const int checks = releaseChecks;
    // The flow is started but not awaited. The checks watch its effects on releaseChecks and on
    // the desktop message.
    QCoro::Task<void> flow = screen->checkWindowsUpdate();
    if (windows) {
      ASSERT_TRUE(waitUntil([&] { return screen->desktopMessage() == windows_update_text::kUpToDate; }));
      EXPECT_EQ(releaseChecks, checks + 1);
    } else {
      clock.settle();
      EXPECT_EQ(releaseChecks, checks);
      EXPECT_TRUE(screen->desktopMessage().isEmpty());
    }
    EXPECT_FALSE(screen->windowsUpdating());
    EXPECT_EQ(hostDouble.count("installWindowsUpdate"), 0);
  }
}

// From the drawer's tile through the dialog to the host, on a host that
// offers Windows settings.
TEST_F(ScreenTest, TheWindowsUpdateTileRunsTheUpdateThroughItsDialog) {
  namespace text = windows_update_text;
  struct Case {
    const char* what;
    const char* version;  // published; "" publishes none
    int build;
    const char* button;   // pressed in the dialog; "" when none may open
    std::optional<Reply> hostAnswer;  // to the hand-over; none when nothing may reach the host
    QString last;
    int downloads;
  } cases[] = {
      {"nothing published", "", 0, "", std::nullopt, text::kUpToDate, 0},
      {"the running version", "0.1.3", 7, "", std::nullopt, text::kUpToDate, 0},
      {"the user declines", "0.1.4", 8, "updateLater", std::nullopt, text::kCancelled, 0},
      {"installed", "0.1.4", 8, "updateInstall", Reply::ok(), text::kInstalling, 1},
      {"the host refuses", "0.1.4", 8, "updateInstall", Reply::fail("install_failed"), text::kFailed, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    delete screen;
    screen = nullptr;
    // Answers anything a previous case left held. The hand-over is then held again for this case.
    hostDouble.releaseAll(Reply::unknown());
    hostDouble.script("installWindowsUpdate", {Reply::held()});
    release.clear();
    if (*c.version) publish(c.version, c.build);
    downloads = 0;
    // Calls are not cleared between cases, so the hand-over count is taken relative to this case's
    // start.
    const int handOvers = hostDouble.count("installWindowsUpdate");
    start();
    screen->setWindows(native, access(server.port()));
    screen->openDrawer();
    auto* tile = find<QPushButton>("windowsUpdateTile");
    ASSERT_TRUE(tile);
    // A click sets the tile busy at once: checking text, the busy label, and the tile disabled.
    tile->click();
    EXPECT_TRUE(screen->windowsUpdating());
    EXPECT_EQ(screen->desktopMessage(), text::kChecking);
    EXPECT_EQ(tile->text(), QStringLiteral("업데이트 처리 중…"));
    EXPECT_FALSE(tile->isEnabled());
    if (*c.button) {
      ASSERT_TRUE(waitUntil([&] { return screen->findChild<QDialog*>(QStringLiteral("windowsUpdatePrompt")); }));
      auto* prompt = find<QDialog>("windowsUpdatePrompt");
      ASSERT_TRUE(prompt);
      // The dialog's title is the published version followed by the title suffix.
      EXPECT_EQ(prompt->windowTitle(), QString::fromLatin1(c.version) + text::kTitleSuffix);
      bool explained = false;
      for (auto* label : prompt->findChildren<QLabel*>()) explained |= label->text() == text::kDialogText;
      EXPECT_TRUE(explained);
      EXPECT_EQ(screen->modalDepth(), 1);
      clock.settle();
      EXPECT_TRUE(desktopFlag("modalActive"));
      find<QPushButton>(c.button)->click();
      ASSERT_TRUE(waitUntil([&] { return screen->modalDepth() == 0; }));
    }
    if (c.hostAnswer) {
      // Only the confirmed installs reach the host, and each waits there as one held call.
      ASSERT_TRUE(waitUntil([&] { return hostDouble.heldCalls("installWindowsUpdate") == 1; }));
      // While the host takes over, no connection may start.
      EXPECT_EQ(screen->desktopMessage(), text::kInstalling);
      // While the host holds the installer, the controller is busy and the desktop state offers no
      // connect.
      EXPECT_TRUE(controller->busy());
      clock.settle();
      EXPECT_FALSE(desktopFlag("canConnect"));
      const EncodableValue sent = hostDouble.lastArgument("installWindowsUpdate");
      const EncodableMap* request = sent.ifMap();
      ASSERT_TRUE(request);
      // The request carries the published version and the downloaded bytes, whose size must equal
      // the installer's 70000.
      EXPECT_EQ(*request->find("version"), EncodableValue(c.version));
      const EncodableValue* data = request->find("data");
      ASSERT_TRUE(data && data->ifBytes());
      EXPECT_EQ(data->ifBytes()->size(), static_cast<std::size_t>(installer.size()));
      hostDouble.release("installWindowsUpdate", *c.hostAnswer);
    }
    // Whatever the path, the flow must end with the controller not busy, no modal left, and the
    // tile back to its idle text and enabled.
    ASSERT_TRUE(waitUntil([&] { return !screen->windowsUpdating(); }));
    EXPECT_EQ(screen->desktopMessage(), c.last);
    EXPECT_FALSE(controller->busy());
    EXPECT_EQ(screen->modalDepth(), 0);
    EXPECT_EQ(downloads, c.downloads);
    EXPECT_EQ(hostDouble.count("installWindowsUpdate") - handOvers, c.hostAnswer ? 1 : 0);
    EXPECT_EQ(tile->text(), QStringLiteral("업데이트 확인"));
    EXPECT_TRUE(tile->isEnabled());
  }
}

// A screen closed while one of its prompts waits for an answer ends the
// wait: nothing the waiting operation holds (the controller among it) stays.
TEST_F(ScreenTest, APromptOpenWhenTheScreenGoesEndsItsWait) {
  // Each case opens one prompt and then drops every outside reference to the controller and the
  // screen. If the weak pointer has not expired afterwards, the operation waiting on the prompt
  // still holds the controller.
  struct Case {
    const char* prompt;
    std::function<void(ScreenTest&)> open;
  };
  const Case cases[] = {
      {"reconnectPrompt",
       [](ScreenTest& t) {
         t.store->item = account(host(3), false).toJsonText();
         t.hostDouble.script("state", {Reply::ok(stateMap("connected", host(3)))});
         t.start();
         t.screen->navigate("account");
         t.find<AccountPage>("accountPage")->submit();
       }},
      {"windowsUpdatePrompt",
       [](ScreenTest& t) {
         t.publish("0.1.4", 8);
         t.start();
         t.screen->setWindows(t.native, access(t.server.port()));
         t.screen->openDrawer();
         t.find<QPushButton>("windowsUpdateTile")->click();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prompt);
    c.open(*this);
    // Waits for the dialog with this object name to exist before anything is torn down.
    ASSERT_TRUE(waitUntil([&] { return screen->findChild<QDialog*>(QString::fromLatin1(c.prompt)); }));
    clock.settle();
    const std::weak_ptr<ClientController> held = controller;
    controller.reset();
    delete screen;
    screen = nullptr;
    // Held host calls are answered and the clock settled, then qWait(20) lets queued events run
    // before the check.
    hostDouble.releaseAll(Reply::unknown());
    clock.settle();
    QTest::qWait(20);
    EXPECT_TRUE(held.expired()) << "a wait of the screen outlived it";
  }
}

// A screen closed while the installer downloads ends the flow without
// touching it, and nothing reaches the host.
TEST_F(ScreenTest, AWindowsUpdateEndsQuietlyWhenTheScreenCloses) {
  // The download hook deletes the screen while the installer is being served. Because the flow's
  // end is watched through screen becoming nullptr, the hand-over must never happen and the
  // controller must not stay busy.
  hostDouble.script("installWindowsUpdate", {Reply::ok()});
  publish("0.1.4", 8);
  start();
  screen->setWindows(native, access(server.port()));
  onDownload = [this] {
    delete screen;
    screen = nullptr;
  };
  screen->openDrawer();
  find<QPushButton>("windowsUpdateTile")->click();
  // The screen && guard keeps the wait from dereferencing the pointer once the hook has set it to
  // nullptr.
  ASSERT_TRUE(waitUntil([&] { return screen && screen->findChild<QDialog*>(QStringLiteral("windowsUpdatePrompt")); }));
  find<QPushButton>("updateInstall")->click();
  ASSERT_TRUE(waitUntil([&] { return screen == nullptr; }));
  clock.settle();
  // qWait(50) lets any event queued by the ended flow run before the counts are read.
  QTest::qWait(50);
  EXPECT_EQ(downloads, 1);
  EXPECT_EQ(hostDouble.count("installWindowsUpdate"), 0);
  EXPECT_FALSE(controller->busy());
}

}  // namespace
}  // namespace kvr::client
