// The Linux app proxy's TCP side: an accepted application connection as a
// flow for the provider, and the relay of a declined one into the tunnel.
#pragma once

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/proxy/app_proxy.h"
#include "platform/proxy/linux_reactor.h"
#include "platform/proxy/linux_sockets.h"
#include "platform/proxy/linux_splice.h"

namespace kvr::platform::proxy::detail {

// An accepted application connection, as a flow. Its state lives on the loop.
class LinuxTCPFlow final : public AppProxyTCPFlow, public std::enable_shared_from_this<LinuxTCPFlow> {
 public:
  LinuxTCPFlow(std::shared_ptr<ProxyReactor> loop, int fd, SocketAddress remote)
      : loop_(std::move(loop)), fd_(fd), remote_(remote) {}

  ~LinuxTCPFlow() override {
    // Whoever lets go last: the loop forgets the descriptors, then they close.
    std::vector<int> fds;
    if (int fd = std::exchange(fd_, -1); fd >= 0) fds.push_back(fd);
    if (splice_) fds.push_back(splice_->fd(1));
    splice_.reset();
    loop_->closeWatchedLater(std::move(fds));
  }

  void setMetaData(FlowMetaData metaData) { metaData_ = std::move(metaData); }
  const FlowMetaData& metaData() const override { return metaData_; }
  FlowEndpoint remoteEndpoint() const override { return endpointOf(remote_); }
  const SocketAddress& remote() const { return remote_; }

  // Takes the descriptor back (a declined flow, which the provider never
  // opens). Any thread.
  int release() {
    released_ = true;
    if (opened_.load()) return -1;
    return std::exchange(fd_, -1);
  }

  // Answered at once, on the caller's thread: the accepted connection is
  // there already. The loop starts watching it with the first read, write
  // or splice.
  void open(std::optional<FlowEndpoint>, Completion completion) override {
    if (released_.load()) return completion(errnoError(ECONNABORTED));
    opened_ = true;
    completion(std::nullopt);
  }

  void readData(ReadCompletion completion) override {
    onLoop([completion = std::move(completion)](LinuxTCPFlow& self) mutable {
      if (self.writeClosed_ || !self.watching()) return completion(std::nullopt, errnoError(ENOTCONN));
      if (self.eof_) return completion(Bytes{}, std::nullopt);
      self.pendingRead_ = std::move(completion);
      if (self.hungUp_) {
        self.readNow();
        if (auto read = std::exchange(self.pendingRead_, nullptr)) read(Bytes{}, std::nullopt);
        return;
      }
      self.updateInterest();
    });
  }

  void writeData(Bytes data, Completion completion) override {
    onLoop([data = std::move(data), completion = std::move(completion)](LinuxTCPFlow& self) mutable {
      if (self.readClosed_ || !self.watching()) return completion(errnoError(ENOTCONN));
      self.writes_.push_back({std::move(data), 0, std::move(completion)});
      self.flush();
    });
  }

  bool canSplice() const override { return true; }

  void spliceWith(int socket, Completion ended) override {
    onLoop([socket, ended = std::move(ended)](LinuxTCPFlow& self) mutable {
      auto refuse = [&](int error) {
        ::close(socket);
        if (ended) ended(errnoError(error));
      };
      if (self.readClosed_ || self.writeClosed_ || !self.watching() || self.hungUp_ || self.eof_ ||
          self.pendingRead_ || !self.writes_.empty() || self.splice_)
        return refuse(EINVAL);
      auto pump = std::make_unique<SplicePump>(self.fd_, socket);
      if (!pump->open()) return refuse(errno);
      if (!self.loop_->watch(socket, 0, [weak = self.weak_from_this()](std::uint32_t events) {
            if (auto flow = weak.lock()) flow->spliceReady(1, events);
          }))
        return refuse(errno);
      self.splice_ = std::move(pump);
      self.spliceEnded_ = std::move(ended);
      self.splicePump();
    });
  }

  std::chrono::steady_clock::time_point lastSpliced() const override { return lastSpliced_.load(); }

  void closeReadWithError(OptionalError error) override {
    onLoop([error](LinuxTCPFlow& self) {
      self.stopSplice();
      if (self.readClosed_) return;
      self.readClosed_ = true;
      self.failWrites(ECANCELED);
      if (error) return self.abort();
      if (self.fd_ >= 0) ::shutdown(self.fd_, SHUT_WR);
      self.finishIfDone();
    });
  }

  void closeWriteWithError(OptionalError error) override {
    onLoop([error](LinuxTCPFlow& self) {
      self.stopSplice();
      if (self.writeClosed_) return;
      self.writeClosed_ = true;
      if (auto read = std::exchange(self.pendingRead_, nullptr)) read(std::nullopt, errnoError(ECANCELED));
      if (error) return self.abort();
      if (self.fd_ >= 0) ::shutdown(self.fd_, SHUT_RD);
      self.finishIfDone();
    });
  }

