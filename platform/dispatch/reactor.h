// One epoll thread that watches descriptors and runs what they are ready
// for: the socket connections of the process, and the app proxy's flows and
// relays.
//
// Each descriptor is registered under an id (nextId()), and an event is
// delivered by that id: an event still in flight for a registration that has
// ended (its descriptor closed, the number perhaps reused by a new
// registration) reaches no one. Handlers and posted tasks run on the
// reactor's thread, one at a time: after the events of one wait, the tasks
// posted so far.
//
// Reactor::shared() serves the whole process and never ends. start() makes
// one with a thread of its own, started from the calling thread: it works in
// that thread's network namespace and with its capabilities (which are per
// thread), where sockets that it opens in its tasks belong.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

namespace kvr::platform {

class Reactor : public std::enable_shared_from_this<Reactor> {
 public:
  // Called with the epoll events of the registration.
  using Handler = std::function<void(std::uint32_t events)>;

  // The process's reactor, started on first use; it lives for the whole process.
  static Reactor& shared();
  // A reactor with a thread of its own, named name (at most 15 characters
  // are shown); its thread holds it until stop().
  static std::shared_ptr<Reactor> start(const std::string& name);

  // Runs the tasks still posted (descriptors to close), then closes the
  // reactor's own descriptors.
  ~Reactor();
  Reactor(const Reactor&) = delete;
  Reactor& operator=(const Reactor&) = delete;

  // A new registration id (never 0).
  std::uint64_t nextId();
  // Registers fd under id for events (epoll flags: EPOLLIN, EPOLLOUT,
  // EPOLLRDHUP, EPOLLET; errors and hang-ups are always reported); false,
  // with errno set, on failure. Any thread.
  bool add(int fd, std::uint64_t id, std::uint32_t events, Handler handler);
  // Changes what the registration is watched for. A descriptor that is
  // already ready for what is now asked reports it at once. Any thread.
  void watch(int fd, std::uint64_t id, std::uint32_t events);
  // Ends the registration; call it before closing fd. From the reactor's
  // thread, its handler is never called again; from another thread, a call
  // already running may still finish. Any thread.
  void remove(int fd, std::uint64_t id);

  // Runs task on the reactor's thread, after the work posted before it.
  void post(std::function<void()> task);
  // True on the reactor's thread.
  bool isCurrent() const;
  // The thread ends after the work already posted, forgetting every
  // registration; tasks posted later run when the reactor is destroyed.
  // Not for the shared reactor.
  void stop();

 private:
  Reactor();
  void run();
  void wake();
  // Runs the tasks posted so far; false once the reactor is to end.
  bool runTasks();

  const int epoll_;
  const int wake_;
  std::mutex mutex_;  // guards the fields below
  std::unordered_map<std::uint64_t, std::shared_ptr<Handler>> handlers_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::atomic<std::uint64_t> ids_{0};
  std::atomic<std::thread::id> thread_{};
};

}  // namespace kvr::platform
