// The application picker: a non-blocking file dialog limited to ".app"
// bundles. It answers once: nothing chosen (Cancel, or no location), the
// entry of the chosen bundle, or "invalid" when that bundle gives no entry
// (the dispatcher answers "invalid_configuration").
#pragma once

#include <QPointer>
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "host/applications/application_list.h"

class QFileDialog;
class QWidget;

namespace kvr::host {

struct PickResult {
  enum class Kind { cancelled, picked, invalid };
  Kind kind = Kind::cancelled;
  std::optional<ApplicationEntry> entry;  // set for picked
};

// Opens the window-modal picker on parent with open() and returns at once;
// done runs once on the GUI thread when the dialog finishes. The dialog
// deletes itself after it finished.
QFileDialog* openApplicationPicker(QWidget* parent, std::function<void(PickResult)> done);

// The same, awaited.
QCoro::Task<PickResult> pickApplication(QWidget* parent);

}  // namespace kvr::host
