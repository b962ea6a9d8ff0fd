// The window, its channel service, tray and quit path, with the probe client
// app loaded by the real engine and a dispatcher double.
#include <signal.h>

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QIcon>
#include <QImage>
#include <QMenu>
#include <QMessageBox>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

#include "host/app/app_delegate.h"
#include "host/app/main_window.h"
#include "host/app/termination_signal.h"
#include "host/install/app_icon.h"
#include "platform/keychain/memory_secure_store.h"
#include "tests/host/fake_dispatcher.h"
#include "tests/toolkit/qt_test_support.h"

namespace kvr::host {
namespace {

using testing::FakeDispatcher;
using toolkit::EncodableList;
using toolkit::EncodableMap;
using toolkit::EncodableValue;
using toolkit::MethodError;
using toolkit::MethodResponse;
using toolkit::qt_test::askAndWait;
using toolkit::qt_test::waitUntil;

// Executable path given to every window's HostEnvironment, together with the temporary config
// directory as its configuration root.
constexpr const char* kExecutable = "/opt/kelvora/Kelvora.app/Contents/MacOS/Kelvora";

// The process has one SIGTERM handler; it asks the delegate of the running test.
AppDelegate* sigtermTarget = nullptr;

// The function-local static is initialized once, so installTerminationHandler runs at most once
// per process no matter how many tests call this; each later call returns the first result. The
// handler reads sigtermTarget when the signal arrives, so each test points it at its own delegate
// and TearDown sets it back to null.
bool installSigtermHandlerOnce() {
  static const bool installed = installTerminationHandler([] {
    // With no target set, as between tests, the signal is dropped instead of reaching a destroyed
    // delegate.
    if (sigtermTarget) sigtermTarget->requestTerminate();
  });
  return installed;
}

// An updater double that records what the window asks of it.
class FakeController final : public UpdaterController {
 public:
  // The fields below are plain knobs: tests set startSucceeds and canCheck to steer the updater,
  // and read checks, downloads and userChecks to see what the window asked for.
  bool startUpdater() override { return startSucceeds; }
  bool automaticallyChecksForUpdates() const override { return checks; }
  void setAutomaticallyChecksForUpdates(bool on) override { checks = on; }
  void setAutomaticallyDownloadsUpdates(bool on) override { downloads = on; }
  bool canCheckForUpdates() const override { return canCheck; }
  // Counts user-started checks only; automatic checks only set the flags above.
  void checkForUpdates() override { ++userChecks; }

  bool startSucceeds = true;
  bool checks = false;
  bool downloads = false;
  bool canCheck = true;
  int userChecks = 0;
};

// Updater info for the tests that want updates to be available: a fixed 32-byte key in base64,
// both verification flags on, and the short version "1.4.2" that appleUpdateState later reports.
QJsonObject passingInfo() {
  QByteArray key(32, 0);
  // Fills the key with the bytes 1 through 32, so every run sees the same non-empty 32-byte key.
  for (int i = 0; i < 32; ++i) key[i] = static_cast<char>(i + 1);
  return QJsonObject{{kInfoFeedUrl, releaseFeedUrl()},
                     {kInfoPublicKey, QString::fromLatin1(key.toBase64())},
                     {kInfoVerifyBeforeExtraction, true},
                     {kInfoSignedFeed, true},
                     {kInfoShortVersion, "1.4.2"}};
}

// The delegate is created in SetUp, but a window exists only after wake(), so a test that never
// wakes runs against a delegate with no window. vpn_ and controller_ are non-owning pointers into
// objects owned by the window and the updater.
class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(config_.isValid());
    // withUpdater_ is read when the delegate calls this factory, not in SetUp; the test that turns
    // it on does so after SetUp and before launching.
    delegate_ = std::make_unique<AppDelegate>([this](AppDelegate& d) {
      // Without an updater: empty info, no controller factory and no refusal callback.
      if (!withUpdater_) return std::make_unique<MacUpdater>(QJsonObject(), [] { return true; }, nullptr, nullptr);
      return std::make_unique<MacUpdater>(
          passingInfo(), [] { return true; },
          [this](const UpdaterSetup&) {
            // The raw pointer is kept before ownership passes to the updater, so the test can
            // steer and inspect the controller it owns.
            auto c = std::make_unique<FakeController>();
            controller_ = c.get();
            return c;
          },
          [&d] { return d.updateCheckRefusal(); });
    });
  }

  // Each call builds a new MainWindow, destroying any earlier one, and the dispatcher factory
  // points vpn_ at the new window's double. trayAvailable always says yes; only useSystemTray
  // decides whether a tray item is made.
  void wake(const QString& library = QStringLiteral(KVR_PROBE_APP), bool tray = false) {
    window_ = std::make_unique<MainWindow>(
        [this](QWidget*) {
          auto f = std::make_unique<FakeDispatcher>();
          vpn_ = f.get();
          return f;
        },
        HostEnvironment{config_.path(), kExecutable});
    WakeOptions options;
    options.libraryPath = library;
    options.useSystemTray = tray;
    options.trayAvailable = [] { return true; };
    options.secureStore = std::make_shared<keychain::MemorySecureStore>();
    window_->wake(options, delegate_.get());
    // For any library other than the probe app, the load is not checked and no client channel is
    // made, so client_ stays null and ask(), send() and trayActions() must not be used.
    if (library != QStringLiteral(KVR_PROBE_APP)) return;
    ASSERT_TRUE(window_->loadError().isEmpty()) << window_->loadError().toStdString();
    // The probe app handles "call" and "trayActions" on this channel; ask(), send() and
    // trayActions() all go through it.
    client_ = std::make_unique<toolkit::MethodChannel>(window_->engine()->messenger(), "test/client");
  }

