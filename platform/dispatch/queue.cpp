#include "queue.h"

#include <algorithm>
#include <csignal>
#include <pthread.h>
#include <utility>

namespace kvr::platform {

namespace {

// Runs one task; what it throws ends that task only, never the queue's
// thread (and with it the process).
void runGuarded(Task& task) {
  try {
    task();
  } catch (...) {
  }
}

// Takes the timer of key out of timers under mutex; the caller destroys it
// after unlocking (its task's captures may post to the queue).
TimerMap::node_type extractTimer(std::mutex& mutex, TimerMap& timers, const TimerKey& key) {
  std::lock_guard lock(mutex);
  return timers.extract(key);
}

}  // namespace

struct ThreadQueue::State final : WorkItem::Owner {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Task> tasks;
  TimerMap timers;
  std::uint64_t seq = 0;
  bool stopping = false;
  std::thread worker;      // not joinable while an idle queue has no thread
  std::thread::id thread;  // the worker's id, kept for isCurrent()
  std::string name;        // the worker's thread name
  ThreadQueueOptions options;

  void remove(const TimerKey& key) override {
    auto node = extractTimer(mutex, timers, key);
    // A cancelled first timer leaves the thread waiting for its due time:
    // harmless, it then finds the next one.
  }
};

// Ends the calling worker, which holds the lock, for idleness. Joining it is
// left to a helper, which then runs the queue's hook and, when timers (or
// tasks that found no thread starting) wait, starts the next worker.
void ThreadQueue::endIdleWorkerLocked(const std::shared_ptr<State>& shared, std::unique_lock<std::mutex>& lock) {
  auto& s = *shared;
  std::thread self = std::move(s.worker);
  s.thread = {};
  lock.unlock();
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  try {
    std::thread([shared, self = std::move(self)]() mutable {
      self.join();
      Task after = shared->options.afterIdleExit;
      if (after) runGuarded(after);
      std::lock_guard lock(shared->mutex);
      if (!shared->stopping && !shared->worker.joinable() && (!shared->tasks.empty() || !shared->timers.empty())) {
        try {
          startLocked(shared);
        } catch (...) {
          // The next task posted tries again.
        }
      }
    }).detach();
  } catch (...) {
    // No helper: nobody waits for this thread, and a new one starts with
    // the next task.
    if (self.joinable()) self.detach();
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void ThreadQueue::run(const std::shared_ptr<State>& shared) {
  auto& s = *shared;
  std::unique_lock lock(s.mutex);
  const Duration idleExit = s.options.idleExit;
  // Since when this worker has had nothing to do, and whether it ran a task:
  // a fresh worker waiting for a timer only waits.
  Clock::time_point idleSince = Clock::now();
  bool ranTask = false;
  for (;;) {
    if (s.stopping) return;
    auto now = Clock::now();
    Task next;
    if (!s.tasks.empty()) {
      next = std::move(s.tasks.front());
      s.tasks.pop_front();
    } else if (!s.timers.empty() && s.timers.begin()->first.first <= now) {
      auto node = s.timers.extract(s.timers.begin());
      // A cancel racing with this extraction finds nothing to remove; the
      // task is then dropped here, outside the lock.
      if (!node.mapped().first->isCancelled()) next = std::move(node.mapped().second);
      lock.unlock();
      node = {};
      if (next) runGuarded(next);
      next = nullptr;
      lock.lock();
      if (idleExit > Duration::zero()) idleSince = Clock::now();
      ranTask = true;
      continue;
    } else if (idleExit > Duration::zero() && (s.timers.empty() || ranTask)) {
      // Idle: after idleExit this worker ends and gives its cached blocks
      // back; a fresh one takes the timers that wait.
      const Clock::time_point end = idleSince + idleExit;
      if (now >= end) {
        endIdleWorkerLocked(shared, lock);
        return;
      }
      // A copy: a cancel may remove the first timer while this waits.
      const Clock::time_point due = s.timers.empty() ? end : std::min(end, s.timers.begin()->first.first);
      s.wake.wait_until(lock, due);
      continue;
    } else if (!s.timers.empty()) {
      // A copy: a cancel may remove the first timer while this waits.
      const Clock::time_point due = s.timers.begin()->first.first;
      s.wake.wait_until(lock, due);
      continue;
    } else {
      s.wake.wait(lock);
      continue;
    }
    lock.unlock();
    runGuarded(next);
    next = nullptr;  // destroy captures before taking the lock again
    lock.lock();
    if (idleExit > Duration::zero()) idleSince = Clock::now();
    ranTask = true;
  }
}

void ThreadQueue::startLocked(const std::shared_ptr<State>& shared) {
  // Asynchronous signals are for the process's main thread, not for workers.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  try {
    shared->worker = std::thread([shared] { run(shared); });
  } catch (...) {
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    throw;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  pthread_setname_np(shared->worker.native_handle(), shared->name.c_str());
  shared->thread = shared->worker.get_id();
}

ThreadQueue::ThreadQueue(std::string label, ThreadQueueOptions options)
    : label_(std::move(label)), state_(std::make_shared<State>()) {
  // The thread's name (at most 15 bytes) is the label's last part, for
  // profilers and debuggers.
  auto dot = label_.rfind('.');
  state_->name = label_.substr(dot == std::string::npos ? 0 : dot + 1, 15);
  state_->options = std::move(options);
  std::lock_guard lock(state_->mutex);
  startLocked(state_);
}

ThreadQueue::~ThreadQueue() {
  std::deque<Task> tasks;
  decltype(state_->timers) timers;
  std::thread worker;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    tasks.swap(state_->tasks);
    timers.swap(state_->timers);
    worker = std::move(state_->worker);
  }
  state_->wake.notify_all();
  if (worker.joinable()) {
    if (worker.get_id() == std::this_thread::get_id()) {
      worker.detach();  // destroyed by one of its own tasks: the loop ends after it
    } else {
      worker.join();
    }
  }
  // tasks and timers are destroyed here, outside the lock.
}

void ThreadQueue::async(Task task) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) return;
    state_->tasks.push_back(std::move(task));
    if (!state_->worker.joinable()) startLocked(state_);
  }
  state_->wake.notify_one();
}

