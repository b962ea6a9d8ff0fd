// The application picker under the offscreen platform: a real QFileDialog,
// driven as a user would finish it.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <QWidget>

#include <filesystem>
#include <optional>

#include "host/applications/application_picker.h"
#include "tests/applications/application_fixture.h"

namespace kvr::host {
namespace {
using kvr::testing::TempDir;

// Same shared fixture as in the list tests, made once and never destroyed.
kvr::testing::ApplicationFixture& fixture() {
  static kvr::testing::ApplicationFixture* made = new kvr::testing::ApplicationFixture;
  return *made;
}

TEST(ApplicationPicker, AnswersOnceWhenTheDialogFinishes) {
  TempDir downloads;  // outside every root of the scan
  const std::string good = fixture().app(downloads.path(), "Good.app");
  const std::string unsigned_ = fixture().app(downloads.path(), "Unsigned.app", {}, false);
  std::filesystem::create_directories(downloads.path() + "/Folder");
  struct Case {
    const char* what;
    std::string choose;  // empty: Cancel
    PickResult::Kind kind;
  } cases[] = {
      {"cancel", "", PickResult::Kind::cancelled},
      {"a signed bundle outside the roots", good, PickResult::Kind::picked},
      {"an unsigned bundle", unsigned_, PickResult::Kind::invalid},
      {"a plain folder", downloads.path() + "/Folder", PickResult::Kind::invalid},
  };
  QWidget window;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int answers = 0;
    std::optional<PickResult> answer;
    // The QPointer turns null when the dialog is deleted. The callback writes the counters of this
    // loop pass, so an answer coming twice or late shows up as answers != 1.
    QPointer<QFileDialog> dialog = openApplicationPicker(&window, [&](PickResult r) {
      ++answers;
      answer = std::move(r);
    });
    ASSERT_TRUE(dialog);
    // open() returned at once: the dialog is up, window-modal, nothing answered.
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
    EXPECT_EQ(answers, 0);
    if (c.choose.empty()) {
      dialog->reject();
    } else {
      const std::filesystem::path chosen(c.choose);
      // The folder is set before the file name, so selectFile picks the name inside the intended
      // folder.
      dialog->setDirectory(QString::fromStdString(chosen.parent_path().string()));
      dialog->selectFile(QString::fromStdString(chosen.filename().string()));
      QMetaObject::invokeMethod(dialog.data(), "accept");  // the Choose button
    }
    // A deleteLater runs only when DeferredDelete events are processed; flushing them here lets
    // the dialog's self-deletion be checked without an event loop.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(dialog) << "the dialog deletes itself";
    ASSERT_EQ(answers, 1);
    EXPECT_EQ(answer->kind, c.kind);
    EXPECT_EQ(answer->entry.has_value(), c.kind == PickResult::Kind::picked);
    if (answer->entry) {
      EXPECT_EQ(answer->entry->path, good);
      EXPECT_EQ(answer->entry->name, "Good");
    }
  }
}

// The pick is started now but awaited later, so the test can act on the dialog in between.
QCoro::Task<PickResult> pickAndKeep(QWidget* window) { co_return co_await pickApplication(window); }

TEST(ApplicationPicker, AwaitedPickEndsWhenTheWindowGoes) {
  // The window is made on the heap so it can be deleted while a pick is still open.
  auto* window = new QWidget;
  QCoro::Task<PickResult> pick = pickAndKeep(window);
  // The task has already run up to opening the dialog, which is a child of the window.
  QFileDialog* dialog = window->findChild<QFileDialog*>();
  ASSERT_NE(dialog, nullptr);
  dialog->reject();
  EXPECT_EQ(QCoro::waitFor(std::move(pick)).kind, PickResult::Kind::cancelled);

  QCoro::Task<PickResult> abandoned = pickAndKeep(window);
  ASSERT_NE(window->findChild<QFileDialog*>(), nullptr);
  delete window;  // the dialog goes without finishing: nothing was chosen
  // Deleting the window takes the child dialog with it, and the awaited pick ends as cancelled
  // rather than never finishing.
  EXPECT_EQ(QCoro::waitFor(std::move(abandoned)).kind, PickResult::Kind::cancelled);
}

}  // namespace
}  // namespace kvr::host