  // The order matters: the signal target is cleared first, held calls are answered and delivered,
  // then the client channel that uses the engine's messenger goes before the window, and the
  // window, which holds a raw pointer to the delegate, goes before the delegate.
  void TearDown() override {
    sigtermTarget = nullptr;
    // Answer what the double still holds, so no client call stays open.
    if (vpn_) {
      // Calls that were already answered are answered again here;
      // DispatcherCallsInterleaveAndEachIsAnsweredOnce shows that such a second answer is refused,
      // so this does no harm.
      for (const auto& r : vpn_->received) r.result.success();
    }
    // Lets the answers just given reach the client before the channel and window are destroyed.
    toolkit::qt_test::spinOnce();
    client_.reset();
    window_.reset();
    delegate_.reset();
  }

  // Calls method on "kelvora/vpn" from the client app and waits for the answer.
  MethodResponse ask(const std::string& method, const EncodableValue& arguments = {}) {
    // The probe app relays the call and answers with an envelope map whose "kind" is success,
    // error or notImplemented; the matching MethodResponse is rebuilt here so tests can compare it
    // with ok() and err().
    const MethodResponse relayed =
        askAndWait(*client_, "call", EncodableMap{{"method", method}, {"arguments", arguments}});
    const EncodableMap* answer = relayed.value().ifMap();
    // A non-map answer, like an unknown kind below, becomes an invalid response instead of a
    // success or a failure.
    if (!answer) return MethodResponse::invalid(toolkit::DecodeError::InvalidEnvelope);
    // Every map envelope is expected to carry a string "kind".
    const std::string kind = *answer->find("kind")->ifString();
    if (kind == "success") return MethodResponse::success(*answer->find("value"));
    if (kind == "error") {
      // A message that is not a string, such as null, becomes no message; error details are always
      // left empty.
      const EncodableValue* message = answer->find("message");
      return MethodResponse::failure(MethodError{
          *answer->find("code")->ifString(),
          message->ifString() ? std::optional<std::string>(*message->ifString()) : std::nullopt, {}});
    }
    if (kind == "notImplemented") return MethodResponse::notImplemented();
    return MethodResponse::invalid(toolkit::DecodeError::InvalidEnvelope);
  }

  // Sends a call without waiting (for calls the double holds).
  void send(const std::string& method, const EncodableValue& arguments = {}) {
    // Does not wait: each relayed answer only bumps relayedAnswers_, which tests read once they
    // have answered the held calls themselves.
    client_->invokeMethod("call", EncodableMap{{"method", method}, {"arguments", arguments}},
                          [this](MethodResponse) { ++relayedAnswers_; });
  }

  EncodableList trayActions() {
    // The client keeps every tray action id it received, in order; the list is not cleared by
    // reading it.
    const MethodResponse r = askAndWait(*client_, "trayActions");
    // A non-list answer counts as no actions.
    return r.value().ifList() ? *r.value().ifList() : EncodableList{};
  }

  // Keyed by action id, so the comparison does not depend on the order of actionItems.
  std::map<std::string, bool> enabledItems() const {
    std::map<std::string, bool> out;
    for (auto it = window_->actionItems().begin(); it != window_->actionItems().end(); ++it) {
      out[it.key().toStdString()] = it.value()->isEnabled();
    }
    return out;
  }

  // An unknown id gives a null pointer, as Qt's value() returns a default-constructed value for a
  // missing key.
  QAction* item(const char* id) const { return window_->actionItems().value(QString::fromLatin1(id)); }

  QVariant storedAutoConnect() const {
    // Reads the INI file under the temporary config directory directly, so tests see what was
    // written to disk, not the window's view of it.
    return QSettings(config_.path() + "/Kelvora/Kelvora.conf", QSettings::IniFormat).value(MainWindow::kAutoConnectKey);
  }

  // Built in the same shape ask() rebuilds: err() carries only a code, with no message or details.
  static MethodResponse ok(EncodableValue v = {}) { return MethodResponse::success(std::move(v)); }
  static MethodResponse err(const std::string& code) { return MethodResponse::failure(MethodError{code, {}, {}}); }

  QTemporaryDir config_;
  bool withUpdater_ = false;
  FakeController* controller_ = nullptr;
  std::unique_ptr<AppDelegate> delegate_;
  std::unique_ptr<MainWindow> window_;
  FakeDispatcher* vpn_ = nullptr;
  std::unique_ptr<toolkit::MethodChannel> client_;
  // Counts answers to calls made through send().
  int relayedAnswers_ = 0;
};

// Before any desktopState arrives, only "show" and "quit" are enabled; the menu order and each
// action's data id are fixed, and the data id is the key used by actionItems and trayActions.
TEST_F(WindowTest, WakeLoadsTheClientRegistersTheStoreAndBuildsTheTrayInOrder) {
  wake();
  EXPECT_TRUE(window_->engine()->isLoaded());
  EXPECT_TRUE(window_->engine()->pluginRegistry().hasPlugin("secure_store"));
  EXPECT_EQ(delegate_->clientWindow(), window_.get());
  EXPECT_GE(window_->minimumWidth(), 320);
  EXPECT_GE(window_->minimumHeight(), 480);
  std::vector<std::pair<std::string, std::string>> menu;
  for (QAction* a : window_->trayMenu()->actions()) {
    menu.emplace_back(a->text().toStdString(), a->data().toString().toStdString());
  }
  const std::vector<std::pair<std::string, std::string>> expected{
      {"Kelvora 열기", "show"}, {"연결", "connect"},   {"연결 해제", "disconnect"},        {"서버 목록", "servers"},
      {"VPN 패스", "pass"},     {"계정 설정", "account"}, {"연결 해제 후 종료", "quit"}};
  EXPECT_EQ(menu, expected);
  // Compare the DesktopStateEnablesTheTrayItems case with an empty state: after that, "quit" is
  // disabled too, so the start state is not the same as an all-false state.
  EXPECT_EQ(enabledItems(), (std::map<std::string, bool>{{"show", true},
                                                         {"connect", false},
                                                         {"disconnect", false},
                                                         {"servers", false},
                                                         {"pass", false},
                                                         {"account", false},
                                                         {"quit", true}}));
}

