// The Linux app proxy's descriptors on a Reactor (platform/dispatch).
//
// The proxy's flows and relays keep their state on the reactor's thread
// ("the loop") and name their descriptors by number there. Each watch is a
// registration of its own on the reactor, so an event still in flight for a
// descriptor that was closed never reaches the one that reuses its number.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "platform/dispatch/reactor.h"

namespace kvr::platform::proxy::detail {

class ProxyReactor : public std::enable_shared_from_this<ProxyReactor> {
 public:
  using Handler = Reactor::Handler;

  // On reactor; none: on a reactor of its own, started here (in this
  // thread's network namespace, with its capabilities) and stopped once the
  // last user lets go.
  static std::shared_ptr<ProxyReactor> create(std::shared_ptr<Reactor> reactor = nullptr);
  // Ends the registrations still left.
  ~ProxyReactor();
  ProxyReactor(const ProxyReactor&) = delete;
  ProxyReactor& operator=(const ProxyReactor&) = delete;

  // Runs task on the loop, after the work posted before it. Any thread.
  void post(std::function<void()> task) { reactor_->post(std::move(task)); }
  // True on the loop.
  bool isCurrent() const { return reactor_->isCurrent(); }

  // On the loop only: watches fd (level-triggered epoll flags) with handler,
  // changes what it is watched for, stops watching it.
  bool watch(int fd, std::uint32_t events, Handler handler);
  void change(int fd, std::uint32_t events);
  void unwatch(int fd);

  enum class Ending { close, reset };
  // On the loop: stops watching fd, then closes it (reset: a TCP connection
  // ends with a reset). Nothing for a negative fd.
  void closeWatched(int fd, Ending ending = Ending::close);
  // From any thread: the same for each of fds, on the loop after the work
  // already posted.
  void closeWatchedLater(std::vector<int> fds);

 private:
  ProxyReactor(std::shared_ptr<Reactor> reactor, bool owned) : reactor_(std::move(reactor)), owned_(owned) {}

  const std::shared_ptr<Reactor> reactor_;
  const bool owned_;
  std::unordered_map<int, std::uint64_t> ids_;  // on the loop: each watched descriptor's registration
};

}  // namespace kvr::platform::proxy::detail
