#include "platform/dispatch/reactor.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <utility>

namespace kvr::platform {
namespace {

// The registration id of the reactor's own wake-up descriptor.
constexpr std::uint64_t kWakeId = 0;
constexpr int kMaxEvents = 64;

// What one handler or task throws (an allocation that failed) costs that
// event or task, not the thread that every registration shares.
template <typename F>
void runGuarded(F& work) {
  try {
    work();
  } catch (...) {
  }
}

// A thread for run that takes no signal (they belong to the process's own threads).
template <typename F>
void startThread(const std::string& name, F run) {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  std::thread thread(std::move(run));
  pthread_setname_np(thread.native_handle(), name.substr(0, 15).c_str());
  thread.detach();
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace

Reactor::Reactor() : epoll_(::epoll_create1(EPOLL_CLOEXEC)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = kWakeId;
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event);
}

Reactor::~Reactor() {
  // Work posted after the stop (descriptors to close) still runs.
  while (runTasks()) {
  }
  if (epoll_ >= 0) ::close(epoll_);
  if (wake_ >= 0) ::close(wake_);
}

Reactor& Reactor::shared() {
  static Reactor* reactor = [] {
    auto* made = new Reactor();
    startThread("udp-tcp-reactor", [made] { made->run(); });
    return made;
  }();
  return *reactor;
}

std::shared_ptr<Reactor> Reactor::start(const std::string& name) {
  auto reactor = std::shared_ptr<Reactor>(new Reactor());
  startThread(name, [reactor] { reactor->run(); });
  return reactor;
}

std::uint64_t Reactor::nextId() { return ++ids_; }

bool Reactor::add(int fd, std::uint64_t id, std::uint32_t events, Handler handler) {
  {
    std::lock_guard lock(mutex_);
    handlers_[id] = std::make_shared<Handler>(std::move(handler));
  }
  epoll_event event{};
  event.events = events;
  event.data.u64 = id;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) == 0) return true;
  const int error = errno;
  std::shared_ptr<Handler> dropped;  // destroyed outside the lock
  {
    std::lock_guard lock(mutex_);
    if (auto it = handlers_.find(id); it != handlers_.end()) {
      dropped = std::move(it->second);
      handlers_.erase(it);
    }
  }
  errno = error;
  return false;
}

void Reactor::watch(int fd, std::uint64_t id, std::uint32_t events) {
  epoll_event event{};
  event.events = events;
  event.data.u64 = id;
  ::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &event);
}

void Reactor::remove(int fd, std::uint64_t id) {
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
  std::shared_ptr<Handler> dropped;  // its captures may call back in: destroyed outside the lock
  std::lock_guard lock(mutex_);
  if (auto it = handlers_.find(id); it != handlers_.end()) {
    dropped = std::move(it->second);
    handlers_.erase(it);
  }
}

void Reactor::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  wake();
}

bool Reactor::isCurrent() const { return std::this_thread::get_id() == thread_.load(); }

void Reactor::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake();
}

void Reactor::wake() {
  std::uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
}

bool Reactor::runTasks() {
  std::deque<std::function<void()>> tasks;
  {
    std::lock_guard lock(mutex_);
    tasks.swap(tasks_);
  }
  for (auto& task : tasks) runGuarded(task);
  return !tasks.empty();
}

void Reactor::run() {
  thread_ = std::this_thread::get_id();
  epoll_event events[kMaxEvents];
  for (;;) {
    const int count = ::epoll_wait(epoll_, events, kMaxEvents, -1);
    if (count < 0 && errno != EINTR) break;
    for (int i = 0; i < count; ++i) {
      const std::uint64_t id = events[i].data.u64;
      if (id == kWakeId) {
        std::uint64_t value;
        (void)!::read(wake_, &value, sizeof value);
        continue;
      }
      // Looked up for each event: a handler earlier in this batch may have
      // ended this registration.
      std::shared_ptr<Handler> handler;
      {
        std::lock_guard lock(mutex_);
        if (auto it = handlers_.find(id); it != handlers_.end()) handler = it->second;
      }
      if (!handler) continue;
      const std::uint32_t ready = events[i].events;
      auto call = [&] { (*handler)(ready); };
      runGuarded(call);
    }
    runTasks();
    std::unordered_map<std::uint64_t, std::shared_ptr<Handler>> forgotten;  // destroyed outside the lock
    std::lock_guard lock(mutex_);
    if (stopping_ && tasks_.empty()) {
      forgotten.swap(handlers_);
      thread_ = std::thread::id();
      break;
    }
  }
}

}  // namespace kvr::platform