// The window (and the tray, from the same icon) shows the very images that
// the desktop entry gets from the icon theme, in each installed size.
TEST_F(WindowTest, TheWindowShowsTheInstalledIconInEverySize) {
  // For each installed size, the window icon's pixmap at that size must equal the installed PNG
  // exactly once both are in premultiplied ARGB32.
  wake();
  const QIcon icon = window_->windowIcon();
  const QList<int> sizes = applicationIconSizes();
  // applicationIconSizes must include 48, so the loop below always checks at least that size.
  EXPECT_TRUE(sizes.contains(48)) << "48x48 is the icon theme's minimum";
  for (int size : sizes) {
    // Compared premultiplied, as a pixmap holds them.
    const QImage installed = QImage(QStringLiteral(KVR_INSTALLED_ICONS "/kelvora-%1.png").arg(size))
                                 .convertToFormat(QImage::Format_ARGB32_Premultiplied);
    // A missing or unreadable installed file fails here instead of passing as a comparison of two
    // null images.
    ASSERT_FALSE(installed.isNull()) << size;
    const QImage shown =
        icon.pixmap(QSize(size, size)).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    EXPECT_TRUE(shown == installed) << size;
  }
}

// The dispatcher factory still runs when the client library is missing, so vpn_ is set and the
// quit path works with no client loaded; the menu still has all seven actions.
TEST_F(WindowTest, WithoutTheClientLibraryTheWindowStillRunsAndQuits) {
  wake(config_.filePath("missing/libApp.so"));
  EXPECT_FALSE(window_->loadError().isEmpty());
  EXPECT_FALSE(window_->engine()->isLoaded());
  EXPECT_EQ(window_->actionItems().size(), 7);
  QSignalSpy approved(delegate_.get(), &AppDelegate::terminateApproved);
  item("quit")->trigger();
  // The one call is the disconnect that quitting sends first; approval waits until it succeeds.
  ASSERT_EQ(vpn_->received.size(), 1u);
  vpn_->received[0].result.success();
  EXPECT_TRUE(waitUntil([&] { return approved.count() == 1; }));
}

// What the window answers itself, before any state has changed.
TEST_F(WindowTest, ApplicationMethodsAndTheirArgumentRules) {
  // Application methods are answered by the window itself, not the dispatcher. desktopState takes
  // only a map whose keys are strings and whose values are bools, ignoring unknown keys; the
  // setters take exactly a bool, so 1, 0, 1.0 and "true" are refused; startupLaunch ignores its
  // argument. Turning auto-connect on is refused while no login entry exists, and with no updater
  // the update methods answer false or an empty version.
  wake();
  struct Case {
    std::string method;
    EncodableValue argument;
    MethodResponse expected;
  };
  const std::vector<Case> cases{
      {"desktopState", EncodableMap{}, ok()},
      {"desktopState", EncodableMap{{"canConnect", true}, {"extra", false}}, ok()},
      {"desktopState", EncodableValue(), err("invalid_configuration")},
      {"desktopState", EncodableValue(true), err("invalid_configuration")},
      {"desktopState", EncodableList{EncodableValue(true)}, err("invalid_configuration")},
      {"desktopState", EncodableMap{{"modalActive", "yes"}}, err("invalid_configuration")},
      {"desktopState", EncodableMap{{"modalActive", 1}}, err("invalid_configuration")},
      {"desktopState", EncodableMap{{7, true}}, err("invalid_configuration")},
      {"startupLaunch", EncodableValue(), ok(false)},
      {"startupLaunch", EncodableValue("ignored"), ok(false)},
      {"startupEnabled", EncodableValue(), ok(false)},
      {"startupAutoConnect", EncodableValue(), ok(false)},
      {"setStartupEnabled", EncodableValue(), err("invalid_configuration")},
      {"setStartupEnabled", EncodableValue(1), err("invalid_configuration")},
      {"setStartupEnabled", EncodableValue(0), err("invalid_configuration")},
      {"setStartupEnabled", EncodableValue("true"), err("invalid_configuration")},
      {"setStartupEnabled", EncodableValue(1.0), err("invalid_configuration")},
      {"setStartupAutoConnect", EncodableValue(1), err("invalid_configuration")},
      {"setStartupAutoConnect", EncodableValue(), err("invalid_configuration")},
      {"setStartupAutoConnect", EncodableValue(true), err("startup_unavailable")},
      {"setStartupAutoConnect", EncodableValue(false), ok(false)},
      {"appleUpdateState", EncodableValue(), ok(EncodableMap{{"available", false}, {"automatic", false}, {"version", ""}})},
      {"checkAppleUpdate", EncodableValue(), ok(false)},
      {"setAppleAutomaticUpdates", EncodableValue(1), err("invalid_configuration")},
      {"setAppleAutomaticUpdates", EncodableValue("true"), err("invalid_configuration")},
      {"setAppleAutomaticUpdates", EncodableValue(true), ok(false)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ask(c.method, c.argument), c.expected) << c.method << " " << c.argument;
  }
  // The message is built only when the expectation fails, and then received is not empty, so
  // front() is safe to call there.
  EXPECT_TRUE(vpn_->received.empty()) << "the dispatcher got " << vpn_->received.front().call.method;
  // None of the calls above may leave a login entry on disk.
  EXPECT_FALSE(QFile::exists(window_->loginItem().entryPath()));
}

