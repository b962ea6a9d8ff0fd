// The Linux app proxy's TCP side: an accepted application connection as a
// flow for the provider, and the relay of a declined one into the tunnel.
#pragma once

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "platform/proxy/app_proxy.h"
#include "platform/proxy/linux_reactor.h"
#include "platform/proxy/linux_sockets.h"

namespace kvr::platform::proxy::detail {

// An accepted application connection, as a flow. Its state lives on the loop.
class LinuxTCPFlow final : public AppProxyTCPFlow, public std::enable_shared_from_this<LinuxTCPFlow> {
 public:
  LinuxTCPFlow(std::shared_ptr<ProxyReactor> loop, int fd, SocketAddress remote)
      : loop_(std::move(loop)), fd_(fd), remote_(remote) {}

  ~LinuxTCPFlow() override {
    // Whoever lets go last: the loop forgets the descriptor, then it closes.
    if (int fd = std::exchange(fd_, -1); fd >= 0) loop_->closeWatchedLater({fd});
  }

  void setMetaData(FlowMetaData metaData) { metaData_ = std::move(metaData); }
  const FlowMetaData& metaData() const override { return metaData_; }
  FlowEndpoint remoteEndpoint() const override { return endpointOf(remote_); }
  const SocketAddress& remote() const { return remote_; }

  // Takes the descriptor back (a declined flow, never opened).
  int release() { return std::exchange(fd_, -1); }

  void open(std::optional<FlowEndpoint>, Completion completion) override {
    onLoop([completion = std::move(completion)](LinuxTCPFlow& self) {
      if (self.fd_ < 0 || self.ended()) return completion(errnoError(ECONNABORTED));
      if (!self.registered_) {
        self.registered_ = self.loop_->watch(self.fd_, 0, [weak = self.weak_from_this()](std::uint32_t events) {
          if (auto flow = weak.lock()) flow->ready(events);
        });
        if (!self.registered_) return completion(errnoError(EBADF));
      }
      completion(std::nullopt);
    });
  }

  void readData(ReadCompletion completion) override {
    onLoop([completion = std::move(completion)](LinuxTCPFlow& self) mutable {
      if (self.writeClosed_ || self.fd_ < 0 || !self.registered_) return completion(std::nullopt, errnoError(ENOTCONN));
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
      if (self.readClosed_ || self.fd_ < 0 || !self.registered_) return completion(errnoError(ENOTCONN));
      self.writes_.push_back({std::move(data), 0, std::move(completion)});
      self.flush();
    });
  }