 private:
  struct Write {
    Bytes data;
    std::size_t offset;
    Completion completion;
  };

  void onLoop(std::function<void(LinuxTCPFlow&)> work) {
    loop_->post([self = shared_from_this(), work = std::move(work)] { work(*self); });
  }

  bool ended() const { return readClosed_ && writeClosed_; }

  // On the loop: whether the loop watches the connection (from the first
  // operation after the open on).
  bool watching() {
    if (fd_ < 0 || !opened_.load()) return false;
    if (!registered_) {
      registered_ = loop_->watch(fd_, 0, [weak = weak_from_this()](std::uint32_t events) {
        if (auto flow = weak.lock()) flow->ready(events);
      });
    }
    return registered_;
  }

  void updateInterest() {
    if (fd_ < 0 || !registered_ || hungUp_) return;
    std::uint32_t events = 0;
    if (pendingRead_) events |= EPOLLIN | EPOLLRDHUP;
    if (!writes_.empty()) events |= EPOLLOUT;
    loop_->change(fd_, events);
  }

  void ready(std::uint32_t events) {
    if (fd_ < 0) return;
    if (splice_) return spliceReady(0, events);
    const bool broken = events & (EPOLLHUP | EPOLLERR);
    if (broken && !pendingRead_ && writes_.empty()) {
      // Reported whatever the interest: stop watching, and let the next
      // read or write find the state of the socket at once.
      loop_->unwatch(fd_);
      hungUp_ = true;
      return;
    }
    if (pendingRead_ && (broken || (events & (EPOLLIN | EPOLLRDHUP)))) readNow();
    if (!writes_.empty() && (broken || (events & EPOLLOUT))) flush();
    updateInterest();
  }

  void readNow() {
    Bytes buffer(kReadSize);
    ssize_t got = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
    auto read = std::exchange(pendingRead_, nullptr);
    if (got < 0) return read(std::nullopt, errnoError(errno));
    if (got == 0) eof_ = true;
    buffer.resize(static_cast<std::size_t>(got));
    read(std::move(buffer), std::nullopt);
  }

  void flush() {
    while (!writes_.empty() && fd_ >= 0) {
      auto& write = writes_.front();
      while (write.offset < write.data.size()) {
        ssize_t sent = ::send(fd_, write.data.data() + write.offset, write.data.size() - write.offset, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && errno == EAGAIN) return updateInterest();
        if (sent < 0) return failWrites(errno);
        write.offset += static_cast<std::size_t>(sent);
      }
      auto done = std::move(write.completion);
      writes_.pop_front();
      if (done) done(std::nullopt);
    }
    updateInterest();
  }

  // --- spliced to a socket (on the loop) ---

  void spliceReady(int side, std::uint32_t events) {
    if (!splice_) return;
    if (events & EPOLLERR) return endSplice(errnoError(EIO));
    // Hung up: both directions of that socket are done (its end of stream
    // came, and its sending side was ended here); what still waits in a
    // pipe moves on the other socket's events. Watched on, the hang-up
    // would be reported at every turn of the loop.
    if (events & EPOLLHUP) loop_->unwatch(side == 0 ? fd_ : splice_->fd(1));
    splicePump();
  }

  void splicePump() {
    if (!spliceEnded_) return;  // ended: waits to be closed
    if (auto error = splice_->pump()) return endSplice(errnoError(*error));
    lastSpliced_.store(splice_->lastMoved());
    // The remote has finished and its last bytes reached the application.
    if (splice_->passedOn(1)) return endSplice(std::nullopt);
    if (auto events = splice_->newInterest(0)) loop_->change(fd_, *events);
    if (auto events = splice_->newInterest(1)) loop_->change(splice_->fd(1), *events);
  }

  // Nothing moves any more; the flow waits for its closing.
  void endSplice(OptionalError error) {
    auto ended = std::exchange(spliceEnded_, nullptr);
    if (!ended) return;
    loop_->unwatch(fd_);
    loop_->unwatch(splice_->fd(1));
    hungUp_ = true;
    ended(error);
  }

  void stopSplice() {
    if (!splice_) return;
    spliceEnded_ = nullptr;
    const int socket = splice_->fd(1);
    splice_.reset();
    loop_->closeWatched(socket);
  }

  void failWrites(int error) {
    auto writes = std::exchange(writes_, {});
    for (auto& write : writes)
      if (write.completion) write.completion(errnoError(error));
  }

  void abort() {
    int fd = std::exchange(fd_, -1);
    if (fd < 0) return;
    loop_->closeWatched(fd, ProxyReactor::Ending::reset);
    readClosed_ = writeClosed_ = true;
  }