// Every other name goes to the dispatcher unchanged, and its answer comes back as given.
TEST_F(WindowTest, VpnMethodsAndUnknownNamesGoToTheDispatcherUnchanged) {
  // Every name the window does not handle is passed on unchanged, including an update-install name
  // and case variants: names are matched exactly, so "State" and "DesktopState" go to the
  // dispatcher.
  wake();
  const EncodableMap connectMap{{"server", "1.vpn.kelvora.example"}, {"username", "u"}, {"password", "p"},
                                {"chinaBypass", false}, {"excludedApplications", EncodableList{}}};
  struct Case {
    std::string method;
    EncodableValue argument;
    MethodResponse answer;  // what the double answers
  };
  const std::vector<Case> cases{
      {"state", EncodableValue(), ok(EncodableMap{{"state", "disconnected"}})},
      {"capabilities", EncodableValue(), ok(EncodableMap{{"ikev2", true}})},
      {"connect", connectMap, err("engine_busy")},
      {"disconnect", EncodableValue(), ok()},
      {"installedApplications", EncodableValue(), ok(EncodableList{})},
      {"pickApplication", EncodableValue(), ok()},
      {"openDownloads", EncodableValue(), ok(true)},
      {"ping", EncodableValue(), ok(EncodableMap{{"outcome", "unavailable"}})},
      {"installWindowsUpdate", EncodableMap{{"version", "1"}}, MethodResponse::notImplemented()},
      {"State", EncodableValue(), MethodResponse::notImplemented()},
      {"DesktopState", EncodableMap{}, MethodResponse::notImplemented()},
      {"noSuchMethod", EncodableValue(3), MethodResponse::notImplemented()},
  };
  for (const Case& c : cases) {
    // Cleared so each case sees only its own call.
    vpn_->received.clear();
    std::optional<MethodResponse> answer;
    client_->invokeMethod("call", EncodableMap{{"method", c.method}, {"arguments", c.argument}},
                          [&](MethodResponse r) { answer = std::move(r); });
    ASSERT_TRUE(waitUntil([&] { return !vpn_->received.empty(); })) << c.method;
    ASSERT_EQ(vpn_->received.size(), 1u);
    EXPECT_EQ(vpn_->received[0].call, (toolkit::MethodCall{c.method, c.argument}));
    const auto& result = vpn_->received[0].result;
    // Replays the chosen answer through the held result; an error carries only its code, so only
    // the code is compared below.
    switch (c.answer.kind()) {
      case MethodResponse::Kind::Success:
        result.success(c.answer.value());
        break;
      case MethodResponse::Kind::Error:
        result.error(c.answer.error().code);
        break;
      default:
        result.notImplemented();
    }
    ASSERT_TRUE(waitUntil([&] { return answer.has_value(); }));
    // The relayed envelope is read directly here, not through ask().
    const EncodableMap& map = *answer->value().ifMap();
    const std::string kind = *map.find("kind")->ifString();
    if (c.answer.isSuccess()) {
      EXPECT_EQ(kind, "success") << c.method;
      EXPECT_EQ(*map.find("value"), c.answer.value()) << c.method;
    } else if (c.answer.isError()) {
      EXPECT_EQ(kind, "error") << c.method;
      EXPECT_EQ(*map.find("code")->ifString(), c.answer.error().code);
    } else {
      EXPECT_EQ(kind, "notImplemented") << c.method;
    }
  }
}

// Both calls are held at once: an application method is still answered meanwhile, nothing is
// relayed until the double answers, and the answers are given in the reverse order of the calls.
TEST_F(WindowTest, DispatcherCallsInterleaveAndEachIsAnsweredOnce) {
  wake();
  send("connect", EncodableMap{});
  send("disconnect");
  ASSERT_TRUE(waitUntil([&] { return vpn_->received.size() == 2; }));
  // Application methods are answered while both wait.
  EXPECT_EQ(ask("startupEnabled"), ok(false));
  EXPECT_EQ(relayedAnswers_, 0);
  vpn_->received[1].result.success();
  vpn_->received[0].result.error("engine_busy");
  // A held result takes only one answer; the second returns false and is not relayed, so
  // relayedAnswers_ ends at exactly 2.
  EXPECT_FALSE(vpn_->received[0].result.success()) << "a second answer must be refused";
  ASSERT_TRUE(waitUntil([&] { return relayedAnswers_ == 2; }));
}

TEST_F(WindowTest, ADispatcherThatThrowsStillAnswers) {
  // Each mode gets a fresh window and dispatcher; either way the client must get a
  // pass_engine_unavailable error instead of no answer.
  for (FakeDispatcher::Mode mode : {FakeDispatcher::Mode::throwNow, FakeDispatcher::Mode::throwLater}) {
    wake();
    vpn_->mode = mode;
    std::optional<MethodResponse> answer;
    client_->invokeMethod("call", EncodableMap{{"method", "state"}, {"arguments", EncodableValue()}},
                          [&](MethodResponse r) { answer = std::move(r); });
    ASSERT_TRUE(waitUntil([&] { return !vpn_->received.empty(); }));
    // Fired in both modes; the answer is awaited only after it.
    emit vpn_->trigger.fired();
    ASSERT_TRUE(waitUntil([&] { return answer.has_value(); }));
    const EncodableMap& map = *answer->value().ifMap();
    EXPECT_EQ(*map.find("kind")->ifString(), "error");
    EXPECT_EQ(*map.find("code")->ifString(), "pass_engine_unavailable");
    // Cleared so TearDown has nothing left to answer on this dispatcher.
    vpn_->received.clear();
  }
}

