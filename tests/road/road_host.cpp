// kvr-road-host: Kelvora's window with the real client app and the real
// dispatcher (system engine and pass engine on the network service's socket),
// driven through the client's own widgets, found by their object names:
// save the account, optionally switch the China option on, press connect,
// wait for "연결됨" from the polled state, ask a DNS server through the
// tunnel, optionally save a screenshot, press disconnect, check that the
// system engine's password item is gone, and quit through the tray's quit
// path. Runs in the client namespace of a road stand-in (see
// road_standin.h), in a D-Bus session with a Secret Service.
//
//   kvr-road-host --app LIBRARY --socket PATH --user NAME [--china]
//                 [--server HOSTNAME] [--exclude BUNDLE --anchors FOLDER]
//                 [--screenshot FILE] [--hold]
// "--server" chooses that server of the list on the servers page instead of
// the automatic choice.
// "--exclude" adds a sealed application bundle on the pass page (the
// picker's answer) and excludes it; FOLDER holds its code-signing anchors.
// The password comes on standard input. Each step prints one line
// ("step NAME ok" or "step NAME failed: why"); the exit status is 0 when every
// step passed. "--hold" keeps the window open after connecting until SIGINT
// or SIGTERM, then goes on with the disconnect.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "host/app/app_delegate.h"
#include "host/app/main_window.h"
#include "host/app/update_gate.h"
#include "host/applications/application_list.h"
#include "host/vpn/apple_client_vpn.h"
#include "platform/codesign/static_code.h"
#include "platform/keychain/secret_service_store.h"
#include "platform/nevpn/service_preferences.h"
#include "platform/secretitem/secret_service_password_items.h"
#include "platform/sysext/fake_system_extension.h"
#include "tests/support/gateway/test_gateway.h"

namespace {

using namespace kvr::host;
using namespace std::chrono_literals;

std::atomic<bool> stopRequested{false};

template <typename Done>
bool turnUntil(Done done, std::chrono::milliseconds limit = 90s) {
  QElapsedTimer clock;
  clock.start();
  while (!done() && clock.elapsed() < limit.count()) QApplication::processEvents(QEventLoop::AllEvents, 20);
  return done();
}

int failures = 0;
bool step(const char* name, bool passed, const std::string& why = {}) {
  if (passed) {
    std::cout << "step " << name << " ok" << std::endl;
  } else {
    ++failures;
    std::cout << "step " << name << " failed: " << why << std::endl;
  }
  return passed;
}

template <typename T>
T* visible(QWidget& root, const char* name) {
  for (T* widget : root.findChildren<T*>(QString::fromLatin1(name))) {
    if (widget->isVisibleTo(&root)) return widget;
  }
  return nullptr;
}

// What the tunnel's DNS server answers for one query, asked from this namespace.
bool dnsThroughTunnel() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(53);
  inet_pton(AF_INET, "203.0.113.53", &server.sin_addr);
  timeval wait{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  bool answered = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0) {
    const std::uint16_t id = 0x7e01;
    auto query = kvr::testing::packets::dnsQuery(id, "probe.example");
    for (int attempt = 0; attempt < 5 && !answered; ++attempt) {
      send(fd, query.data(), query.size(), 0);
      std::uint8_t reply[512];
      const ssize_t got = recv(fd, reply, sizeof reply, 0);
      answered = got >= 12 && reply[0] == (id >> 8) && reply[1] == (id & 0xff) && (reply[2] & 0x80);
    }
  }
  close(fd);
  return answered;
}

QCoro::Task<void> removeItem(std::shared_ptr<kvr::secretitem::PasswordItems> items,
                             std::shared_ptr<std::optional<kvr::secretitem::DeleteResult>> out) {
  try {
    *out = co_await items->remove();
  } catch (...) {
    *out = kvr::secretitem::DeleteResult::failed;
  }
}

QCoro::Task<kvr::toolkit::EncodableList> noApplications() { co_return kvr::toolkit::EncodableList{}; }
// The picker's answer: the bundle given, as the folder dialog would give it.
QCoro::Task<AppleClientVpn::PickOutcome> picked(std::string bundle) {
  AppleClientVpn::PickOutcome outcome;
  if (bundle.empty()) co_return outcome;
  outcome.cancelled = false;
  if (auto entry = makeApplicationEntry(bundle)) outcome.entry = entry->toMap();
  co_return outcome;
}

QString stateText(QWidget& root) {
  QLabel* label = visible<QLabel>(root, "stateText");
  return label ? label->text() : QString();
}

// Brings a page up through the drawer's entry of the same name.
bool openPage(QWidget& window, const char* entry, const char* page) {
  auto* button = window.findChild<QAbstractButton*>(QStringLiteral("drawer_") + QString::fromLatin1(entry));
  if (!turnUntil([&] { return button && button->isEnabled(); }, 30s)) return false;
  button->click();
  return turnUntil([&] { return visible<QWidget>(window, page) != nullptr; }, 10s);
}

}  // namespace