std::shared_ptr<WorkItem> ThreadQueue::asyncAfter(Duration delay, Task task) {
  std::shared_ptr<WorkItem> item;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) return std::make_shared<WorkItem>();
    const TimerKey key{Clock::now() + delay, state_->seq++};
    item = std::make_shared<WorkItem>(std::weak_ptr<State>(state_), key);
    state_->timers.emplace(key, std::make_pair(item, std::move(task)));
    if (!state_->worker.joinable()) startLocked(state_);
  }
  state_->wake.notify_one();
  return item;
}

bool ThreadQueue::isCurrent() const {
  std::lock_guard lock(state_->mutex);
  return state_->thread == std::this_thread::get_id();
}

struct ManualQueue::Timers final : WorkItem::Owner {
  std::mutex& mutex;
  TimerMap map;

  explicit Timers(std::mutex& m) : mutex(m) {}
  void remove(const TimerKey& key) override { auto node = extractTimer(mutex, map, key); }
};

ManualQueue::ManualQueue(std::string label)
    : label_(std::move(label)), timers_(std::make_shared<Timers>(mutex_)) {}

ManualQueue::~ManualQueue() {
  // Items that outlive the queue must not reach its mutex.
  TimerMap timers;
  {
    std::lock_guard lock(mutex_);
    timers.swap(timers_->map);
  }
  timers_.reset();
}

void ManualQueue::async(Task task) {
  std::lock_guard lock(mutex_);
  tasks_.push_back(std::move(task));
}

std::shared_ptr<WorkItem> ManualQueue::asyncAfter(Duration delay, Task task) {
  std::lock_guard lock(mutex_);
  const TimerKey key{now_ + delay, seq_++};
  auto item = std::make_shared<WorkItem>(std::weak_ptr<Timers>(timers_), key);
  timers_->map.emplace(key, std::make_pair(item, std::move(task)));
  return item;
}

bool ManualQueue::runOne() {
  Task next;
  {
    std::lock_guard lock(mutex_);
    if (tasks_.empty()) return false;
    next = std::move(tasks_.front());
    tasks_.pop_front();
  }
  auto outer = running_;
  running_ = std::this_thread::get_id();
  next();
  running_ = outer;
  return true;
}

std::size_t ManualQueue::drain() {
  std::size_t n = 0;
  while (runOne()) ++n;
  return n;
}

void ManualQueue::advance(Duration d) {
  const auto end = now_ + d;
  for (;;) {
    drain();
    Task next;
    TimerMap::node_type node;
    {
      std::lock_guard lock(mutex_);
      auto& timers = timers_->map;
      if (timers.empty() || timers.begin()->first.first > end) break;
      node = timers.extract(timers.begin());
      now_ = node.key().first;
      if (!node.mapped().first->isCancelled()) next = std::move(node.mapped().second);
    }
    node = {};
    if (!next) continue;
    auto outer = running_;
    running_ = std::this_thread::get_id();
    next();
    running_ = outer;
  }
  now_ = end;
  drain();
}

std::size_t ManualQueue::pending() const {
  std::lock_guard lock(mutex_);
  std::size_t n = tasks_.size();
  for (const auto& [key, entry] : timers_->map)
    if (!entry.first->isCancelled()) ++n;
  return n;
}

std::optional<Duration> ManualQueue::nextTimer() const {
  std::lock_guard lock(mutex_);
  for (const auto& [key, entry] : timers_->map)
    if (!entry.first->isCancelled()) return key.first - now_;
  return std::nullopt;
}

void ThreadGlobalQueue::async(Task task) {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  std::thread(std::move(task)).detach();
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace kvr::platform