// Each state replaces the previous one instead of merging: after a state with canConnect, a state
// with only canDisconnect leaves "servers" and "connect" disabled. "show" is always enabled,
// "initialized" enables servers, pass, account and quit, "connect" needs both initialized and
// canConnect, canDisconnect alone enables "disconnect", and modalActive disables all but "show".
TEST_F(WindowTest, DesktopStateEnablesTheTrayItems) {
  wake();
  struct Case {
    EncodableMap state;
    std::vector<std::string> enabled;
  };
  const std::vector<Case> cases{
      {{}, {"show"}},
      {{{"initialized", true}}, {"show", "servers", "pass", "account", "quit"}},
      {{{"initialized", true}, {"canConnect", true}}, {"show", "connect", "servers", "pass", "account", "quit"}},
      {{{"canDisconnect", true}}, {"show", "disconnect"}},
      {{{"initialized", true}, {"canConnect", true}, {"canDisconnect", true}, {"modalActive", true}}, {"show"}},
      {{{"initialized", false}, {"canConnect", false}, {"modalActive", false}}, {"show"}},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(ask("desktopState", c.state), ok());
    std::vector<std::string> enabled;
    // Walks kTrayItems so the enabled ids come out in menu order.
    for (const TrayItem& row : kTrayItems) {
      if (item(row.id)->isEnabled()) enabled.emplace_back(row.id);
    }
    EXPECT_EQ(enabled, c.enabled);
  }
  // A refused state changes nothing.
  ASSERT_EQ(ask("desktopState", EncodableMap{{"initialized", true}, {"modalActive", true}}), ok());
  ASSERT_EQ(ask("desktopState", EncodableMap{{"initialized", true}, {"modalActive", "no"}}),
            err("invalid_configuration"));
  EXPECT_TRUE(window_->modalActive());
  EXPECT_FALSE(item("quit")->isEnabled());
}

// Only enabled items reach the client, in the order triggered, and an enabled pick also shows the
// hidden window; a disabled pick neither sends nor shows.
TEST_F(WindowTest, TrayActionsReachTheClientOnlyWhenEnabledAndNoDialogIsOpen) {
  wake();
  window_->hide();
  item("connect")->trigger();  // disabled at start
  EXPECT_EQ(trayActions(), EncodableList{});
  EXPECT_FALSE(window_->isVisible());

  ASSERT_EQ(ask("desktopState", EncodableMap{{"initialized", true}, {"canConnect", true}}), ok());
  for (const char* id : {"connect", "servers", "pass", "account"}) item(id)->trigger();
  item("disconnect")->trigger();  // still disabled
  EXPECT_EQ(trayActions(), (EncodableList{"connect", "servers", "pass", "account"}));
  EXPECT_TRUE(window_->isVisible());

  // With a dialog open, only "show" acts, and it sends nothing.
  ASSERT_EQ(ask("desktopState", EncodableMap{{"initialized", true}, {"canConnect", true}, {"modalActive", true}}),
            ok());
  // Forcing the item enabled shows that the window checks the dialog state itself, not just the
  // action's enabled flag.
  item("connect")->setEnabled(true);  // even an item left enabled sends nothing
  item("connect")->trigger();
  window_->hide();
  item("show")->trigger();
  EXPECT_TRUE(window_->isVisible());
  // The client's list is cumulative, so an unchanged count of four means nothing new arrived.
  EXPECT_EQ(trayActions().size(), 4u);

  // An item without a text id does nothing.
  QAction stray(QStringLiteral("?"));
  // Data that is not a text id, here an int, makes menuAction do nothing.
  stray.setData(7);
  window_->menuAction(&stray);
  EXPECT_EQ(trayActions().size(), 4u);
}

// Only a plain click (Trigger) opens the tray menu; context and double clicks leave it closed.
TEST_F(WindowTest, APlainClickOnTheTrayIconOpensTheSameMenu) {
  wake();
  struct Case {
    QSystemTrayIcon::ActivationReason reason;
    bool opens;
  };
  for (const Case& c : {Case{QSystemTrayIcon::Context, false}, Case{QSystemTrayIcon::DoubleClick, false},
                        Case{QSystemTrayIcon::Trigger, true}}) {
    SCOPED_TRACE(static_cast<int>(c.reason));
    window_->trayActivated(c.reason);
    EXPECT_EQ(window_->trayMenu()->isVisible(), c.opens);
    // Closed after each case so the next one starts with the menu hidden.
    window_->trayMenu()->hide();
  }
}

// With a tray, close() is refused (it returns false) and only hides the window, leaving the engine
// loaded; with a dialog open it does not even hide, and reopen keeps the window shown.
TEST_F(WindowTest, ClosingHidesTheWindowUnlessADialogIsOpen) {
  wake(QStringLiteral(KVR_PROBE_APP), true);
  ASSERT_NE(window_->statusItem(), nullptr);
  window_->show();
  EXPECT_FALSE(window_->close());
  EXPECT_FALSE(window_->isVisible());
  EXPECT_TRUE(window_->engine()->isLoaded());

  window_->show();
  ASSERT_EQ(ask("desktopState", EncodableMap{{"modalActive", true}}), ok());
  EXPECT_FALSE(window_->close());
  EXPECT_TRUE(window_->isVisible());
  delegate_->reopen();
  EXPECT_TRUE(window_->isVisible());
}