int main(int argc, char** argv) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  std::thread([stop] {
    int signal = 0;
    sigwait(&stop, &signal);
    stopRequested = true;
  }).detach();

  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Kelvora"));
  QApplication::setOrganizationName(QStringLiteral("Kelvora"));
  QApplication::setQuitOnLastWindowClosed(false);

  QString library, screenshot;
  std::string socketPath, user, exclude, server;
  bool china = false, hold = false;
  for (int i = 1; i < argc; ++i) {
    const std::string key = argv[i];
    const bool hasValue = i + 1 < argc;
    if (key == "--app" && hasValue) library = QString::fromLocal8Bit(argv[++i]);
    else if (key == "--socket" && hasValue) socketPath = argv[++i];
    else if (key == "--user" && hasValue) user = argv[++i];
    else if (key == "--screenshot" && hasValue) screenshot = QString::fromLocal8Bit(argv[++i]);
    else if (key == "--exclude" && hasValue) exclude = argv[++i];
    else if (key == "--server" && hasValue) server = argv[++i];
    else if (key == "--anchors" && hasValue) kvr::platform::codesign::setAnchorDirectory(argv[++i]);
    else if (key == "--china") china = true;
    else if (key == "--hold") hold = true;
    else {
      std::cerr << "kvr-road-host: unknown option " << key << "\n";
      return 2;
    }
  }
  std::string password;
  std::getline(std::cin, password);
  if (library.isEmpty() || socketPath.empty() || user.empty() || password.empty()) {
    std::cerr << "kvr-road-host: --app, --socket, --user and a password on standard input are needed\n";
    return 2;
  }

  // The service runs already: the extension's activation is answered at once.
  auto extensions = std::make_shared<kvr::sysext::FakeExtensionManager>();
  QTimer activation;
  QObject::connect(&activation, &QTimer::timeout, [extensions] {
    auto submitted = std::move(extensions->submitted);
    extensions->submitted.clear();
    for (const auto& request : submitted) extensions->finish(request, kvr::sysext::RequestResult::completed);
  });
  activation.start(20);
  auto makeVpn = [socketPath, extensions, exclude](QWidget*) -> std::unique_ptr<VpnDispatcher> {
    auto preferences = kvr::nevpn::ServiceVPNPreferences::create(socketPath);
    ApplePassVpn::Environment pass;
    pass.preferences = preferences;
    pass.activation = ExtensionActivation::create(extensions);
    AppleClientVpn::Environment environment;
    environment.pass = ApplePassVpn::create(pass);
    environment.system =
        KelvoraVpn::create({preferences, kvr::secretitem::makeSecretServicePasswordItems(), nullptr});
    environment.isPassInstalled = [] { return true; };
    environment.openUrl = [](const QUrl&) { return false; };
    environment.installedApplications = [] { return noApplications(); };
    environment.pickApplication = [exclude] { return picked(exclude); };
    return std::make_unique<AppleClientVpn>(std::move(environment));
  };

  AppDelegate delegate([](AppDelegate&) {
    return std::make_unique<MacUpdater>(QJsonObject(), [] { return false; }, nullptr, nullptr);
  });
  MainWindow window(makeVpn, HostEnvironment{QDir::homePath() + QStringLiteral("/.config"),
                                             QApplication::applicationFilePath()});
  WakeOptions options;
  options.libraryPath = library;
  options.secureStore = kvr::keychain::makeSecretServiceStore();
  options.useSystemTray = false;
  window.wake(options, &delegate);
  window.resize(460, 800);
  window.show();
  delegate.applicationDidFinishLaunching(false);
  bool quitApproved = false;
  QObject::connect(&delegate, &AppDelegate::terminateApproved, [&quitApproved] { quitApproved = true; });
  if (!step("load", window.loadError().isEmpty(), window.loadError().toStdString())) return 1;

  // The account, saved through the account page.
  if (!step("account_page", openPage(window, "account", "accountPage"), "no account page")) return 1;
  QLineEdit* username = visible<QLineEdit>(window, "username");
  QLineEdit* passwordField = visible<QLineEdit>(window, "password");
  QAbstractButton* save = visible<QAbstractButton>(window, "saveAccount");
  if (!step("account_fields", username && passwordField && save, "fields missing")) return 1;
  username->setText(QString::fromStdString(user));
  passwordField->setText(QString::fromStdString(password));
  std::fill(password.begin(), password.end(), '\0');
  save->click();
  // Saved: the home page offers the connection.
  step("account_saved", openPage(window, "home", "homePage") &&
                            turnUntil([&] {
                              auto* button = visible<QAbstractButton>(window, "connectButton");
                              return button && button->isEnabled();
                            }),
       "no enabled connect button");

  if (!server.empty()) {
    // The server's row in the list, clicked; the home page then names it.
    bool chosen = false;
    if (openPage(window, "servers", "serversPage")) {
      QListWidget* list = visible<QListWidget>(window, "serverList");
      QListWidgetItem* row = nullptr;
      turnUntil([&] {
        for (int i = 0; list && !row && i < list->count(); ++i) {
          QListWidgetItem* item = list->item(i);
          if (item->data(Qt::UserRole).toString().toStdString() == server && (item->flags() & Qt::ItemIsEnabled)) {
            row = item;
          }
        }
        return row != nullptr;
      }, 30s);
      if (row) {
        const QString name = row->text();
        emit list->itemClicked(row);
        chosen = openPage(window, "home", "homePage") && turnUntil([&] {
          auto* button = visible<QAbstractButton>(window, "serverButton");
          return button && button->text().contains(name);
        }, 10s);
      }
    }
    step("server_chosen", chosen, "no enabled row for " + server);
  }

  if (china) {
    if (step("pass_page", openPage(window, "pass", "passPage"), "no pass page")) {
      QCheckBox* chinaSwitch = visible<QCheckBox>(window, "chinaSwitch");
      QAbstractButton* savePass = visible<QAbstractButton>(window, "savePass");
      if (step("china_switch", chinaSwitch && savePass, "switch missing")) {
        if (!chinaSwitch->isChecked()) chinaSwitch->click();
        if (!exclude.empty()) {
          // The bundle through the picker, then ticked in the list.
          QAbstractButton* add = visible<QAbstractButton>(window, "addApp");
          QListWidget* list = visible<QListWidget>(window, "appList");
          const bool listed = add && list && turnUntil([&] { return add->isEnabled(); }, 30s) && (add->click(), true) &&
                              turnUntil([&] { return list->count() > 0; }, 30s);
          if (step("app_added", listed, "the picked bundle is not listed")) {
            for (int row = 0; row < list->count(); ++row) list->item(row)->setCheckState(Qt::Checked);
          }
        }
        turnUntil([&] { return savePass->isEnabled(); }, 5s);
        savePass->click();
        step("china_saved", openPage(window, "home", "homePage"), "home page missing");
      }
    }
  }

  QAbstractButton* connectButton = nullptr;
  turnUntil([&] {
    connectButton = visible<QAbstractButton>(window, "connectButton");
    return connectButton && connectButton->isEnabled();
  }, 30s);
  if (!step("connect_button", connectButton && connectButton->isEnabled(),
            connectButton ? "disabled: " + stateText(window).toStdString() : "missing")) {
    return 1;
  }
  QElapsedTimer pressed;
  pressed.start();
  connectButton->click();
  const bool connected = turnUntil([&] { return stateText(window) == QStringLiteral("연결됨"); }, 120s);
  const qint64 connectMs = pressed.elapsed();
  step("connected", connected, "state text: " + stateText(window).toStdString());
  if (connected) {
    std::cout << "connect_ms " << connectMs << std::endl;
    step("dns", dnsThroughTunnel(), "no DNS answer through the tunnel");
    if (!screenshot.isEmpty()) {
      turnUntil([] { return false; }, 500ms);  // let the connected page paint
      step("screenshot", window.grab().save(screenshot), "cannot save " + screenshot.toStdString());
    }
    if (hold) {
      std::cout << "holding" << std::endl;
      turnUntil([] { return stopRequested.load(); }, std::chrono::hours(24 * 365));
    }
    QAbstractButton* disconnectButton = visible<QAbstractButton>(window, "connectButton");
    if (disconnectButton) disconnectButton->click();
    step("disconnected",
         turnUntil([&] { return stateText(window) == QStringLiteral("연결되지 않음"); }, 60s),
         "state text: " + stateText(window).toStdString());
  }

  // The system engine's password item is gone after the disconnect.
  auto removed = std::make_shared<std::optional<kvr::secretitem::DeleteResult>>();
  auto remove = removeItem(kvr::secretitem::makeSecretServicePasswordItems(), removed);
  turnUntil([&] { return removed->has_value(); }, 20s);
  step("password_item_gone", *removed == kvr::secretitem::DeleteResult::notFound, "an item was still there");

  // The tray's quit path: disconnect through the dispatcher, then terminate.
  QAction* quit = window.actionItems().value(QStringLiteral("quit"));
  if (step("quit_item", quit && turnUntil([&] { return quit->isEnabled(); }, 20s), "quit item disabled")) {
    quit->trigger();
    step("quit", turnUntil([&] { return quitApproved; }, 60s), "no terminate approval");
  }
  activation.stop();
  return failures == 0 ? 0 : 1;
}
