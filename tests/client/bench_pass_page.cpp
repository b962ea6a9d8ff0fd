// The cost on the GUI thread of one controller change (what the one-second
// poll causes at least once a second) while the pass page lists N
// applications with the largest selection (128 ticked), and of one tick by
// the user. Runs the real screen under the offscreen platform.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QListWidget>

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

EncodableValue manyApps(int n) {
  EncodableList list;
  for (int i = 0; i < n; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "%05d", i);
    list.push_back(EncodableMap{{"id", std::string("mac1:app") + name},
                                {"name", std::string("앱 ") + name},
                                {"path", std::string("/Applications/앱 ") + name + ".app"}});
  }
  return list;
}

// The screen on the pass page with n applications listed and 128 ticked.
struct Stage {
  explicit Stage(int n) {
    LocalMessenger::link(hostEnd, appEnd);
    host.script("capabilities", {Reply::ok(caps())});
    host.script("state", {Reply::ok(stateMap("disconnected"))});
    host.script("desktopState", {Reply::ok()});
    host.script("appleUpdateState", {Reply::ok(EncodableMap{{"available", false}})});
    for (const char* method : {"startupEnabled", "startupAutoConnect", "startupLaunch"}) {
      host.script(method, {Reply::ok(false)});
    }
    host.script("installedApplications", {Reply::ok(manyApps(n))});
    std::vector<std::string> selected;
    for (int i = 0; i < std::min(n, 128); ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "%05d", i * n / 128);
      selected.push_back(std::string("mac1:app") + name);
    }
    store->item = ClientSettings(std::string("user"), "pw", host3(), false, false, selected).toJsonText();
    controller = ClientController::create(native, SecureSettingsStore(store), clock,
                                          ServerCatalog(access(server.port())));
    screen = new ClientScreen(controller, native, false, clock);
    screen->resize(460, 800);
    screen->show();
    screen->start();
    waitUntil([&] { return host.count("startupLaunch") == 1; });
    clock.settle();
    screen->navigate("pass");
    page = screen->findChild<PassPage*>(QStringLiteral("passPage"));
    waitUntil([&] { return page->appsLoaded; });
    QApplication::processEvents();
  }
  ~Stage() {
    delete screen;
    host.releaseAll(Reply::unknown());
    clock.settle();
  }
  static std::string host3() { return kvr::client::testing::host(3); }

  LocalMessenger hostEnd, appEnd;
  HostDouble host{hostEnd};
  std::shared_ptr<NativeVpn> native = std::make_shared<NativeVpn>(appEnd);
  std::shared_ptr<JournalStore> store = std::make_shared<JournalStore>();
  ManualClock clock;
  QByteArray catalog = catalogJson({3, 8});
  TestHttpsServer server{pki(), [this](const QByteArray&) { return Answer{plainAnswer(200, catalog)}; }};
  std::shared_ptr<ClientController> controller;
  ClientScreen* screen = nullptr;
  PassPage* page = nullptr;
};

// One change notice of the controller: the screen redraws what it shows.
void BM_ControllerChange(benchmark::State& state) {
  Stage stage(static_cast<int>(state.range(0)));
  int turn = 0;
  for (auto _ : state) {
    stage.controller->setMessage(++turn % 2 ? std::optional<std::string>("서버 목록을 확인하고 있습니다.") : std::nullopt);
    stage.controller->changed();
    state.PauseTiming();
    QApplication::processEvents();  // the desktop states sent meanwhile
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ControllerChange)->Arg(10)->Arg(500)->Arg(4096)->Unit(benchmark::kMillisecond);

// One tick or clear by the user in the list.
void BM_TickOneApplication(benchmark::State& state) {
  Stage stage(static_cast<int>(state.range(0)));
  auto* list = stage.screen->findChild<QListWidget*>(QStringLiteral("appList"));
  QListWidgetItem* item = list->item(1);
  for (auto _ : state) {
    item->setCheckState(item->checkState() == Qt::Checked ? Qt::Unchecked : Qt::Checked);
  }
}
BENCHMARK(BM_TickOneApplication)->Arg(4096)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kvr::client

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