// Without a tray a hidden window could not be brought back: closing quits
// through the quit path, which disconnects first and is refused while a
// dialog is open.
TEST_F(WindowTest, WithoutATrayClosingQuitsThroughTheQuitPath) {
  // Without a tray there is no status item. While a dialog is open, closing neither starts
  // termination nor sends anything; once the dialog is gone, closing starts the quit path, whose
  // first call is a disconnect with a null argument.
  wake();
  ASSERT_EQ(window_->statusItem(), nullptr);
  window_->show();
  QSignalSpy approved(delegate_.get(), &AppDelegate::terminateApproved);
  ASSERT_EQ(ask("desktopState", EncodableMap{{"modalActive", true}}), ok());
  EXPECT_FALSE(window_->close());
  EXPECT_TRUE(window_->isVisible());
  EXPECT_FALSE(delegate_->terminating());
  EXPECT_TRUE(vpn_->received.empty());

  ASSERT_EQ(ask("desktopState", EncodableMap{{"modalActive", false}}), ok());
  EXPECT_FALSE(window_->close());
  EXPECT_TRUE(delegate_->terminating());
  ASSERT_EQ(vpn_->received.size(), 1u);
  EXPECT_EQ(vpn_->received[0].call, (toolkit::MethodCall{"disconnect", EncodableValue()}));
  vpn_->received[0].result.success();
  ASSERT_TRUE(waitUntil([&] { return approved.count() == 1; }));
}

// A launch at login starts hidden in the tray; any other launch, or one on a
// desktop without a tray, shows the window.
TEST_F(WindowTest, ALoginLaunchStartsHiddenInTheTray) {
  // Only a login launch with a tray stays hidden; each other case must show the window.
  struct Case {
    bool tray;
    bool loginLaunch;
    bool shown;
  };
  const Case cases[] = {{true, true, false}, {true, false, true}, {false, true, true}, {false, false, true}};
  for (const Case& c : cases) {
    // TearDown and SetUp by hand give each case a new delegate and window; config_ is a member, so
    // the same temporary directory stays across cases, and the framework still runs TearDown once
    // more at the end.
    TearDown();
    SetUp();
    wake(QStringLiteral(KVR_PROBE_APP), c.tray);
    window_->showAtLaunch(c.loginLaunch);
    EXPECT_EQ(window_->isVisible(), c.shown) << "tray " << c.tray << ", login launch " << c.loginLaunch;
  }
}

// The quit path on the dispatcher double.
TEST_F(WindowTest, QuitDisconnectsFirstAndEndsOnlyOnSuccess) {
  // Triggering quit marks both the delegate and the window as quitting, disables every tray item
  // and sends exactly one disconnect.
  wake();
  ASSERT_EQ(ask("desktopState", EncodableMap{{"initialized", true}, {"canConnect", true}}), ok());
  QSignalSpy approved(delegate_.get(), &AppDelegate::terminateApproved);
  item("quit")->trigger();
  EXPECT_TRUE(delegate_->terminating());
  EXPECT_TRUE(window_->quitting());
  for (const auto& [id, enabled] : enabledItems()) EXPECT_FALSE(enabled) << id;
  ASSERT_EQ(vpn_->received.size(), 1u);
  EXPECT_EQ(vpn_->received[0].call, (toolkit::MethodCall{"disconnect", EncodableValue()}));

  // While quitting: "connect" is refused before the dispatcher, others go on;
  // a second request starts no second disconnect; tray picks do nothing.
  EXPECT_EQ(ask("connect", EncodableMap{{"anything", 1}}), err("engine_busy"));
  send("state");
  ASSERT_TRUE(waitUntil([&] { return vpn_->received.size() == 2; }));
  EXPECT_EQ(vpn_->received[1].call.method, "state");
  // A second terminate request answers "later" and starts no second disconnect, as the count still
  // at two below shows.
  EXPECT_EQ(delegate_->applicationShouldTerminate(), AppDelegate::TerminateReply::later);
  item("quit")->trigger();
  item("show")->trigger();
  EXPECT_EQ(vpn_->received.size(), 2u);
  // A desktop state during the quit is accepted but enables nothing.
  ASSERT_EQ(ask("desktopState", EncodableMap{{"initialized", true}}), ok());
  for (const auto& [id, enabled] : enabledItems()) EXPECT_FALSE(enabled) << id;

  // Success of the held disconnect approves termination once and clears both quitting flags; no
  // failure alert is made.
  vpn_->received[0].result.success();
  ASSERT_TRUE(waitUntil([&] { return approved.count() == 1; }));
  EXPECT_FALSE(delegate_->terminating());
  EXPECT_FALSE(window_->quitting());
  EXPECT_EQ(delegate_->quitFailureAlert(), nullptr);
}

