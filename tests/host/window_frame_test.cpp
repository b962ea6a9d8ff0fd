// The window's first fit under a real X server with a window manager: the
// title bar the desktop adds is known only once the window is shown, and the
// content is fitted below it then. Run by under_window_manager.sh.
#include <QApplication>
#include <QScreen>
#include <QTemporaryDir>
#include <QWindow>
#include <gtest/gtest.h>

#include "host/app/main_window.h"
#include "host/app/window_geometry.h"
#include "platform/keychain/memory_secure_store.h"
#include "tests/host/fake_dispatcher.h"
#include "tests/toolkit/qt_test_support.h"

namespace kvr::host {
namespace {

using toolkit::qt_test::waitUntil;

class WindowFrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (QGuiApplication::platformName() != QStringLiteral("xcb")) GTEST_SKIP() << "needs an X server";
    ASSERT_TRUE(config_.isValid());
    window_ = std::make_unique<MainWindow>(
        [](QWidget*) { return std::make_unique<testing::FakeDispatcher>(); },
        HostEnvironment{config_.path(), QStringLiteral("/opt/kelvora/Kelvora.app/Contents/MacOS/Kelvora")});
    WakeOptions options;
    options.libraryPath = QStringLiteral(KVR_PROBE_APP);
    options.useSystemTray = false;
    options.secureStore = std::make_shared<keychain::MemorySecureStore>();
    window_->wake(options, nullptr);
  }

  int titleBar() const {
    const QMargins frame = window_->windowHandle()->frameMargins();
    return frame.top() + frame.bottom();
  }

  QTemporaryDir config_;
  std::unique_ptr<MainWindow> window_;
};

// The screen is 1280 x 720: the height decides the scale, so a title bar
// left out of the fit shows as content that many points too high.
TEST_F(WindowFrameTest, TheFirstFitLeavesRoomForTheTitleBar) {
  window_->showAtLaunch(false);
  ASSERT_TRUE(waitUntil([&] { return window_->windowHandle() && titleBar() > 0; })) << "the window manager framed nothing";
  const QRect available = window_->screen()->availableGeometry();
  const QSizeF fitted = fittedContentSize(available, titleBar());
  ASSERT_LT(fitted.height(), kContentHeight) << "the screen must be small enough to scale";
  EXPECT_TRUE(waitUntil([&] { return window_->height() == qRound(fitted.height()); }))
      << window_->height() << " for " << fitted.height() << " below a " << titleBar() << " point title bar";
  EXPECT_EQ(window_->width(), qRound(fitted.width()));
  // The whole frame fits on the screen.
  EXPECT_LE(window_->frameGeometry().height(), available.height());
}

// A size the user chose is kept when the window is shown again.
TEST_F(WindowFrameTest, ALaterShowKeepsTheUsersSize) {
  window_->showAtLaunch(false);
  ASSERT_TRUE(waitUntil([&] { return window_->windowHandle() && titleBar() > 0; }));
  const QSizeF fitted = fittedContentSize(window_->screen()->availableGeometry(), titleBar());
  ASSERT_TRUE(waitUntil([&] { return window_->height() == qRound(fitted.height()); }));
  // The X server's answers to the fit come back before the user's size.
  QTest::qWait(200);
  const QSize chosen(400, 500);
  window_->resize(chosen);
  ASSERT_TRUE(waitUntil([&] { return window_->size() == chosen && window_->windowHandle()->geometry().size() == chosen; }));
  QTest::qWait(200);
  ASSERT_EQ(window_->size(), chosen);
  window_->hide();
  window_->show();
  ASSERT_TRUE(waitUntil([&] { return window_->isVisible() && titleBar() > 0; }));
  toolkit::qt_test::spinOnce();
  EXPECT_EQ(window_->size(), chosen);
}

}  // namespace
}  // namespace kvr::host
