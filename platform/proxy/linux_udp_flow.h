// The Linux app proxy's UDP side: every datagram from one application
// socket as a flow for the provider, and the relay of a declined one into
// the tunnel.
#pragma once

#include <sys/epoll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/proxy/app_proxy.h"
#include "platform/proxy/linux_reactor.h"
#include "platform/proxy/linux_sockets.h"

namespace kvr::platform::proxy::detail {

inline constexpr std::size_t kMaxQueuedDatagrams = 256;
inline constexpr std::size_t kMaxBatch = 64;
inline constexpr std::size_t kMaxTunnelDestinations = 256;
inline constexpr auto kUdpIdle = std::chrono::seconds(120);

// Every datagram from one application socket, as a flow. State on the loop.
class LinuxUDPFlow final : public AppProxyUDPFlow, public std::enable_shared_from_this<LinuxUDPFlow> {
 public:
  // Told the flow (by address only: it may be gone by then) and its source.
  using Ended = std::function<void(LinuxUDPFlow* flow, const SocketAddress& source)>;
  // Where datagrams go instead of the queue while the system relays the flow.
  using Sink = std::function<void(Bytes datagram, const SocketAddress& destination)>;

  // Where datagrams that reach a reply socket go: the system decides which
  // flow they belong to (the port may have changed hands).
  using Inbound = std::function<void(const SocketAddress& source, Bytes datagram, const SocketAddress& destination)>;

  LinuxUDPFlow(std::shared_ptr<ProxyReactor> loop, SocketAddress source, Ended ended, Inbound inbound)
      : loop_(std::move(loop)), source_(source), ended_(std::move(ended)), inbound_(std::move(inbound)) {}
  ~LinuxUDPFlow() override {
    std::vector<int> fds;
    for (auto& [address, fd] : replies_) fds.push_back(fd);
    loop_->closeWatchedLater(std::move(fds));
  }

  void setMetaData(FlowMetaData metaData) { metaData_ = std::move(metaData); }
  const FlowMetaData& metaData() const override { return metaData_; }
  const SocketAddress& source() const { return source_; }
  // The sending socket's inode as admission found it (0: not known).
  void setInode(std::uint64_t inode) { inode_ = inode; }
  std::uint64_t inode() const { return inode_; }
  // Declined by the provider: relayed into the tunnel. Until then the flow
  // may be the provider's, to leave outside the tunnel.
  void setDeclined() { declined_ = true; }
  bool declined() const { return declined_; }
  // On the loop: where the application sent its last datagram.
  const SocketAddress& lastDestination() const { return lastDestination_; }

  void open(std::optional<FlowEndpoint>, Completion completion) override {
    onLoop([completion = std::move(completion)](LinuxUDPFlow& self) {
      if (self.finished_) return completion(errnoError(ECONNABORTED));
      completion(std::nullopt);
    });
  }

  void readDatagrams(ReadCompletion completion) override {
    onLoop([completion = std::move(completion)](LinuxUDPFlow& self) mutable {
      if (self.writeClosed_ || self.finished_) return completion(std::nullopt, std::nullopt, errnoError(ENOTCONN));
      self.pendingRead_ = std::move(completion);
      self.deliver();
    });
  }

  void writeDatagrams(std::vector<Bytes> datagrams, std::vector<FlowEndpoint> sentBy, Completion completion) override {
    onLoop([datagrams = std::move(datagrams), sentBy = std::move(sentBy),
            completion = std::move(completion)](LinuxUDPFlow& self) {
      if (self.readClosed_ || self.finished_) return completion(errnoError(ENOTCONN));
      if (datagrams.size() != sentBy.size()) return completion(errnoError(EINVAL));
      for (std::size_t i = 0; i < datagrams.size(); ++i) {
        auto from = addressOf(sentBy[i]);
        if (!from || from->family != self.source_.family) return completion(errnoError(EINVAL));
        if (int error = self.sendFrom(*from, datagrams[i])) return completion(errnoError(error));
      }
      completion(std::nullopt);
    });
  }