// A failed disconnect ends the quit without approval: an alert with a single button is shown, the
// hidden window is shown again, and both quitting flags are cleared.
TEST_F(WindowTest, AFailedQuitShowsTheAlertAndKeepsRunning) {
  wake();
  ASSERT_EQ(ask("desktopState", EncodableMap{{"initialized", true}}), ok());
  QSignalSpy approved(delegate_.get(), &AppDelegate::terminateApproved);
  window_->hide();
  delegate_->requestTerminate();
  ASSERT_EQ(vpn_->received.size(), 1u);
  vpn_->received[0].result.error("stop_incomplete");
  ASSERT_TRUE(waitUntil([&] { return delegate_->quitFailureAlert() != nullptr; }));
  QMessageBox* alert = delegate_->quitFailureAlert();
  EXPECT_EQ(alert->text(), QString::fromUtf8("VPN 연결을 해제하지 못했습니다."));
  EXPECT_EQ(alert->informativeText(), QString::fromUtf8("연결 상태를 확인하고 다시 종료해 주세요."));
  EXPECT_EQ(alert->buttons().size(), 1);
  EXPECT_TRUE(alert->isVisible());
  EXPECT_TRUE(window_->isVisible());
  EXPECT_EQ(approved.count(), 0);
  EXPECT_FALSE(delegate_->terminating());
  EXPECT_FALSE(window_->quitting());
  // The items stay disabled after the failure until the client sends a new desktop state.
  for (const auto& [id, enabled] : enabledItems()) EXPECT_FALSE(enabled) << id;
  // The next desktop state enables the tray again, and a new quit may start.
  ASSERT_EQ(ask("desktopState", EncodableMap{{"initialized", true}}), ok());
  EXPECT_TRUE(item("quit")->isEnabled());
  alert->close();
  // With the alert closed and quit enabled again, a new request sends a second disconnect.
  delegate_->requestTerminate();
  EXPECT_EQ(vpn_->received.size(), 2u);
}

// With a dialog open the terminate request is cancelled outright: the hidden window is shown and
// nothing is sent.
TEST_F(WindowTest, QuitIsRefusedWhileADialogIsOpen) {
  wake();
  ASSERT_EQ(ask("desktopState", EncodableMap{{"initialized", true}, {"modalActive", true}}), ok());
  window_->hide();
  EXPECT_EQ(delegate_->applicationShouldTerminate(), AppDelegate::TerminateReply::cancel);
  EXPECT_TRUE(window_->isVisible());
  EXPECT_FALSE(delegate_->terminating());
  EXPECT_TRUE(vpn_->received.empty());
}

TEST_F(WindowTest, QuitWithoutAWindowEndsAtOnce) {
  // With no window there is nothing to disconnect, so the reply is "now".
  EXPECT_EQ(delegate_->applicationShouldTerminate(), AppDelegate::TerminateReply::now);
}

// The raised signal runs the handler set up above, which asks this test's delegate to terminate;
// the test waits on the event loop for the disconnect instead of checking at once.
TEST_F(WindowTest, TheSessionsSigtermTakesTheQuitPath) {
  wake();
  ASSERT_TRUE(installSigtermHandlerOnce());
  sigtermTarget = delegate_.get();
  ASSERT_EQ(::raise(SIGTERM), 0);
  ASSERT_TRUE(waitUntil([&] { return !vpn_->received.empty(); }));
  EXPECT_EQ(vpn_->received[0].call.method, "disconnect");
  EXPECT_TRUE(delegate_->terminating());
}

// Every approved quit ends the event loop: through the tray or the
// session's SIGTERM, with the window shown or hidden, many times over. The
// disconnect answers on a later turn, as a connected engine's does.
TEST_F(WindowTest, AnApprovedQuitAlwaysEndsTheEventLoop) {
  // endEventLoopOnTerminate(*delegate_) is set up so that an approved termination ends
  // QCoreApplication::exec(); every case then runs kRounds times, 6 cases by 8 rounds giving 48
  // event loops, and each must end with code 0.
  wake();
  ASSERT_TRUE(installSigtermHandlerOnce());
  sigtermTarget = delegate_.get();
  endEventLoopOnTerminate(*delegate_);
  struct Case {
    const char* name;
    bool shown;
    bool bySignal;
    bool dialogDuringDisconnect;  // the client opens a dialog while the engine disconnects
  };
  const Case cases[] = {
      {"tray, window shown", true, false, false},
      {"tray, window hidden", false, false, false},
      {"SIGTERM, window shown", true, true, false},
      {"SIGTERM, window hidden", false, true, false},
      {"tray, a dialog opened meanwhile", true, false, true},
      {"SIGTERM, a dialog opened meanwhile", false, true, true},
  };
  constexpr int kRounds = 8;
  for (const Case& c : cases) {
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      ASSERT_EQ(ask("desktopState", EncodableMap{{"initialized", true}, {"canDisconnect", true}}), ok());
      // Shows or hides the window for this round.
      c.shown ? window_->show() : window_->hide();
      // The size before the quit starts lets the answering timer pick out only this round's
      // disconnect.
      const std::size_t before = vpn_->received.size();
      // Started by a zero timer so the quit begins inside exec(); with the window as context, the
      // call is dropped if the window is gone.
      QTimer::singleShot(0, window_.get(), [&] {
        if (c.bySignal) {
          ::raise(SIGTERM);
        } else {
          item("quit")->trigger();
        }
      });
      // The engine answers the disconnect once it has it.
      QTimer answer;
      answer.setInterval(1);
      // Polls every millisecond until the new call appears, then answers it once and stops.
      QObject::connect(&answer, &QTimer::timeout, [&] {
        if (vpn_->received.size() <= before) return;
        answer.stop();
        ASSERT_EQ(vpn_->received.back().call.method, "disconnect");
        if (c.dialogDuringDisconnect) {
          window_->show();
          // A desktopState with modalActive, sent through handleAppCall with a responder that
          // discards its bytes, opens a dialog while the disconnect is still held; the approved
          // quit must still end the loop.
          window_->handleAppCall({"desktopState", EncodableMap{{"initialized", true}, {"modalActive", true}}},
                                 toolkit::MethodResult(toolkit::BinaryResponder([](toolkit::Bytes) {})));
        }
        vpn_->received.back().result.success();
      });
      answer.start();
      // A dropped quit fails the round instead of hanging the test.
      QTimer dropped;
      dropped.setSingleShot(true);
      // A watchdog: if no approval ends the loop within 20 seconds, exec() returns 99 and the
      // assertion below fails the round instead of hanging.
      QObject::connect(&dropped, &QTimer::timeout, [] { QCoreApplication::exit(99); });
      dropped.start(20000);
      ASSERT_EQ(QCoreApplication::exec(), 0);
      // Termination must be over after each round, so the next round can start a new quit.
      EXPECT_FALSE(delegate_->terminating());
    }
  }
}

