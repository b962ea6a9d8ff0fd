// Serial work queues: the one place where a provider keeps its state.
//
// A SerialQueue runs its tasks one at a time, in the order they were posted,
// never inside the call that posted them. Delayed tasks run on a monotonic
// clock and can be cancelled. ThreadQueue is the real one (one thread);
// ManualQueue is the test double, driven by the test with a virtual clock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace kvr::platform {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;
using Task = std::function<void()>;

using TimerKey = std::pair<Clock::time_point, std::uint64_t>;  // due time, then order of posting

// A delayed task that can be called off until it starts running.
class WorkItem {
 public:
  // Keeps the pending timers of a queue; drops one when it is cancelled.
  class Owner {
   public:
    virtual ~Owner() = default;
    // Removes and destroys the timer, if it is still pending.
    virtual void remove(const TimerKey& key) = 0;
  };

  WorkItem() = default;
  WorkItem(std::weak_ptr<Owner> owner, TimerKey key) : owner_(std::move(owner)), key_(key) {}

  // Prevents the task from running if it has not started yet, and frees it
  // (with what it captured) at once.
  void cancel() {
    if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
    if (auto owner = owner_.lock()) owner->remove(key_);
  }
  // True once cancel() was called.
  bool isCancelled() const { return cancelled_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> cancelled_{false};
  const std::weak_ptr<Owner> owner_{};
  const TimerKey key_{};
};

// Pending timers by due time, each with its item and task.
using TimerMap = std::map<TimerKey, std::pair<std::shared_ptr<WorkItem>, Task>>;

class SerialQueue {
 public:
  virtual ~SerialQueue() = default;
  // Runs task later on the queue, after everything posted before it.
  virtual void async(Task task) = 0;
  // Runs task on the queue once delay has passed, unless the item is cancelled.
  virtual std::shared_ptr<WorkItem> asyncAfter(Duration delay, Task task) = 0;
  // True when called from a task of this queue.
  virtual bool isCurrent() const = 0;
  // The queue's clock (monotonic; virtual for ManualQueue).
  virtual Clock::time_point now() const = 0;
  // The label given at creation.
  virtual const std::string& label() const = 0;
};

// How a ThreadQueue's thread lives.
struct ThreadQueueOptions {
  // A thread that has run no task for this long ends: the next task starts
  // another, and so does a pending timer at once (a thread started for
  // timers alone waits for them without ending). Zero keeps one thread for
  // the queue's whole life. glibc
  // caches freed blocks per thread (up to seven of each small size) and gives
  // them back only when the thread ends: a long-lived thread that frees
  // blocks of many sizes made on other threads keeps them, and the pages
  // under them, for good.
  Duration idleExit = Duration::zero();
  // Runs once a thread that ended for idleness is gone (its cache given
  // back), on a short-lived thread of its own.
  std::function<void()> afterIdleExit;
};

// One thread, a task deque and timers on the steady clock. Destroying the
// queue drops what has not run yet; it is safe from one of its own tasks.
// A task that throws ends there; the queue runs the next one.
class ThreadQueue final : public SerialQueue {
 public:
  explicit ThreadQueue(std::string label, ThreadQueueOptions options = {});
  ~ThreadQueue() override;
  ThreadQueue(const ThreadQueue&) = delete;
  ThreadQueue& operator=(const ThreadQueue&) = delete;

  void async(Task task) override;
  std::shared_ptr<WorkItem> asyncAfter(Duration delay, Task task) override;
  bool isCurrent() const override;
  Clock::time_point now() const override { return Clock::now(); }
  const std::string& label() const override { return label_; }

 private:
  struct State;
  static void run(const std::shared_ptr<State>& shared);
  static void startLocked(const std::shared_ptr<State>& shared);
  static void endIdleWorkerLocked(const std::shared_ptr<State>& shared, std::unique_lock<std::mutex>& lock);
  std::string label_;
  std::shared_ptr<State> state_;
};

// Test double: nothing runs until the test drains the queue or advances the
// virtual clock. Single-threaded use only (the test's thread), except async(),
// which other threads may call.
class ManualQueue final : public SerialQueue {
 public:
  explicit ManualQueue(std::string label = "manual");
  ~ManualQueue() override;

  void async(Task task) override;
  std::shared_ptr<WorkItem> asyncAfter(Duration delay, Task task) override;
  bool isCurrent() const override { return running_ == std::this_thread::get_id(); }
  Clock::time_point now() const override { return now_; }
  const std::string& label() const override { return label_; }

  // Runs queued tasks (not timers that are not due) until none is left;
  // returns how many ran.
  std::size_t drain();
  // Moves the virtual clock forward by d, running every task and every timer
  // that falls due on the way, in time order.
  void advance(Duration d);
  // Number of queued tasks plus pending (not cancelled) timers.
  std::size_t pending() const;
  // Time until the next pending timer, or nothing.
  std::optional<Duration> nextTimer() const;

 private:
  struct Timers;
  bool runOne();
  std::string label_;
  Clock::time_point now_{};
  mutable std::mutex mutex_;
  std::deque<Task> tasks_;
  std::shared_ptr<Timers> timers_;
  std::uint64_t seq_ = 0;
  std::thread::id running_{};
};

// Runs blocking work off the caller's thread (the system's global queues):
// each task on a thread of its own, detached.
class GlobalQueue {
 public:
  virtual ~GlobalQueue() = default;
  // Runs task soon on some other thread.
  virtual void async(Task task) = 0;
};

class ThreadGlobalQueue final : public GlobalQueue {
 public:
  void async(Task task) override;
};

}  // namespace kvr::platform
