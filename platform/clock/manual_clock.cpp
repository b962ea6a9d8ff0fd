#include "platform/clock/manual_clock.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QThread>

namespace kvr {

ManualClock::ManualClock() : now_(TimePoint{} + std::chrono::hours(1)) {}

ManualClock::~ManualClock() {
  for (auto& [due, entry] : timers_) entry.state->release = nullptr;
}

TimerHandle ManualClock::after(Duration delay, std::function<void()> fn) {
  auto state = std::make_shared<TimerState>();
  const auto entry =
      timers_.emplace(now_ + (delay < Duration::zero() ? Duration::zero() : delay), Entry{state, std::move(fn)});
  // A cancelled call is freed at once, as the real clock frees its timer:
  // its code may belong to a library about to be unloaded.
  state->release = [this, entry] { timers_.erase(entry); };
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
    entry.state->release = nullptr;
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