  void finishIfDone() {
    if (!ended()) return;
    loop_->closeWatched(std::exchange(fd_, -1));
  }

  const std::shared_ptr<ProxyReactor> loop_;
  int fd_;
  const SocketAddress remote_;
  FlowMetaData metaData_;
  // On the loop:
  std::atomic<bool> opened_{false}, released_{false};
  bool registered_ = false, hungUp_ = false;
  bool readClosed_ = false, writeClosed_ = false, eof_ = false;
  ReadCompletion pendingRead_;
  std::deque<Write> writes_;
  std::unique_ptr<SplicePump> splice_;  // spliced to a socket: the pump
  Completion spliceEnded_;              // ... and who hears of its end
  std::atomic<std::chrono::steady_clock::time_point> lastSpliced_{};
};

// A declined TCP flow relayed into the tunnel: the application's connection
// and one to its destination with the tunnel-relay mark, bytes moved both
// ways by a splice pump, each end of stream passed on as a half-close, an
// error as a reset.
class TunnelSplice : public std::enable_shared_from_this<TunnelSplice> {
 public:
  // Starts the connection to destination with the tunnel-relay mark; its
  // descriptor (the connect under way), or -1. Any thread: the connect
  // leaves before the loop takes the flow over.
  static int dial(const SocketAddress& destination, std::uint32_t mark) {
    int fd = ::socket(destination.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_storage to;
    socklen_t length = toSockaddr(destination, to);
    if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0 ||
        (::connect(fd, reinterpret_cast<sockaddr*>(&to), length) != 0 && errno != EINPROGRESS)) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // On the loop: relays appFd (non-blocking) through remoteFd, from dial.
  static void start(std::shared_ptr<ProxyReactor> loop, int appFd, int remoteFd,
                    std::shared_ptr<std::map<TunnelSplice*, std::shared_ptr<TunnelSplice>>> registry) {
    auto splice = std::shared_ptr<TunnelSplice>(new TunnelSplice(std::move(loop), appFd, std::move(registry)));
    splice->registry_->emplace(splice.get(), splice);
    splice->watch(remoteFd);
  }

  // Ends both connections with a reset.
  void abort() { finish(true); }

 private:
  TunnelSplice(std::shared_ptr<ProxyReactor> loop, int appFd,
               std::shared_ptr<std::map<TunnelSplice*, std::shared_ptr<TunnelSplice>>> registry)
      : loop_(std::move(loop)), registry_(std::move(registry)) {
    fds_[0] = appFd;
  }

  void watch(int remoteFd) {
    fds_[1] = remoteFd;
    if (fds_[0] < 0 || fds_[1] < 0) return abort();
    pump_ = std::make_unique<SplicePump>(fds_[0], fds_[1]);
    if (!pump_->open()) return abort();
    for (int i = 0; i < 2; ++i) {
      std::weak_ptr<TunnelSplice> weak = weak_from_this();
      // The remote's side: until it is connected.
      if (!loop_->watch(fds_[i], i == 1 ? std::uint32_t{EPOLLOUT} : 0u, [weak, i](std::uint32_t events) {
            if (auto self = weak.lock()) self->ready(i, events);
          }))
        return abort();
    }
  }

  void ready(int i, std::uint32_t events) {
    if (i == 1 && !connected_) {
      int error = 0;
      socklen_t length = sizeof error;
      ::getsockopt(fds_[1], SOL_SOCKET, SO_ERROR, &error, &length);
      if (error != 0 || (events & (EPOLLERR | EPOLLHUP))) return abort();
      connected_ = true;
    }
    if (events & EPOLLERR) return abort();
    if (events & EPOLLHUP) loop_->unwatch(fds_[i]);  // done both ways; see LinuxTCPFlow::spliceReady
    pump();
  }

  // Moves what can move, then asks for the events that would let more move.
  void pump() {
    if (!connected_ || !pump_) return;
    if (pump_->pump()) return abort();
    if (pump_->passedOn(0) && pump_->passedOn(1)) return finish(false);
    for (int i = 0; i < 2; ++i)
      if (auto events = pump_->newInterest(i)) loop_->change(fds_[i], *events);
  }

  void finish(bool reset) {
    pump_.reset();
    for (int& fd : fds_)
      loop_->closeWatched(std::exchange(fd, -1), reset ? ProxyReactor::Ending::reset : ProxyReactor::Ending::close);
    auto self = shared_from_this();  // the registry may hold the last reference
    if (auto registry = registry_) registry->erase(this);
  }

  const std::shared_ptr<ProxyReactor> loop_;
  std::shared_ptr<std::map<TunnelSplice*, std::shared_ptr<TunnelSplice>>> registry_;
  int fds_[2] = {-1, -1};
  std::unique_ptr<SplicePump> pump_;
  bool connected_ = false;
};

}  // namespace kvr::platform::proxy::detail
