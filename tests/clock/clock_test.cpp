/*
 * Tests the clock in two forms: a manual clock whose time moves only when advance() is called, and
 * the process-wide system clock driven by the Qt event loop. The manual clock tests arm callbacks
 * with after(), run coroutines that co_await sleep(), and then step time with advance(), checking
 * what ran and pendingTimers(). The system clock tests pump the event loop with QTest waits until
 * a callback or a sleep has had time to run.
 */
#include <gtest/gtest.h>

#include <QTest>

#include <string>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/clock/manual_clock.h"

namespace kvr {
namespace {

using namespace std::chrono_literals;

// Polls every 150 ms until limit has passed, as the stop waits do; counts the polls.
QCoro::Task<void> pollUntil(Clock* clock, Clock::Duration limit, int* polls, bool* finished) {
  // Elapsed time comes from the clock's own now(), so under ManualClock the loop ends only once
  // advance() has moved time by the whole limit.
  const auto start = clock->now();
  while (clock->now() - start < limit) {
    co_await clock->sleep(150ms);
    ++*polls;
  }
  *finished = true;
}

TEST(ManualClockTest, SleepsResumeOnlyWhenTimeReachesThem) {
  ManualClock clock;
  int polls = 0;
  bool finished = false;
  // Sleeps end at 150, 300, … ms. At 14999 ms the 99th (14850 ms) has run and the 100th waits for
  // 15000 ms. There the loop sees 15 s elapsed and ends, leaving no timer behind.
  auto task = pollUntil(&clock, 15s, &polls, &finished);
  clock.advance(149ms);
  EXPECT_EQ(polls, 0);
  clock.advance(1ms);
  EXPECT_EQ(polls, 1);
  clock.advance(14850ms - 1ms);
  EXPECT_EQ(polls, 99);
  EXPECT_FALSE(finished);
  clock.advance(1ms);
  EXPECT_EQ(polls, 100);
  EXPECT_TRUE(finished);
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST(ManualClockTest, DueTimersRunInTimeThenArmingOrderAndCancelledOnesNever) {
  ManualClock clock;
  std::vector<std::string> ran;
  clock.after(20ms, [&] { ran.push_back("b20"); });
  clock.after(10ms, [&] { ran.push_back("a10"); });
  clock.after(20ms, [&] { ran.push_back("c20"); });
  TimerHandle cancelled = clock.after(5ms, [&] { ran.push_back("never"); });
  TimerHandle zero = clock.after(0ms, [&] { ran.push_back("z0"); });
  EXPECT_TRUE(cancelled.pending());
  cancelled.cancel();
  EXPECT_FALSE(cancelled.pending());
  // Four remain, because the cancelled timer no longer counts.
  EXPECT_EQ(clock.pendingTimers(), 4u);
  // A zero delay still waits for advance(): z0 has not run before this call, and advance(0ms) runs
  // it.
  clock.advance(0ms);
  EXPECT_FALSE(zero.pending());
  clock.advance(20ms);
  // Timers run by due time, and those due at the same time (b20, c20) run in the order they were
  // armed.
  EXPECT_EQ(ran, (std::vector<std::string>{"z0", "a10", "b20", "c20"}));
  zero.cancel();  // after it ran: nothing
}

TEST(ManualClockTest, TimerArmedByATimerRunsWithinTheSameAdvance) {
  ManualClock clock;
  std::vector<int> at;
  const auto start = clock.now();
  clock.after(100ms, [&] {
    at.push_back(int((clock.now() - start) / 1ms));
    clock.after(100ms, [&] { at.push_back(int((clock.now() - start) / 1ms)); });
  });
  // The timer armed inside the first callback is due at 200 ms, still within this advance, so it
  // runs before advance() returns; time then ends at exactly 1 s.
  clock.advance(1s);
  EXPECT_EQ(at, (std::vector<int>{100, 200}));
  EXPECT_EQ(clock.now() - start, 1s);
}

// A cancelled call is freed at once, as the system clock frees its timer:
// what it holds (code of a library about to be unloaded) is gone before the
// clock moves again, and a clock that goes first leaves its handles harmless.
TEST(ManualClockTest, CancelFreesTheCallAtOnce) {
  auto held = std::make_shared<int>(1);
  const std::weak_ptr<int> watched = held;
  auto clock = std::make_unique<ManualClock>();
  TimerHandle first = clock->after(std::chrono::seconds(1), [held] {});
  TimerHandle second = clock->after(std::chrono::seconds(2), [] {});
  // From here on, only the first timer's callback holds the int.
  held.reset();
  EXPECT_FALSE(watched.expired());
  first.cancel();
  EXPECT_TRUE(watched.expired());
  EXPECT_EQ(clock->pendingTimers(), 1u);
  // Destroying the clock before cancelling second checks that a handle whose clock is gone can
  // still be cancelled.
  clock.reset();
  second.cancel();
}

TEST(SystemClockTest, AfterRunsOnALaterTurnAndCancelStopsIt) {
  Clock& clock = systemClock();
  bool ranZero = false, ranCancelled = false;
  clock.after(0ms, [&] { ranZero = true; });
  EXPECT_FALSE(ranZero) << "a timer never runs inside after()";
  TimerHandle handle = clock.after(1ms, [&] { ranCancelled = true; });
  handle.cancel();
  // qWaitFor pumps the Qt event loop for up to 5000 ms until the zero-delay timer has run. The
  // extra 20 ms then gives the cancelled 1 ms timer a chance in which it would have run.
  EXPECT_TRUE(QTest::qWaitFor([&] { return ranZero; }, 5000));
  QTest::qWait(20);
  EXPECT_FALSE(ranCancelled);
}

QCoro::Task<void> sleepOnce(Clock* clock, Clock::Duration d, Clock::TimePoint* woke) {
  co_await clock->sleep(d);
  *woke = clock->now();
}

TEST(SystemClockTest, SleepResumesNoEarlierThanItsDelay) {
  Clock& clock = systemClock();
  const auto start = clock.now();
  // The default-constructed TimePoint serves as the mark that the coroutine has not woken yet.
  Clock::TimePoint woke{};
  auto task = sleepOnce(&clock, 30ms, &woke);
  ASSERT_TRUE(QTest::qWaitFor([&] { return woke != Clock::TimePoint{}; }, 5000));
  EXPECT_GE(woke - start, 30ms);
}

}  // namespace
}  // namespace kvr
