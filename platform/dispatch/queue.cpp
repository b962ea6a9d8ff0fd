#include "queue.h"

#include <csignal>
#include <pthread.h>
#include <utility>

namespace kvr::platform {

struct ThreadQueue::State {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Task> tasks;
  std::multimap<std::pair<Clock::time_point, std::uint64_t>, std::pair<std::shared_ptr<WorkItem>, Task>> timers;
  std::uint64_t seq = 0;
  bool stopping = false;
  std::thread::id thread;
};

void ThreadQueue::run(const std::shared_ptr<State>& shared) {
  auto& s = *shared;
  std::unique_lock lock(s.mutex);
  for (;;) {
    if (s.stopping) return;
    auto now = Clock::now();
    Task next;
    if (!s.tasks.empty()) {
      next = std::move(s.tasks.front());
      s.tasks.pop_front();
    } else if (!s.timers.empty() && s.timers.begin()->first.first <= now) {
      auto node = s.timers.extract(s.timers.begin());
      if (node.mapped().first->isCancelled()) continue;
      next = std::move(node.mapped().second);
    } else if (!s.timers.empty()) {
      s.wake.wait_until(lock, s.timers.begin()->first.first);
      continue;
    } else {
      s.wake.wait(lock);
      continue;
    }
    lock.unlock();
    next();
    next = nullptr;  // destroy captures before taking the lock again
    lock.lock();
  }
}

ThreadQueue::ThreadQueue(std::string label) : label_(std::move(label)), state_(std::make_shared<State>()) {
  // Asynchronous signals are for the process's main thread, not for workers.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  auto shared = state_;
  thread_ = std::thread([shared] { run(shared); });
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  std::lock_guard lock(state_->mutex);
  state_->thread = thread_.get_id();
}

ThreadQueue::~ThreadQueue() {
  std::deque<Task> tasks;
  decltype(state_->timers) timers;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    tasks.swap(state_->tasks);
    timers.swap(state_->timers);
  }
  state_->wake.notify_all();
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();  // destroyed by one of its own tasks: the loop ends after it
  } else {
    thread_.join();
  }
  // tasks and timers are destroyed here, outside the lock.
}

void ThreadQueue::async(Task task) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) return;
    state_->tasks.push_back(std::move(task));
  }
  state_->wake.notify_one();
}

std::shared_ptr<WorkItem> ThreadQueue::asyncAfter(Duration delay, Task task) {
  auto item = std::make_shared<WorkItem>();
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) return item;
    state_->timers.emplace(std::make_pair(Clock::now() + delay, state_->seq++), std::make_pair(item, std::move(task)));
  }
  state_->wake.notify_one();
  return item;
}

bool ThreadQueue::isCurrent() const {
  std::lock_guard lock(state_->mutex);
  return state_->thread == std::this_thread::get_id();
}

ManualQueue::ManualQueue(std::string label) : label_(std::move(label)) {}

void ManualQueue::async(Task task) {
  std::lock_guard lock(mutex_);
  tasks_.push_back(std::move(task));
}

std::shared_ptr<WorkItem> ManualQueue::asyncAfter(Duration delay, Task task) {
  auto item = std::make_shared<WorkItem>();
  std::lock_guard lock(mutex_);
  timers_.emplace(std::make_pair(now_ + delay, seq_++), std::make_pair(item, std::move(task)));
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
    {
      std::lock_guard lock(mutex_);
      if (timers_.empty() || timers_.begin()->first.first > end) break;
      auto node = timers_.extract(timers_.begin());
      now_ = node.key().first;
      if (node.mapped().first->isCancelled()) continue;
      next = std::move(node.mapped().second);
    }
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
  for (const auto& [key, entry] : timers_)
    if (!entry.first->isCancelled()) ++n;
  return n;
}

std::optional<Duration> ManualQueue::nextTimer() const {
  std::lock_guard lock(mutex_);
  for (const auto& [key, entry] : timers_)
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
