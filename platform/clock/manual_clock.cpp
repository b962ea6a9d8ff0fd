#include "platform/clock/manual_clock.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QThread>

namespace kvr {

ManualClock::ManualClock() : now_(TimePoint{} + std::chrono::hours(1)) {}

TimerHandle ManualClock::after(Duration delay, std::function<void()> fn) {
  auto state = std::make_shared<TimerState>();
  timers_.emplace(now_ + (delay < Duration::zero() ? Duration::zero() : delay), Entry{state, std::move(fn)});
  return TimerHandle(std::move(state));
}

void ManualClock::settle() {
  QCoreApplication::sendPostedEvents();
  auto* dispatcher = QThread::currentThread()->eventDispatcher();
  // Bounded: work that re-posts itself for ever must not hang a test.
  for (int round = 0; round < 10000; ++round) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    if (!dispatcher || !dispatcher->processEvents(QEventLoop::AllEvents)) break;
  }
}

void ManualClock::advance(Duration delay) {
  const TimePoint target = now_ + delay;
  settle();
  for (;;) {
    auto next = timers_.begin();
    if (next == timers_.end() || next->first > target) break;
    now_ = next->first;
    Entry entry = std::move(next->second);
    timers_.erase(next);
    if (entry.state->done) continue;
    entry.state->done = true;
    entry.fn();
    settle();
  }
  now_ = target;
  settle();
}

std::size_t ManualClock::pendingTimers() const {
  std::size_t n = 0;
  for (const auto& [due, entry] : timers_) n += entry.state->done ? 0 : 1;
  return n;
}

}  // namespace kvr
