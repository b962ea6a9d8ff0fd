// Renders every page of the client screen in its main states to PNG files
// for review (run by render_screens.sh under Xvfb; nothing is compared).
#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QPainter>
#include <QDialog>
#include <QKeyEvent>
#include <QListWidget>
#include <QDir>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>

#include "client/client_pages.h"
#include "client/client_screen.h"
#include "platform/clock/manual_clock.h"
#include "tests/client/client_fixture.h"

namespace kvr::client {
namespace {

using namespace testing;
using kvr::testing::Answer;
using kvr::testing::plainAnswer;
using kvr::testing::TestHttpsServer;

// One picture: name goes into the file name, settings is the stored text (none means no account),
// state and capabilities are the host's answers, page is where to navigate (empty stays on the
// start page), and arrange runs after navigation.
struct Scene {
  QString name;
  std::optional<ClientSettings> settings;
  EncodableValue state;
  EncodableValue capabilities;
  std::string page;
  std::function<void(ClientScreen&)> arrange;
  bool unreadable = false;  // the secure store refuses the settings
};

// The list holds five entries with ids mac1:app0 to mac1:app4; the names include markup and
// non-Latin text so their display can be checked.
EncodableValue someApps() {
  EncodableList list;
  const char* names[] = {"Firefox", "Thunderbird", "<b>x</b> 게임", "메신저", "Terminal"};
  int i = 0;
  // Two applications bring their own icons (a PNG's bytes, as the host sends it).
  const auto ownIcon = [](QColor color) {
    // The icon is a rounded square on a transparent 64 by 64 pixmap; the painter is ended before
    // the pixmap is encoded as PNG bytes.
    QPixmap pixmap(64, 64);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(color);
    painter.setPen(Qt::NoPen);
    painter.drawRoundedRect(4, 4, 56, 56, 14, 14);
    painter.end();
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    pixmap.save(&buffer, "PNG");
    return toolkit::Bytes(png.begin(), png.end());
  };
  for (const char* name : names) {
    // The ids follow the loop index, so the manual settings' "mac1:app2" matches the third entry
    // while "mac1:gone" matches none.
    EncodableMap entry{{"id", "mac1:app" + std::to_string(i)},
                       {"name", std::string(name)},
                       {"path", "/Applications/" + std::string(name) + ".app"}};
    // Only the first two entries get an icon; the others have no "icon" key.
    if (i == 0) entry.insert("icon", ownIcon(QColor(0xE6, 0x60, 0x00)));
    if (i == 1) entry.insert("icon", ownIcon(QColor(0x2A, 0x6F, 0xDB)));
    list.push_back(std::move(entry));
    ++i;
  }
  return list;
}

// Every call builds its own messengers, host, store, clock, server and controller, so no scene or
// size inherits state from another.
void render(const Scene& scene, QSize size, const QDir& out) {
  LocalMessenger hostEnd, appEnd;
  LocalMessenger::link(hostEnd, appEnd);
  HostDouble host(hostEnd);
  // Each method gets one reply, which repeats for every later call.
  host.script("capabilities", {Reply::ok(scene.capabilities)});
  host.script("state", {Reply::ok(scene.state)});
  host.script("desktopState", {Reply::ok()});
  host.script("appleUpdateState", {Reply::ok(EncodableMap{{"available", true}, {"version", "0.1.3"}})});
  host.script("startupEnabled", {Reply::ok(true)});
  host.script("startupAutoConnect", {Reply::ok(false)});
  host.script("startupLaunch", {Reply::ok(false)});
  host.script("installedApplications", {Reply::ok(someApps())});
  auto store = std::make_shared<JournalStore>();
  // Settings are stored as JSON text; with unreadable set, the store fails as locked.
  if (scene.settings) store->item = scene.settings->toJsonText();
  if (scene.unreadable) store->failure = keychain::StoreError::locked;
  ManualClock clock;
  // Every request to the server is answered with this twelve-server catalog.
  QByteArray catalog = catalogJson({1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 233});
  TestHttpsServer server(pki(), [&](const QByteArray&) { return Answer{plainAnswer(200, catalog)}; });
  auto native = std::make_shared<NativeVpn>(appEnd);
  auto controller = ClientController::create(native, SecureSettingsStore(store), clock,
                                             ServerCatalog(access(server.port())));
  // The screen is created with new and deleted at 671, before the host and messengers it uses go
  // out of scope.
  auto* screen = new ClientScreen(controller, native, false, clock);
  screen->resize(size);
  screen->show();
  screen->start();
  screen->activateWindow();
  // The startupLaunch call is taken as the sign that start-up has run; the wait's result is not
  // checked.
  waitUntil([&] { return host.count("startupLaunch") == 1; });
  clock.settle();
  if (!scene.page.empty()) screen->navigate(scene.page);
  if (scene.arrange) scene.arrange(*screen);
  // The 200 ms wait lets queued answers and painting run, and settling the clock then fires any
  // timers they set.
  QTest::qWait(200);
  clock.settle();
  // For example, home-ready at 460 by 800 is saved as home-ready-460x800.png.
  const QString file = out.filePath(QStringLiteral("%1-%2x%3.png").arg(scene.name).arg(size.width()).arg(size.height()));
  QWidget* target = screen;
  // When a dialog is showing, the screen is saved and the dialog is also saved to its own
  // name-dialog-WxH.png file.
  if (auto* dialog = screen->findChild<QDialog*>(); dialog && dialog->isVisible()) {
    screen->grab().save(file);
    dialog->grab().save(out.filePath(QStringLiteral("%1-dialog-%2x%3.png").arg(scene.name).arg(size.width()).arg(size.height())));
  } else {
    target->grab().save(file);
  }
  // The path is printed so that the calling script can collect the files.
  std::printf("%s\n", file.toUtf8().constData());
  delete screen;
  // Any call still held is answered and the clock settled, so nothing is pending when the locals
  // are destroyed.
  host.releaseAll(Reply::unknown());
  clock.settle();
}

TEST(Pictures, RenderEveryPage) {
  // Pictures go to the directory named by KVR_PICTURES_DIR, or to "pictures" when it is not set;
  // mkpath creates it if needed.
  const QDir out(qEnvironmentVariable("KVR_PICTURES_DIR", QStringLiteral("pictures")));
  QDir().mkpath(out.path());
  // manual selects host(5) and excludes two applications, one of which does not appear in
  // someApps.
  const ClientSettings manual(std::string("user"), "pw", host(5), true, false, {"mac1:app2", "mac1:gone"});
  const ClientSettings automatic(std::string("user"), "pw", std::nullopt, false, true, {});
  // all turns every feature on; none turns ikev2 off and gives a reason.
  const EncodableValue all = EncodableMap{{"ikev2", true}, {"chinaBypass", true}, {"applicationBypass", true},
                                          {"reason", "이 Linux에서 VPN 패스를 사용할 수 있습니다."}};
  const EncodableValue none = EncodableMap{{"ikev2", false}, {"reason", "이 플랫폼에서는 지원하지 않습니다."}};
  const std::vector<Scene> scenes = {
      {"home-ready", manual, stateMap("disconnected"), all, "home", {}},
      {"home-automatic", automatic, stateMap("disconnected"), all, "home", {}},
      {"home-connecting", manual, EncodableMap{{"state", "connecting"}, {"server", host(5)}, {"stage", "ras_dial"}, {"nativeCode", 720}}, all, "home", {}},
      {"home-connected", manual, stateMap("connected", host(8)), all, "home", {}},
      {"home-ended", manual, stateMap("disconnected", std::nullopt, "remote_disconnected"), all, "home",
       [](ClientScreen& s) {
         s.controller().setMessage("서버와의 연결이 종료되었습니다. 다시 연결할 수 있습니다.");
         s.controller().changed();
       }},
      {"home-unknown", manual, stateMap("unknown"), none, "home", {}},
      {"first-start-account", std::nullopt, stateMap("disconnected"), all, "", {}},
      {"account-errors", manual, stateMap("disconnected"), all, "account",
       [](ClientScreen& s) {
         // A username of spaces only is submitted so that the account page shows its errors.
         s.findChild<QLineEdit*>(QStringLiteral("username"))->setText(QStringLiteral("   "));
         s.findChild<AccountPage*>(QStringLiteral("accountPage"))->submit();
       }},
      {"servers", manual, stateMap("disconnected"), all, "servers", {}},
      {"pass", manual, stateMap("disconnected"), all, "pass", {}},
      {"pass-unsupported", manual, stateMap("disconnected"), none, "pass", {}},
      {"help", manual, stateMap("disconnected"), all, "help", {}},
      {"about", manual, stateMap("disconnected"), all, "about", {}},
      {"drawer", manual, stateMap("disconnected"), all, "home", [](ClientScreen& s) { s.openDrawer(); }},
      {"home-failed", manual, stateMap("failed", host(5), "auth_failed"), all, "home", {}},
      {"account-unreadable", std::nullopt, stateMap("disconnected"), all, "account", {}, true},
      // The keyboard's way: Tab into the server list, arrows to an entry.
      {"servers-keyboard", manual, stateMap("disconnected"), all, "servers",
       [](ClientScreen& s) {
         // Focus arrives with the Tab reason, then two Down presses move from row 0 to the third
         // entry.
         auto* list = s.findChild<QListWidget*>(QStringLiteral("serverList"));
         list->setFocus(Qt::TabFocusReason);
         list->setCurrentRow(0);
         for (int i = 0; i < 2; ++i) {
           QKeyEvent down(QEvent::KeyPress, Qt::Key_Down, Qt::NoModifier);
           QApplication::sendEvent(list, &down);
         }
       }},
      {"drawer-keyboard", manual, stateMap("disconnected"), all, "home",
       [](ClientScreen& s) {
         s.openDrawer();
         QKeyEvent down(QEvent::KeyPress, Qt::Key_Down, Qt::NoModifier);
         // Down goes to whichever widget holds focus once the drawer is open.
         if (QWidget* focused = QApplication::focusWidget()) QApplication::sendEvent(focused, &down);
       }},
      {"reconnect-prompt", manual, stateMap("connected", host(5)), all, "account",
       [](ClientScreen& s) { s.findChild<AccountPage*>(QStringLiteral("accountPage"))->submit(); }},
  };
  // Each scene is rendered at both sizes, and then two scenes are rendered again in a wide window.
  for (const QSize size : {QSize(460, 800), QSize(320, 480)}) {
    for (const Scene& scene : scenes) render(scene, size, out);
  }
  // A maximised window keeps the content at a readable width.
  render(scenes.front(), QSize(1280, 800), out);
  // scenes[3] is home-connected.
  render(scenes[3], QSize(1280, 800), out);
}

}  // namespace
}  // namespace kvr::client