  void closeReadWithError(OptionalError) override {
    onLoop([](LinuxUDPFlow& self) {
      self.readClosed_ = true;
      self.finishIfDone();
    });
  }

  void closeWriteWithError(OptionalError) override {
    onLoop([](LinuxUDPFlow& self) {
      self.writeClosed_ = true;
      if (auto read = std::exchange(self.pendingRead_, nullptr)) read(std::nullopt, std::nullopt, errnoError(ECANCELED));
      self.finishIfDone();
    });
  }

  // --- the system's side, on the loop ---
  // A datagram the application sent to destination.
  void received(Bytes datagram, const SocketAddress& destination) {
    if (finished_ || writeClosed_) return;
    lastActivity_ = std::chrono::steady_clock::now();
    lastDestination_ = destination;
    if (sink_) return sink_(std::move(datagram), destination);
    if (queue_.size() >= kMaxQueuedDatagrams) return;  // dropped, as a full socket buffer would
    queue_.push_back({std::move(datagram), destination});
    deliver();
  }

  // Sends a datagram to the application that seems to come from `from`; 0 or errno.
  int sendFrom(const SocketAddress& from, const Bytes& datagram) {
    lastActivity_ = std::chrono::steady_clock::now();
    int fd = replySocket(from);
    if (fd < 0) return errno ? errno : EADDRNOTAVAIL;
    if (::send(fd, datagram.data(), datagram.size(), MSG_NOSIGNAL) < 0 && errno != EAGAIN && errno != ECONNREFUSED)
      return errno;
    return 0;
  }

  // The system relays the flow from now on: queued and later datagrams go to sink.
  void divert(Sink sink) {
    sink_ = std::move(sink);
    auto queued = std::exchange(queue_, {});
    for (auto& [datagram, destination] : queued) sink_(std::move(datagram), destination);
  }

  std::chrono::steady_clock::time_point lastActivity() const { return lastActivity_; }

  // Ends the flow from the system's side.
  void end() {
    if (finished_) return;
    if (auto read = std::exchange(pendingRead_, nullptr)) read(std::vector<Bytes>{}, std::vector<FlowEndpoint>{}, std::nullopt);
    readClosed_ = writeClosed_ = true;
    finishIfDone();
  }

 private:
  struct Queued {
    Bytes datagram;
    SocketAddress destination;
  };

  void onLoop(std::function<void(LinuxUDPFlow&)> work) {
    loop_->post([self = shared_from_this(), work = std::move(work)] { work(*self); });
  }

  void deliver() {
    if (!pendingRead_ || queue_.empty()) return;
    std::vector<Bytes> datagrams;
    std::vector<FlowEndpoint> endpoints;
    while (!queue_.empty() && datagrams.size() < kMaxBatch) {
      datagrams.push_back(std::move(queue_.front().datagram));
      endpoints.push_back(endpointOf(queue_.front().destination));
      queue_.pop_front();
    }
    auto read = std::exchange(pendingRead_, nullptr);
    read(std::move(datagrams), std::move(endpoints), std::nullopt);
  }

