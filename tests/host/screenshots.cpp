// Saves review pictures of the window and of the tray menu:
//   host_screenshots OUTPUT_FOLDER [CLIENT_LIBRARY]
// The window hosts the given client library (the demo client by default) with
// a dispatcher that answers nothing; the tray menu is shown as it looks at
// start and after the client reported a connectable state.
#include <QAction>
#include <QApplication>
#include <QDir>
#include <QMenu>
#include <QScreen>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>

#include "host/app/app_delegate.h"
#include "host/app/main_window.h"
#include "host/app/tray_model.h"
#include "platform/keychain/memory_secure_store.h"

namespace {

using namespace kvr::host;

class SilentDispatcher final : public VpnDispatcher {
 public:
  QCoro::Task<> handle(kvr::toolkit::MethodCall, kvr::toolkit::MethodResult result) override {
    result.notImplemented();
    co_return;
  }
};

bool save(QWidget* widget, const QString& path) {
  const QPixmap picture = widget->grab();
  if (!picture.save(path)) {
    std::fprintf(stderr, "screenshots: cannot write %s\n", qPrintable(path));
    return false;
  }
  std::printf("%s\n", qPrintable(path));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: host_screenshots OUTPUT_FOLDER [CLIENT_LIBRARY]\n");
    return 2;
  }
  const QString out = QString::fromLocal8Bit(argv[1]);
  QDir().mkpath(out);
  QTemporaryDir config;
  AppDelegate delegate([](AppDelegate&) {
    return std::make_unique<MacUpdater>(QJsonObject(), [] { return false; }, nullptr, nullptr);
  });
  MainWindow window([](QWidget*) { return std::make_unique<SilentDispatcher>(); },
                    HostEnvironment{config.path(), QApplication::applicationFilePath()});
  WakeOptions options;
  options.libraryPath = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QStringLiteral(KVR_DEMO_APP);
  options.useSystemTray = false;
  options.secureStore = std::make_shared<kvr::keychain::MemorySecureStore>();
  window.wake(options, &delegate);
  window.show();

  int status = 0;
  QTimer::singleShot(500, [&] {
    if (!save(&window, out + "/window.png")) status = 1;
    QMenu* menu = window.trayMenu();
    menu->popup(window.geometry().center());
    QTimer::singleShot(300, [&, menu] {
      if (!save(menu, out + "/tray-menu-start.png")) status = 1;
      for (QAction* item : menu->actions()) {
        const std::string id = item->data().toString().toStdString();
        item->setEnabled(trayItemEnabled(id, false, false, DesktopFlags{true, false, true}));
      }
      menu->update();
      QTimer::singleShot(300, [&, menu] {
        if (!save(menu, out + "/tray-menu-ready.png")) status = 1;
        menu->hide();
        QApplication::exit(status);
      });
    });
  });
  return QApplication::exec();
}
