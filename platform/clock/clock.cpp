/*
 * Implements timer handles, the coroutine sleep and the real clock. A TimerHandle and its Qt timer
 * share one TimerState, and whichever of cancel() or the timeout comes first sets done, so fn runs
 * at most once. cancel() runs release to stop and free the timer. sleep() suspends the coroutine
 * and resumes it from a call armed through after().
 */
#include "platform/clock/clock.h"

#include <QTimer>

#include <coroutine>

namespace kvr {

void TimerHandle::cancel() {
  if (!state_ || state_->done) return;
  state_->done = true;
  if (auto release = std::move(state_->release)) release();
}

bool TimerHandle::pending() const { return state_ && !state_->done; }

namespace {

// Awaited by name (g++ 12 mishandles aggregate temporaries inside co_await).
struct SleepAwaiter {
  Clock* clock;
  Clock::Duration delay;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> waiting) {
    clock->after(delay, [waiting] { waiting.resume(); });
  }
  void await_resume() const noexcept {}
};

class SystemClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }

  TimerHandle after(Duration delay, std::function<void()> fn) override {
    auto state = std::make_shared<TimerState>();
    auto* timer = new QTimer;
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, state, fn = std::move(fn)] {
      timer->deleteLater();
      if (state->done) return;
      state->done = true;
      // The stop-and-free lambda is dropped because this timer is already set for deletion, and a
      // later cancel() returns early on done anyway.
      state->release = nullptr;
      fn();
    });
    state->release = [timer] {
      timer->stop();
      timer->deleteLater();
    };
    // A negative delay starts at zero, so fn still runs on a later turn of the event loop, never
    // inside after().
    timer->start(delay < Duration::zero() ? Duration::zero() : delay);
    return TimerHandle(std::move(state));
  }
};

}  // namespace

QCoro::Task<void> Clock::sleep(Duration delay) {
  SleepAwaiter awaiter{this, delay};
  co_await awaiter;
}

Clock& systemClock() {
  static SystemClock clock;
  return clock;
}

}  // namespace kvr
