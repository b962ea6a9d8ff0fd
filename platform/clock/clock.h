// The one clock of the host and the client app: monotonic time, one-shot
// timers on the Qt event loop and a coroutine sleep. Production code takes a
// Clock& (systemClock() by default); tests pass a ManualClock and move
// virtual time themselves.
#pragma once

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>

namespace kvr {

struct TimerState;

// A call armed with Clock::after.
class TimerHandle {
 public:
  TimerHandle() = default;
  explicit TimerHandle(std::shared_ptr<TimerState> state) : state_(std::move(state)) {}
  // Makes sure the call never runs (nothing when it ran already); frees the timer at once.
  void cancel();
  // True while the call is armed: neither run nor cancelled.
  bool pending() const;

 private:
  std::shared_ptr<TimerState> state_;
};

class Clock {
 public:
  using Duration = std::chrono::milliseconds;
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  // Monotonic now.
  virtual TimePoint now() const = 0;
  // Runs fn once on the calling thread's event loop when delay has passed, unless cancelled first.
  virtual TimerHandle after(Duration delay, std::function<void()> fn) = 0;
  // Completes on a later turn of the event loop once delay has passed.
  QCoro::Task<void> sleep(Duration delay);
};

// The real clock: steady_clock and precise Qt timers.
Clock& systemClock();

// Shared by the clocks' timers.
struct TimerState {
  bool done = false;                  // ran or cancelled
  std::function<void()> release;      // frees the clock's timer on cancel
};

}  // namespace kvr