// The login entry file and the stored auto-connect value move together: enabling writes the entry,
// auto-connect defaults to false and is stored when set, and disabling removes the entry and
// clears the stored value, so enabling again starts with auto-connect off.
TEST_F(WindowTest, LoginItemMethodsKeepTheEntryAndTheDefaultInStep) {
  wake();
  EXPECT_EQ(ask("setStartupEnabled", true), ok(true));
  EXPECT_TRUE(QFile::exists(window_->loginItem().entryPath()));
  EXPECT_EQ(ask("startupEnabled"), ok(true));
  EXPECT_EQ(ask("startupAutoConnect"), ok(false));
  EXPECT_EQ(ask("setStartupAutoConnect", true), ok(true));
  EXPECT_EQ(ask("startupAutoConnect"), ok(true));
  EXPECT_EQ(storedAutoConnect().toBool(), true);
  // Turning the login item off turns the automatic connection off for good.
  EXPECT_EQ(ask("setStartupEnabled", false), ok(false));
  EXPECT_FALSE(QFile::exists(window_->loginItem().entryPath()));
  EXPECT_EQ(storedAutoConnect().toBool(), false);
  EXPECT_EQ(ask("setStartupEnabled", true), ok(true));
  EXPECT_EQ(ask("startupAutoConnect"), ok(false));
  // An entry that cannot be written is reported.
  EXPECT_EQ(ask("setStartupEnabled", false), ok(false));
  QFile blocker(config_.path() + "/autostart");
  ASSERT_TRUE(QDir(config_.path()).rmdir("autostart"));
  // A plain file named autostart now stands where the directory was, so the entry cannot be
  // written and enabling is answered with startup_unavailable.
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  EXPECT_EQ(ask("setStartupEnabled", true), err("startup_unavailable"));
}

TEST_F(WindowTest, StartupLaunchIsWhatTheLaunchRecorded) {
  wake();
  // startupLaunch answers the flag given to applicationDidFinishLaunching.
  delegate_->applicationDidFinishLaunching(true);
  EXPECT_EQ(ask("startupLaunch"), ok(true));
}

// Finishing the launch starts the updater, so the controller exists; the state reports the version
// from passingInfo, and automatic is read back from the controller's check flag.
TEST_F(WindowTest, UpdateMethodsWithARunningUpdater) {
  withUpdater_ = true;
  wake();
  delegate_->applicationDidFinishLaunching(false);
  ASSERT_NE(controller_, nullptr);
  EXPECT_EQ(ask("appleUpdateState"),
            ok(EncodableMap{{"available", true}, {"automatic", false}, {"version", "1.4.2"}}));
  // Turning automatic updates on sets both the check and the download flag on the controller.
  EXPECT_EQ(ask("setAppleAutomaticUpdates", true), ok(true));
  EXPECT_TRUE(controller_->checks);
  EXPECT_TRUE(controller_->downloads);
  EXPECT_EQ(ask("appleUpdateState"),
            ok(EncodableMap{{"available", true}, {"automatic", true}, {"version", "1.4.2"}}));
  EXPECT_EQ(ask("checkAppleUpdate"), ok(true));
  EXPECT_EQ(controller_->userChecks, 1);
  controller_->canCheck = false;
  // When the controller cannot check, the answer is false and no check is counted.
  EXPECT_EQ(ask("checkAppleUpdate"), ok(false));
  controller_->canCheck = true;
  EXPECT_FALSE(delegate_->updateCheckRefusal().has_value());
  // With a dialog open, a user check is refused with the delegate's message and never reaches the
  // controller; setting automatic updates is still allowed, and userChecks stays at 1.
  ASSERT_EQ(ask("desktopState", EncodableMap{{"modalActive", true}}), ok());
  EXPECT_EQ(ask("checkAppleUpdate"), ok(false));
  EXPECT_EQ(delegate_->updateCheckRefusal(), QString::fromUtf8("열려 있는 설정을 마친 뒤 업데이트를 확인해 주세요."));
  EXPECT_EQ(ask("setAppleAutomaticUpdates", false), ok(true));  // no dialog condition here
  EXPECT_EQ(controller_->userChecks, 1);
}

TEST_F(WindowTest, AnUpdaterThatFailsToStartLeavesUpdatesUnavailable) {
  // Replaces the delegate made in SetUp, before any window exists, with one whose controller fails
  // to start and which has no refusal callback.
  delegate_ = std::make_unique<AppDelegate>([this](AppDelegate&) {
    return std::make_unique<MacUpdater>(
        passingInfo(), [] { return true; },
        [](const UpdaterSetup&) {
          auto c = std::make_unique<FakeController>();
          c->startSucceeds = false;
          return c;
        },
        nullptr);
  });
  wake();
  // A failed start leaves updates unavailable while the version from the info is still reported.
  EXPECT_EQ(ask("appleUpdateState"),
            ok(EncodableMap{{"available", false}, {"automatic", false}, {"version", "1.4.2"}}));
}

}  // namespace
}  // namespace kvr::host
