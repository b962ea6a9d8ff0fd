// Running the double's coroutines from a test: start a task, turn the
// event loop, look at what it gave.
#pragma once

#include <optional>

#include <QCoreApplication>
#include <qcoro/qcorotask.h>

namespace kvr::testing {

// Awaits task and stores its value in *out.
template <typename T>
QCoro::Task<> capture(QCoro::Task<T> task, std::optional<T>* out) {
  T value = co_await task;
  *out = std::move(value);
}

// Processes every event posted so far (and those they post), a bounded number of rounds.
inline void turn(int rounds = 8) {
  for (int i = 0; i < rounds; ++i) QCoreApplication::processEvents();
}

}  // namespace kvr::testing
