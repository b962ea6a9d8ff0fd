/*
 * Adapts a Reactor, either shared or started here and then owned, to watching keyed by descriptor.
 * Each watched fd maps to the registration id it was added with, and change, unwatch and the
 * destructor use that id with the reactor. The destructor removes every registration still
 * recorded, then stops the reactor only if it was started here.
 */
#include "platform/proxy/linux_reactor.h"

#include <unistd.h>

#include <utility>

#include "platform/proxy/linux_sockets.h"

namespace kvr::platform::proxy::detail {

std::shared_ptr<ProxyReactor> ProxyReactor::create(std::shared_ptr<Reactor> reactor) {
  // A null reactor means one is started here and stopped by the destructor.
  const bool owned = !reactor;
  if (owned) reactor = Reactor::start("kvr-app-proxy");
  return std::shared_ptr<ProxyReactor>(new ProxyReactor(std::move(reactor), owned));
}

ProxyReactor::~ProxyReactor() {
  for (auto& [fd, id] : ids_) reactor_->remove(fd, id);
  if (owned_) reactor_->stop();
}

bool ProxyReactor::watch(int fd, std::uint32_t events, Handler handler) {
  const std::uint64_t id = reactor_->nextId();
  // The id is recorded only after add succeeds, so a failed watch leaves no entry to remove later.
  if (!reactor_->add(fd, id, events, std::move(handler))) return false;
  ids_[fd] = id;
  return true;
}

void ProxyReactor::change(int fd, std::uint32_t events) {
  // A descriptor never watched, or already unwatched, is ignored.
  if (auto it = ids_.find(fd); it != ids_.end()) reactor_->watch(fd, it->second, events);
}

void ProxyReactor::unwatch(int fd) {
  auto it = ids_.find(fd);
  if (it == ids_.end()) return;
  const std::uint64_t id = it->second;
  // The entry is erased before the removal, so this object removes each fd's id from the reactor
  // at most once.
  ids_.erase(it);
  reactor_->remove(fd, id);
}

void ProxyReactor::closeWatched(int fd, Ending ending) {
  if (fd < 0) return;
  unwatch(fd);
  if (ending == Ending::reset) {
    abortFd(fd);
  } else {
    ::close(fd);
  }
}

void ProxyReactor::closeWatchedLater(std::vector<int> fds) {
  if (fds.empty()) return;
  // The captured self keeps this object alive until the posted closes run.
  post([self = shared_from_this(), fds = std::move(fds)] {
    for (int fd : fds) self->closeWatched(fd);
  });
}

}  // namespace kvr::platform::proxy::detail
