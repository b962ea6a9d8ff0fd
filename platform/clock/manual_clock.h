// A clock for tests: time moves only when the test says so.
#pragma once

#include <cstddef>
#include <map>

#include "platform/clock/clock.h"

namespace kvr {

class ManualClock final : public Clock {
 public:
  ManualClock();
  ~ManualClock() override;
  TimePoint now() const override { return now_; }
  TimerHandle after(Duration delay, std::function<void()> fn) override;

  // Moves time forward by delay. Every timer that comes due runs in order of
  // its due time (ties in the order they were armed), each followed by the
  // event loop's pending work, so timers armed on the way run when due too.
  void advance(Duration delay);
  // Runs the event loop over the work posted so far; no time passes.
  void settle();
  // Timers armed and neither run nor cancelled (a cancelled one is freed at once).
  std::size_t pendingTimers() const;

 private:
  struct Entry {
    std::shared_ptr<TimerState> state;
    std::function<void()> fn;
  };
  TimePoint now_;
  std::multimap<TimePoint, Entry> timers_;
};

}  // namespace kvr