  void closeReadWithError(OptionalError error) override {
    onLoop([error](LinuxTCPFlow& self) {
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

  void updateInterest() {
    if (fd_ < 0 || !registered_ || hungUp_) return;
    std::uint32_t events = 0;
    if (pendingRead_) events |= EPOLLIN | EPOLLRDHUP;
    if (!writes_.empty()) events |= EPOLLOUT;
    loop_->change(fd_, events);
  }

  void ready(std::uint32_t events) {
    if (fd_ < 0) return;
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
  bool registered_ = false, hungUp_ = false;
  bool readClosed_ = false, writeClosed_ = false, eof_ = false;
  ReadCompletion pendingRead_;
  std::deque<Write> writes_;
};

// A declined TCP flow relayed into the tunnel: the application's connection
// and one to its destination with the tunnel-relay mark, bytes moved both
// ways through a pipe each (splice, no copy through user space), each end
// of stream passed on as a half-close, an error as a reset.
class TunnelSplice : public std::enable_shared_from_this<TunnelSplice> {
 public:
  static void start(std::shared_ptr<ProxyReactor> loop, int appFd, const SocketAddress& destination, std::uint32_t mark,
                    std::shared_ptr<std::map<TunnelSplice*, std::shared_ptr<TunnelSplice>>> registry) {
    auto splice = std::shared_ptr<TunnelSplice>(new TunnelSplice(std::move(loop), appFd, std::move(registry)));
    splice->registry_->emplace(splice.get(), splice);
    splice->connect(destination, mark);
  }

  // Ends both connections with a reset.
  void abort() { finish(true); }

 private:
  struct Side {
    int fd = -1;
    int pipe[2] = {-1, -1};  // read from this side, to be written to the other
    std::size_t pending = 0;  // bytes in the pipe
    bool eof = false, shutDown = false;
  };

  TunnelSplice(std::shared_ptr<ProxyReactor> loop, int appFd,
               std::shared_ptr<std::map<TunnelSplice*, std::shared_ptr<TunnelSplice>>> registry)
      : loop_(std::move(loop)), registry_(std::move(registry)) {
    sides_[0].fd = appFd;
  }

  void connect(const SocketAddress& destination, std::uint32_t mark) {
    int fd = ::socket(destination.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return abort();
    sides_[1].fd = fd;
    ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
    ::fcntl(sides_[0].fd, F_SETFL, ::fcntl(sides_[0].fd, F_GETFL) | O_NONBLOCK);
    sockaddr_storage to;
    socklen_t length = toSockaddr(destination, to);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), length) != 0 && errno != EINPROGRESS) return abort();
    for (int i = 0; i < 2; ++i) {
      if (::pipe2(sides_[i].pipe, O_CLOEXEC | O_NONBLOCK) != 0) return abort();
      ::fcntl(sides_[i].pipe[0], F_SETPIPE_SZ, 1 << 20);
      std::weak_ptr<TunnelSplice> weak = weak_from_this();
      if (!loop_->watch(sides_[i].fd, 0, [weak, i](std::uint32_t events) {
            if (auto self = weak.lock()) self->ready(i, events);
          }))
        return abort();
    }
    loop_->change(sides_[1].fd, EPOLLOUT);  // connected
  }

  void ready(int i, std::uint32_t events) {
    if (i == 1 && !connected_) {
      int error = 0;
      socklen_t length = sizeof error;
      ::getsockopt(sides_[1].fd, SOL_SOCKET, SO_ERROR, &error, &length);
      if (error != 0 || (events & (EPOLLERR | EPOLLHUP))) return abort();
      connected_ = true;
    }
    if (events & EPOLLERR) return abort();
    pump();
  }

  // Moves what can move, then asks for the events that would let more move.
  void pump() {
    if (!connected_) return;
    for (int from = 0; from < 2; ++from) {
      Side& in = sides_[from];
      Side& out = sides_[1 - from];
      for (;;) {
        if (in.pending > 0) {
          ssize_t sent = ::splice(in.pipe[0], nullptr, out.fd, nullptr, in.pending, SPLICE_F_NONBLOCK | SPLICE_F_MOVE);
          if (sent < 0 && errno == EINTR) continue;
          if (sent < 0 && errno == EAGAIN) break;
          if (sent <= 0) return abort();
          in.pending -= static_cast<std::size_t>(sent);
          if (in.pending > 0) continue;
        }
        if (in.eof) break;
        ssize_t got = ::splice(in.fd, nullptr, in.pipe[1], nullptr, 1 << 20, SPLICE_F_NONBLOCK | SPLICE_F_MOVE);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == EAGAIN) break;
        if (got < 0) return abort();
        if (got == 0) {
          in.eof = true;
          break;
        }
        in.pending = static_cast<std::size_t>(got);
      }
      if (in.eof && in.pending == 0 && !in.shutDown) {
        in.shutDown = true;
        ::shutdown(out.fd, SHUT_WR);
      }
    }
    if (sides_[0].shutDown && sides_[1].shutDown) return finish(false);
    for (int i = 0; i < 2; ++i) {
      const Side& self = sides_[i];
      const Side& other = sides_[1 - i];
      std::uint32_t events = 0;
      if (!self.eof && self.pending == 0) events |= EPOLLIN | EPOLLRDHUP;
      if (other.pending > 0) events |= EPOLLOUT;
      loop_->change(self.fd, events);
    }
  }

  void finish(bool reset) {
    for (auto& side : sides_) {
      for (int& end : side.pipe) closeFd(std::exchange(end, -1));
      loop_->closeWatched(std::exchange(side.fd, -1), reset ? ProxyReactor::Ending::reset : ProxyReactor::Ending::close);
    }
    auto self = shared_from_this();  // the registry may hold the last reference
    if (auto registry = registry_) registry->erase(this);
  }

  const std::shared_ptr<ProxyReactor> loop_;
  std::shared_ptr<std::map<TunnelSplice*, std::shared_ptr<TunnelSplice>>> registry_;
  Side sides_[2];
  bool connected_ = false;
};

}  // namespace kvr::platform::proxy::detail
