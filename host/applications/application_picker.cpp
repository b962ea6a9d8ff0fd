/*
 * Opens a non-blocking, folder-only Qt file dialog and turns the user's choice into a PickResult,
 * either through a callback or as an awaited task. A shared slot holds the callback, and only the
 * first of two events answers through it: the dialog finishing or the dialog being destroyed.
 * PickAwaiter stores the coroutine handle, opens the picker, and resumes the coroutine from that
 * callback.
 */
#include "host/applications/application_picker.h"

#include <QFileDialog>
#include <QFileSystemModel>
#include <QSortFilterProxyModel>

#include <coroutine>
#include <memory>
#include <utility>

namespace kvr::host {
namespace {

// Shows folders only (an application is a ".app" folder); files and hidden
// items are left out.
class FoldersOnly final : public QSortFilterProxyModel {
 public:
  using QSortFilterProxyModel::QSortFilterProxyModel;

 protected:
  // Keeps a row only when it is a folder whose name does not start with a dot; if the source model
  // is not a QFileSystemModel, every row is kept.
  bool filterAcceptsRow(int row, const QModelIndex& parent) const override {
    const auto* model = qobject_cast<const QFileSystemModel*>(sourceModel());
    if (model == nullptr) {
      return true;
    }
    const QModelIndex index = model->index(row, 0, parent);
    return model->isDir(index) && !model->fileName(index).startsWith(QLatin1Char('.'));
  }
};

// Only the first selected path is used. Any result other than Accepted, or an empty first path,
// gives the default (cancelled, no entry); a path that makeApplicationEntry refuses gives invalid.
PickResult resultOf(QFileDialog* dialog, int code) {
  if (code != QDialog::Accepted) {
    return {};
  }
  const QStringList chosen = dialog->selectedFiles();
  if (chosen.isEmpty() || chosen.front().isEmpty()) {
    return {};
  }
  std::optional<ApplicationEntry> entry = makeApplicationEntry(chosen.front().toStdString());
  if (!entry) {
    return {PickResult::Kind::invalid, std::nullopt};
  }
  return {PickResult::Kind::picked, std::move(entry)};
}

}  // namespace

QFileDialog* openApplicationPicker(QWidget* parent, std::function<void(PickResult)> done) {
  auto* dialog = new QFileDialog(parent);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowModality(Qt::WindowModal);
  dialog->setOption(QFileDialog::DontUseNativeDialog);  // the folder filter needs Qt's own dialog
  dialog->setOption(QFileDialog::ReadOnly);
  dialog->setAcceptMode(QFileDialog::AcceptOpen);
  dialog->setFileMode(QFileDialog::Directory);  // a bundle is a folder here
  dialog->setNameFilter(QStringLiteral("응용 프로그램 (*.app)"));
  dialog->setProxyModel(new FoldersOnly(dialog));
  // Exactly one answer: when the dialog finishes, or "nothing chosen" when it
  // goes without finishing (its parent closed).
  auto answer = std::make_shared<std::function<void(PickResult)>>(std::move(done));
  // Both connections share answer, and std::exchange empties it on first use, so the destroyed
  // signal that follows a finished dialog (WA_DeleteOnClose) finds nothing left to call.
  QObject::connect(dialog, &QDialog::finished, dialog, [dialog, answer](int code) {
    if (auto fn = std::exchange(*answer, nullptr)) {
      fn(resultOf(dialog, code));
    }
  });
  QObject::connect(dialog, &QObject::destroyed, [answer] {
    if (auto fn = std::exchange(*answer, nullptr)) {
      fn(PickResult{});
    }
  });
  dialog->open();
  return dialog;
}

namespace {

// Suspends until the picker answers; awaited by name.
struct PickAwaiter {
  QWidget* parent;
  std::shared_ptr<std::optional<PickResult>> answer = std::make_shared<std::optional<PickResult>>();
  std::shared_ptr<std::coroutine_handle<>> waiting = std::make_shared<std::coroutine_handle<>>();

  bool await_ready() const noexcept { return false; }
  // The handle is stored before the picker opens so the callback can find it; exchange then clears
  // it, so the coroutine is resumed at most once.
  void await_suspend(std::coroutine_handle<> handle) {
    *waiting = handle;
    openApplicationPicker(parent, [answer = answer, waiting = waiting](PickResult result) {
      *answer = std::move(result);
      if (auto resume = std::exchange(*waiting, nullptr)) {
        resume.resume();
      }
    });
  }
  PickResult await_resume() { return answer->value_or(PickResult{}); }
};

}  // namespace

QCoro::Task<PickResult> pickApplication(QWidget* parent) {
  PickAwaiter awaiter{parent};
  co_return co_await awaiter;
}

}  // namespace kvr::host
