// One-shot answers that a coroutine awaits, resumed on a later turn of the
// Qt event loop (never inside the call that gives the answer).
#pragma once

#include <coroutine>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <QCoreApplication>
#include <QMetaObject>

namespace kvr::nevpn {

// Runs task on a later turn of the application's event loop.
inline void postLater(std::function<void()> task) {
  QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(task), Qt::QueuedConnection);
}

// A value given once by set() and awaited once. The first set() wins.
template <typename T>
class Answer {
  struct State {
    std::optional<T> value;
    std::coroutine_handle<> waiter;
  };

 public:
  Answer() : state_(std::make_shared<State>()) {}

  void set(T value) const {
    if (state_->value) return;
    state_->value = std::move(value);
    resumeLater();
  }
  bool isSet() const { return state_->value.has_value(); }

  struct Awaiter {
    std::shared_ptr<State> state;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) {
      state->waiter = handle;
      if (state->value) Answer(state).resumeLater();
    }
    T await_resume() { return std::move(*state->value); }
  };
  Awaiter operator co_await() const { return Awaiter{state_}; }

 private:
  explicit Answer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  void resumeLater() const {
    if (!state_->waiter) return;
    auto handle = std::exchange(state_->waiter, {});
    postLater([handle] { handle.resume(); });
  }
  std::shared_ptr<State> state_;
};

}  // namespace kvr::nevpn