  // A transparent socket bound to the address the replies come from and
  // connected to the application; what it receives is the application's too.
  int replySocket(const SocketAddress& from) {
    if (auto it = replies_.find(from); it != replies_.end()) return it->second;
    if (replies_.size() >= kMaxTunnelDestinations) return -1;
    int fd = ::socket(from.family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    sockaddr_storage local, peer;
    socklen_t localLength = toSockaddr(from, local), peerLength = toSockaddr(source_, peer);
    if (::setsockopt(fd, ipLevel(from.family), transparentOption(from.family), &one, sizeof one) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), localLength) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&peer), peerLength) != 0) {
      int error = errno;
      ::close(fd);
      errno = error;
      return -1;
    }
    std::weak_ptr<LinuxUDPFlow> weak = weak_from_this();
    loop_->watch(fd, EPOLLIN, [weak, fd, from](std::uint32_t) {
      auto self = weak.lock();
      if (!self) return;
      Bytes buffer(kReadSize);
      for (;;) {
        ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (got < 0) return;
        if (self->inbound_) self->inbound_(self->source_, Bytes(buffer.begin(), buffer.begin() + got), from);
      }
    });
    replies_[from] = fd;
    return fd;
  }

  void finishIfDone() {
    if (finished_ || !readClosed_ || !writeClosed_) return;
    finished_ = true;
    sink_ = nullptr;
    queue_.clear();
    for (auto& [address, fd] : replies_) loop_->closeWatched(fd);
    replies_.clear();
    if (auto ended = std::exchange(ended_, nullptr)) ended(this, source_);
  }

  const std::shared_ptr<ProxyReactor> loop_;
  const SocketAddress source_;
  FlowMetaData metaData_;
  std::atomic<std::uint64_t> inode_{0};
  std::atomic<bool> declined_{false};
  // On the loop:
  SocketAddress lastDestination_;
  Ended ended_;
  const Inbound inbound_;
  Sink sink_;
  std::deque<Queued> queue_;
  ReadCompletion pendingRead_;
  std::map<SocketAddress, int> replies_;
  bool readClosed_ = false, writeClosed_ = false, finished_ = false;
  std::chrono::steady_clock::time_point lastActivity_ = std::chrono::steady_clock::now();
};

// A declined UDP flow relayed into the tunnel: one connected socket with the
// tunnel-relay mark per destination; ends after two idle minutes.
class UdpTunnelRelay : public std::enable_shared_from_this<UdpTunnelRelay> {
 public:
  UdpTunnelRelay(std::shared_ptr<ProxyReactor> loop, std::shared_ptr<LinuxUDPFlow> flow, std::uint32_t mark)
      : loop_(std::move(loop)), flow_(std::move(flow)), mark_(mark) {}
  // On the loop, as everything of the relay.
  ~UdpTunnelRelay() {
    for (auto& [address, fd] : sockets_) loop_->closeWatched(fd);
  }

  void start() {
    std::weak_ptr<UdpTunnelRelay> weak = weak_from_this();
    flow_->divert([weak](Bytes datagram, const SocketAddress& destination) {
      if (auto self = weak.lock()) self->send(datagram, destination);
    });
  }

  bool idle(std::chrono::steady_clock::time_point now) const { return now - flow_->lastActivity() > kUdpIdle; }

  void end() {
    for (auto& [address, fd] : sockets_) loop_->closeWatched(fd);
    sockets_.clear();
    flow_->end();
  }

 private:
  void send(const Bytes& datagram, const SocketAddress& destination) {
    auto it = sockets_.find(destination);
    if (it == sockets_.end()) {
      if (sockets_.size() >= kMaxTunnelDestinations) return;
      int fd = ::socket(destination.family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) return;
      sockaddr_storage to;
      socklen_t length = toSockaddr(destination, to);
      if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark_, sizeof mark_) != 0 ||
          ::connect(fd, reinterpret_cast<sockaddr*>(&to), length) != 0) {
        ::close(fd);
        return;
      }
      std::weak_ptr<UdpTunnelRelay> weak = weak_from_this();
      loop_->watch(fd, EPOLLIN, [weak, fd, destination](std::uint32_t) {
        auto self = weak.lock();
        if (!self) return;
        Bytes buffer(kReadSize);
        for (;;) {
          ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
          if (got < 0 && errno == EINTR) continue;
          if (got < 0) return;
          buffer.resize(static_cast<std::size_t>(got));
          (void)self->flow_->sendFrom(destination, buffer);
          buffer.resize(kReadSize);
        }
      });
      it = sockets_.emplace(destination, fd).first;
    }
    (void)::send(it->second, datagram.data(), datagram.size(), MSG_NOSIGNAL);
  }

  const std::shared_ptr<ProxyReactor> loop_;
  const std::shared_ptr<LinuxUDPFlow> flow_;
  const std::uint32_t mark_;
  std::map<SocketAddress, int> sockets_;
};

}  // namespace kvr::platform::proxy::detail
