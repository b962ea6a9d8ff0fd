// A dispatcher double: records every call and answers as the test sets it up.
#pragma once

#include <QObject>
#include <stdexcept>
#include <string>
#include <vector>

#include <qcoro/qcorosignal.h>

#include "host/dispatcher_api.h"

namespace kvr::host::testing {

// Fires once the test lets held calls fail.
class Trigger : public QObject {
  Q_OBJECT
 signals:
  void fired();
};

class FakeDispatcher final : public VpnDispatcher {
 public:
  enum class Mode {
    hold,        // keep the result; the test answers through received
    answerNull,  // answer null at once
    throwNow,    // throw before the first suspension
    throwLater,  // throw after trigger fires
  };

  struct Received {
    toolkit::MethodCall call;
    toolkit::MethodResult result;
  };

  QCoro::Task<> handle(toolkit::MethodCall call, toolkit::MethodResult result) override {
    received.push_back({call, result});
    switch (mode) {
      case Mode::hold:
        break;
      case Mode::answerNull:
        result.success();
        break;
      case Mode::throwNow:
        throw std::runtime_error("engine failed");
      case Mode::throwLater:
        co_await qCoro(&trigger, &Trigger::fired);
        throw std::runtime_error("engine failed later");
    }
    co_return;
  }

  Mode mode = Mode::hold;
  std::vector<Received> received;
  Trigger trigger;
};

}  // namespace kvr::host::testing
