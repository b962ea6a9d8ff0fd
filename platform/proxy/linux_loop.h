// The Linux app proxy's event loop: one epoll thread for every socket of
// one proxy system, and the work posted to it. Flows and relays keep their
// state on the loop.
#pragma once

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/proxy/linux_sockets.h"

namespace kvr::platform::proxy::detail {

class Loop : public std::enable_shared_from_this<Loop> {
 public:
  using Handler = std::function<void(std::uint32_t events)>;

  // A running loop; its thread holds it until stop().
  static std::shared_ptr<Loop> start() {
    auto loop = std::shared_ptr<Loop>(new Loop());
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    std::thread([loop] { loop->run(); }).detach();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return loop;
  }

  ~Loop() {
    // Work posted after the stop (descriptors to close) still runs.
    for (;;) {
      std::deque<std::function<void()>> tasks;
      {
        std::lock_guard lock(mutex_);
        tasks.swap(tasks_);
      }
      if (tasks.empty()) break;
      for (auto& task : tasks) {
        try {
          task();
        } catch (...) {
        }
      }
    }
    closeFd(epoll_);
    closeFd(wake_);
  }

  // The thread ends after the work already posted.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake();
  }

  void post(std::function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    wake();
  }

  bool isCurrent() const { return std::this_thread::get_id() == threadId_.load(); }

  // On the loop only.
  bool watch(int fd, std::uint32_t events, Handler handler) {
    epoll_event event{};
    event.events = events;
    event.data.fd = fd;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) return false;
    handlers_[fd] = std::make_shared<Handler>(std::move(handler));
    return true;
  }
  void change(int fd, std::uint32_t events) {
    epoll_event event{};
    event.events = events;
    event.data.fd = fd;
    ::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &event);
  }
  void unwatch(int fd) {
    if (handlers_.erase(fd) > 0) ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
  }

  enum class Ending { close, reset };
  // On the loop: forgets fd, then closes it (reset: a TCP connection ends
  // with a reset). Nothing for a negative fd.
  void closeWatched(int fd, Ending ending = Ending::close) {
    if (fd < 0) return;
    unwatch(fd);
    if (ending == Ending::reset) {
      abortFd(fd);
    } else {
      ::close(fd);
    }
  }
  // From any thread: the same for each of fds, on the loop after the work
  // already posted.
  void closeWatchedLater(std::vector<int> fds) {
    if (fds.empty()) return;
    post([self = shared_from_this(), fds = std::move(fds)] {
      for (int fd : fds) self->closeWatched(fd);
    });
  }

 private:
  Loop() : epoll_(::epoll_create1(EPOLL_CLOEXEC)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = wake_;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event);
  }

  void wake() {
    std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

  void run() {
    threadId_ = std::this_thread::get_id();
    epoll_event events[64];
    for (;;) {
      int count = ::epoll_wait(epoll_, events, 64, -1);
      if (count < 0 && errno != EINTR) return;
      for (int i = 0; i < count; ++i) {
        const int fd = events[i].data.fd;
        if (fd == wake_) {
          std::uint64_t value;
          (void)!::read(wake_, &value, sizeof value);
          continue;
        }
        auto it = handlers_.find(fd);
        if (it == handlers_.end()) continue;
        auto handler = it->second;  // the handler may unwatch itself
        try {
          (*handler)(events[i].events);
        } catch (...) {
        }
      }
      std::deque<std::function<void()>> tasks;
      {
        std::lock_guard lock(mutex_);
        tasks.swap(tasks_);
      }
      for (auto& task : tasks) {
        try {
          task();
        } catch (...) {
        }
      }
      std::lock_guard lock(mutex_);
      if (stopping_ && tasks_.empty()) {
        handlers_.clear();
        threadId_ = std::thread::id();
        return;
      }
    }
  }

  int epoll_;
  int wake_;
  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::atomic<std::thread::id> threadId_{};
  std::unordered_map<int, std::shared_ptr<Handler>> handlers_;
};

}  // namespace kvr::platform::proxy::detail
