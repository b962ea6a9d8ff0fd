#include "platform/proxy/linux_app_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>

#include "platform/codesign/running_code.h"
#include "platform/dispatch/queue.h"
#include "platform/ne/tunnel_dns.h"
#include "platform/proxy/socket_owner.h"

namespace kvr::platform::proxy {
namespace {

const char* const kErrorDomain = "kvr.proxy.system";
Error errnoError(int value) { return {kErrorDomain, value}; }

constexpr std::size_t kReadSize = 65536;
constexpr std::size_t kMaxQueuedDatagrams = 256;
constexpr std::size_t kMaxBatch = 64;
constexpr std::size_t kMaxTunnelDestinations = 256;
constexpr auto kUdpIdle = std::chrono::seconds(120);
constexpr auto kSweep = std::chrono::seconds(5);
constexpr int kAdmissionLanes = 4;

// --- addresses ---

SocketAddress fromSockaddr(const sockaddr_storage& storage) {
  SocketAddress out;
  if (storage.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(storage);
    out.family = AF_INET;
    std::memcpy(out.address.data(), &in.sin_addr, 4);
    out.port = ntohs(in.sin_port);
  } else if (storage.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(storage);
    out.family = AF_INET6;
    std::memcpy(out.address.data(), &in6.sin6_addr, 16);
    out.port = ntohs(in6.sin6_port);
  }
  return out;
}

socklen_t toSockaddr(const SocketAddress& address, sockaddr_storage& storage) {
  std::memset(&storage, 0, sizeof storage);
  if (address.family == AF_INET) {
    auto& in = reinterpret_cast<sockaddr_in&>(storage);
    in.sin_family = AF_INET;
    std::memcpy(&in.sin_addr, address.address.data(), 4);
    in.sin_port = htons(address.port);
    return sizeof in;
  }
  auto& in6 = reinterpret_cast<sockaddr_in6&>(storage);
  in6.sin6_family = AF_INET6;
  std::memcpy(&in6.sin6_addr, address.address.data(), 16);
  in6.sin6_port = htons(address.port);
  return sizeof in6;
}

FlowEndpoint endpointOf(const SocketAddress& address) {
  return {FlowEndpoint::Kind::host, addressText(address), std::to_string(address.port)};
}

std::optional<SocketAddress> addressOf(const FlowEndpoint& endpoint) {
  if (endpoint.kind != FlowEndpoint::Kind::host || endpoint.port.empty() || endpoint.port.size() > 5 ||
      endpoint.port.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  unsigned long port = std::stoul(endpoint.port);
  if (port == 0 || port > 65535) return std::nullopt;
  SocketAddress out;
  out.port = static_cast<std::uint16_t>(port);
  if (::inet_pton(AF_INET, endpoint.hostname.c_str(), out.address.data()) == 1) {
    out.family = AF_INET;
  } else if (::inet_pton(AF_INET6, endpoint.hostname.c_str(), out.address.data()) == 1) {
    out.family = AF_INET6;
  } else {
    return std::nullopt;
  }
  return out;
}

void closeFd(int fd) {
  if (fd >= 0) ::close(fd);
}

// Ends a TCP connection with a reset.
void abortFd(int fd) {
  if (fd < 0) return;
  linger hard{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(fd);
}

int transparentOption(int family) { return family == AF_INET ? IP_TRANSPARENT : IPV6_TRANSPARENT; }
int ipLevel(int family) { return family == AF_INET ? SOL_IP : SOL_IPV6; }

// --- the event loop: one epoll thread for every socket of the system ---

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

// --- TCP ---

// An accepted application connection, as a flow. Its state lives on the loop.
class LinuxTCPFlow final : public AppProxyTCPFlow, public std::enable_shared_from_this<LinuxTCPFlow> {
 public:
  LinuxTCPFlow(std::shared_ptr<Loop> loop, int fd, SocketAddress remote)
      : loop_(std::move(loop)), fd_(fd), remote_(remote) {}

  ~LinuxTCPFlow() override {
    // Whoever lets go last: the loop forgets the descriptor, then it closes.
    int fd = std::exchange(fd_, -1);
    if (fd < 0) return;
    auto loop = loop_;
    loop->post([loop, fd] {
      loop->unwatch(fd);
      ::close(fd);
    });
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
    loop_->unwatch(fd);
    abortFd(fd);
    readClosed_ = writeClosed_ = true;
  }

  void finishIfDone() {
    if (!ended()) return;
    int fd = std::exchange(fd_, -1);
    if (fd < 0) return;
    loop_->unwatch(fd);
    ::close(fd);
  }

  const std::shared_ptr<Loop> loop_;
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
  static void start(std::shared_ptr<Loop> loop, int appFd, const SocketAddress& destination, std::uint32_t mark,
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

  TunnelSplice(std::shared_ptr<Loop> loop, int appFd,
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
      int fd = std::exchange(side.fd, -1);
      if (fd < 0) continue;
      loop_->unwatch(fd);
      if (reset) {
        abortFd(fd);
      } else {
        ::close(fd);
      }
    }
    auto self = shared_from_this();  // the registry may hold the last reference
    if (auto registry = registry_) registry->erase(this);
  }

  const std::shared_ptr<Loop> loop_;
  std::shared_ptr<std::map<TunnelSplice*, std::shared_ptr<TunnelSplice>>> registry_;
  Side sides_[2];
  bool connected_ = false;
};

// --- UDP ---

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

  LinuxUDPFlow(std::shared_ptr<Loop> loop, SocketAddress source, Ended ended, Inbound inbound)
      : loop_(std::move(loop)), source_(source), ended_(std::move(ended)), inbound_(std::move(inbound)) {}
  ~LinuxUDPFlow() override {
    std::vector<int> fds;
    for (auto& [address, fd] : replies_) fds.push_back(fd);
    if (fds.empty()) return;
    auto loop = loop_;
    loop->post([loop, fds] {
      for (int fd : fds) {
        loop->unwatch(fd);
        ::close(fd);
      }
    });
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
    for (auto& [address, fd] : replies_) {
      loop_->unwatch(fd);
      ::close(fd);
    }
    replies_.clear();
    if (auto ended = std::exchange(ended_, nullptr)) ended(this, source_);
  }

  const std::shared_ptr<Loop> loop_;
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
  UdpTunnelRelay(std::shared_ptr<Loop> loop, std::shared_ptr<LinuxUDPFlow> flow, std::uint32_t mark)
      : loop_(std::move(loop)), flow_(std::move(flow)), mark_(mark) {}
  // On the loop, as everything of the relay.
  ~UdpTunnelRelay() {
    for (auto& [address, fd] : sockets_) {
      loop_->unwatch(fd);
      ::close(fd);
    }
  }

  void start() {
    std::weak_ptr<UdpTunnelRelay> weak = weak_from_this();
    flow_->divert([weak](Bytes datagram, const SocketAddress& destination) {
      if (auto self = weak.lock()) self->send(datagram, destination);
    });
  }

  bool idle(std::chrono::steady_clock::time_point now) const { return now - flow_->lastActivity() > kUdpIdle; }

  void end() {
    for (auto& [address, fd] : sockets_) {
      loop_->unwatch(fd);
      ::close(fd);
    }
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

  const std::shared_ptr<Loop> loop_;
  const std::shared_ptr<LinuxUDPFlow> flow_;
  const std::uint32_t mark_;
  std::map<SocketAddress, int> sockets_;
};

}  // namespace

// --- the system ---

struct LinuxProxySystem::State : std::enable_shared_from_this<LinuxProxySystem::State> {
  State(std::optional<ProtocolConfiguration> configuration, InterceptOptions options)
      : configuration(std::move(configuration)), options(std::move(options)) {}

  const std::optional<ProtocolConfiguration> configuration;
  const InterceptOptions options;
  ~State() { loop->stop(); }

  const std::shared_ptr<Loop> loop = Loop::start();
  // The settings, one after another.
  ThreadQueue admission{"kvr.proxy.admission"};

  // Identification and the provider's decision: flows in parallel, each on
  // the lane with the least work waiting, so that one slow check (a large
  // bundle read for the first time) holds up no other flow while a lane is
  // free. A lane serialises its own socket lookups.
  struct Lane {
    explicit Lane(std::string label) : queue(std::move(label)) {}
    ThreadQueue queue;
    SocketOwnerLookup owners;
    std::atomic<int> waiting{0};
  };
  std::vector<std::unique_ptr<Lane>> lanes = [] {
    std::vector<std::unique_ptr<Lane>> out;
    for (int i = 0; i < kAdmissionLanes; ++i) out.push_back(std::make_unique<Lane>("kvr.proxy.admission"));
    return out;
  }();

  // Runs work(lookup) on the least busy lane.
  void admitOnLane(std::function<void(SocketOwnerLookup&)> work) {
    Lane* lane = lanes.front().get();
    for (auto& candidate : lanes)
      if (candidate->waiting.load() < lane->waiting.load()) lane = candidate.get();
    ++lane->waiting;
    lane->queue.async([lane, work = std::move(work)] {
      try {
        work(lane->owners);
      } catch (...) {
      }
      --lane->waiting;
    });
  }

  std::mutex mutex;  // guards the fields below
  std::weak_ptr<TransparentProxyProvider> provider;
  bool installed = false, stopped = false;
  Counts counts;

  // On the loop only: whether a UDP flow's socket is still the one admitted.
  SocketOwnerLookup loopOwners;

  // On the loop only.
  std::vector<int> listeners;
  std::vector<SocketAddress> listenerAddresses;
  std::map<SocketAddress, std::shared_ptr<LinuxUDPFlow>> udpFlows;
  std::map<LinuxUDPFlow*, std::shared_ptr<UdpTunnelRelay>> udpRelays;
  std::shared_ptr<std::map<TunnelSplice*, std::shared_ptr<TunnelSplice>>> splices =
      std::make_shared<std::map<TunnelSplice*, std::shared_ptr<TunnelSplice>>>();
  int sweepTimer = -1;

  // Renews the table's sign of life every aliveEvery while it is installed
  // (on the settings queue, away from the flows).
  void renewSignOfLife() {
    std::weak_ptr<State> weak = weak_from_this();
    admission.asyncAfter(options.aliveEvery, [weak] {
      auto self = weak.lock();
      if (!self) return;
      {
        std::lock_guard lock(self->mutex);
        if (!self->installed || self->stopped) return;
      }
      (void)refreshInterception(self->options);
      self->renewSignOfLife();
    });
  }

  bool isListener(const SocketAddress& address) const {
    for (const auto& listener : listenerAddresses)
      if (listener == address) return true;
    return false;
  }

  // The flow's metadata: who sent it.
  static FlowMetaData identify(SocketOwnerLookup& owners, int protocol, const SocketAddress& source,
                               const SocketAddress& destination, std::uint64_t* inode = nullptr) {
    FlowMetaData meta;
    meta.sourceAppAuditToken = owners.auditToken(protocol, source, destination, inode);
    if (meta.sourceAppAuditToken) {
      if (auto token = codesign::AuditToken::decode(*meta.sourceAppAuditToken))
        meta.sourceAppSigningIdentifier = declaredSigningIdentifier(static_cast<pid_t>(token->pid));
    }
    return meta;
  }

  // Offers a flow to the provider; true when it took it over. A flow to a
  // DNS server of a running tunnel is not offered: it goes into the tunnel
  // whoever sends it (the tunnel's enforcement drops DNS towards those
  // servers on the physical interfaces, the bypass's included, and private
  // names resolve only there). A UDP flow is judged by its first datagram.
  bool offer(const std::shared_ptr<AppProxyFlow>& flow, const SocketAddress& destination) {
    std::shared_ptr<TransparentProxyProvider> current;
    if (isTunnelDNSServer(addressText(destination))) {
      std::lock_guard lock(mutex);
      ++counts.keptInTunnel;
      return false;
    }
    {
      std::lock_guard lock(mutex);
      if (stopped) return false;
      current = provider.lock();
      if (!flow->metaData().sourceAppAuditToken) ++counts.unidentified;
      if (current) ++counts.offered;
    }
    bool claimed = false;
    try {
      claimed = current && current->handleNewFlow(flow);
    } catch (...) {
    }
    if (claimed) {
      std::lock_guard lock(mutex);
      ++counts.claimed;
    }
    return claimed;
  }

  // --- listeners (on the loop) ---

  void acceptTcp(int listener) {
    for (;;) {
      sockaddr_storage peer{};
      socklen_t length = sizeof peer;
      int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) return;
      sockaddr_storage local{};
      socklen_t localLength = sizeof local;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength);
      SocketAddress source = fromSockaddr(peer), destination = fromSockaddr(local);
      if (isListener(destination)) {  // a connection to the listener itself
        abortFd(fd);
        continue;
      }
      auto flow = std::make_shared<LinuxTCPFlow>(loop, fd, destination);
      auto self = shared_from_this();
      admitOnLane([self, flow, source, destination](SocketOwnerLookup& owners) {
        flow->setMetaData(identify(owners, IPPROTO_TCP, source, destination));
        if (self->offer(flow, destination)) return;
        self->loop->post([self, flow] {
          int fd = flow->release();
          if (fd < 0) return;
          bool stopped;
          {
            std::lock_guard lock(self->mutex);
            stopped = self->stopped;
          }
          if (stopped) return abortFd(fd);
          TunnelSplice::start(self->loop, fd, flow->remote(), self->options.tunnelRelayMark, self->splices);
        });
      });
    }
  }

  void receiveUdp(int listener) {
    Bytes buffer(kReadSize);
    for (;;) {
      sockaddr_storage peer{};
      char control[256];
      iovec io{buffer.data(), buffer.size()};
      msghdr message{};
      message.msg_name = &peer;
      message.msg_namelen = sizeof peer;
      message.msg_iov = &io;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      ssize_t got = ::recvmsg(listener, &message, MSG_DONTWAIT);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return;
      std::optional<SocketAddress> destination;
      for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if ((c->cmsg_level == SOL_IP && c->cmsg_type == IP_ORIGDSTADDR) ||
            (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_ORIGDSTADDR)) {
          sockaddr_storage original{};
          std::memcpy(&original, CMSG_DATA(c), std::min<std::size_t>(c->cmsg_len - CMSG_LEN(0), sizeof original));
          destination = fromSockaddr(original);
        }
      }
      if (!destination || destination->family == 0 || isListener(*destination)) continue;
      incoming(fromSockaddr(peer), Bytes(buffer.begin(), buffer.begin() + got), *destination);
    }
  }

  // A datagram from an application's socket, from the listener or a reply socket.
  void incoming(const SocketAddress& source, Bytes datagram, const SocketAddress& destination) {
    auto existing = udpFlows.find(source);
    // The source port may belong to another socket by now (the application
    // closed its own and another bound the port, or another joined it with
    // SO_REUSEPORT): that is a new flow, of whichever process sent it. A
    // flow that may leave outside the tunnel is checked at every datagram,
    // the declined ones (which go into the tunnel anyway) after a pause.
    if (existing != udpFlows.end() &&
        (!existing->second->declined() ||
         std::chrono::steady_clock::now() - existing->second->lastActivity() >= options.udpRecheckAfter) &&
        !stillOwned(*existing->second)) {
      retire(existing->second);
      existing = udpFlows.end();
    }
    std::shared_ptr<LinuxUDPFlow> flow;
    if (existing != udpFlows.end()) {
      flow = existing->second;
    } else {
      std::weak_ptr<State> weak = weak_from_this();
      flow = std::make_shared<LinuxUDPFlow>(
          loop, source,
          [weak](LinuxUDPFlow* gone, const SocketAddress& from) {
            auto self = weak.lock();
            if (!self) return;
            self->loop->post([self, gone, from] { self->forget(gone, from); });
          },
          [weak](const SocketAddress& from, Bytes bytes, const SocketAddress& to) {
            if (auto self = weak.lock()) self->incoming(from, std::move(bytes), to);
          });
      udpFlows[source] = flow;
      admit(flow, destination);
    }
    flow->received(std::move(datagram), destination);
  }

  // Whether the flow's source is still the socket admitted (true when
  // admission found none: such a flow goes into the tunnel anyway).
  bool stillOwned(const LinuxUDPFlow& flow) {
    const std::uint64_t inode = flow.inode();
    if (inode == 0) return true;
    auto now = loopOwners.findSocket(IPPROTO_UDP, flow.source(), flow.lastDestination());
    return now && now->inode == inode;
  }

  // On the loop: the table forgets the flow, which ends.
  void retire(std::shared_ptr<LinuxUDPFlow> flow) {
    std::shared_ptr<UdpTunnelRelay> relay;
    if (auto it = udpRelays.find(flow.get()); it != udpRelays.end()) relay = it->second;
    forget(flow.get(), flow->source());
    if (relay) {
      relay->end();
    } else {
      flow->end();
    }
  }

  // Compares the flow's address only.
  void forget(const LinuxUDPFlow* flow, const SocketAddress& source) {
    udpRelays.erase(const_cast<LinuxUDPFlow*>(flow));
    auto it = udpFlows.find(source);
    if (it != udpFlows.end() && it->second.get() == flow) udpFlows.erase(it);
  }

  void admit(std::shared_ptr<LinuxUDPFlow> flow, SocketAddress destination) {
    auto self = shared_from_this();
    admitOnLane([self, flow, destination](SocketOwnerLookup& owners) {
      std::uint64_t inode = 0;
      flow->setMetaData(identify(owners, IPPROTO_UDP, flow->source(), destination, &inode));
      flow->setInode(inode);
      if (self->offer(flow, destination)) return;
      flow->setDeclined();
      self->loop->post([self, flow] {
        auto relay = std::make_shared<UdpTunnelRelay>(self->loop, flow, self->options.tunnelRelayMark);
        self->udpRelays[flow.get()] = relay;
        relay->start();
      });
    });
  }

  // Ends the relays into the tunnel that are idle, and the flows whose
  // socket has gone.
  void sweep() {
    auto now = std::chrono::steady_clock::now();
    std::vector<std::shared_ptr<UdpTunnelRelay>> idle;
    for (auto& [flow, relay] : udpRelays)
      if (relay->idle(now)) idle.push_back(relay);
    for (auto& relay : idle) relay->end();
    std::vector<std::shared_ptr<LinuxUDPFlow>> gone;
    for (auto& [source, flow] : udpFlows)
      if (!stillOwned(*flow)) gone.push_back(flow);
    for (auto& flow : gone) retire(flow);
  }

  // Opens a transparent listener; its port, or nothing.
  std::optional<std::uint16_t> listen(int family, int type) {
    int fd = ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    int one = 1;
    SocketAddress address;
    address.family = family;
    if (family == AF_INET) {
      const std::uint8_t loopback[4] = {127, 0, 0, 1};
      std::memcpy(address.address.data(), loopback, 4);
    } else {
      address.address[15] = 1;
      ::setsockopt(fd, SOL_IPV6, IPV6_V6ONLY, &one, sizeof one);
    }
    const int origin = family == AF_INET ? IP_RECVORIGDSTADDR : IPV6_RECVORIGDSTADDR;
    sockaddr_storage local;
    socklen_t length = toSockaddr(address, local);
    bool ok = ::setsockopt(fd, ipLevel(family), transparentOption(family), &one, sizeof one) == 0 &&
              (type != SOCK_DGRAM || ::setsockopt(fd, ipLevel(family), origin, &one, sizeof one) == 0) &&
              ::bind(fd, reinterpret_cast<sockaddr*>(&local), length) == 0 &&
              (type != SOCK_STREAM || ::listen(fd, 4096) == 0);
    sockaddr_storage bound{};
    socklen_t boundLength = sizeof bound;
    ok = ok && ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength) == 0;
    if (!ok) {
      ::close(fd);
      return std::nullopt;
    }
    if (type == SOCK_DGRAM) {
      int big = 4 << 20;
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    }
    std::weak_ptr<State> weak = weak_from_this();
    loop->watch(fd, EPOLLIN, [weak, fd, type](std::uint32_t) {
      auto self = weak.lock();
      if (!self) return;
      if (type == SOCK_STREAM) {
        self->acceptTcp(fd);
      } else {
        self->receiveUdp(fd);
      }
    });
    listeners.push_back(fd);
    listenerAddresses.push_back(fromSockaddr(bound));
    return listenerAddresses.back().port;
  }

  void closeListeners() {
    for (int fd : listeners) {
      loop->unwatch(fd);
      ::close(fd);
    }
    listeners.clear();
    listenerAddresses.clear();
    if (sweepTimer >= 0) {
      loop->unwatch(sweepTimer);
      ::close(std::exchange(sweepTimer, -1));
    }
  }

  // On the loop: the listeners and the sweep timer; the ports, or an errno.
  std::variant<InterceptPorts, int> open(bool tcp, bool udp) {
    InterceptPorts ports;
    ports.tcp = tcp;
    ports.udp = udp;
    if (tcp) {
      auto port = listen(AF_INET, SOCK_STREAM);
      if (!port) return errno ? errno : EADDRNOTAVAIL;
      ports.tcp4 = *port;
      ports.tcp6 = listen(AF_INET6, SOCK_STREAM);
    }
    if (udp) {
      auto port = listen(AF_INET, SOCK_DGRAM);
      if (!port) return errno ? errno : EADDRNOTAVAIL;
      ports.udp4 = *port;
      ports.udp6 = listen(AF_INET6, SOCK_DGRAM);
    }
    // IPv6 only when every intercepted protocol has its listener.
    if ((tcp && !ports.tcp6) || (udp && !ports.udp6)) ports.tcp6 = ports.udp6 = std::nullopt;
    sweepTimer = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (sweepTimer >= 0) {
      itimerspec every{};
      every.it_interval.tv_sec = every.it_value.tv_sec = std::chrono::seconds(kSweep).count();
      ::timerfd_settime(sweepTimer, 0, &every, nullptr);
      std::weak_ptr<State> weak = weak_from_this();
      const int timer = sweepTimer;
      loop->watch(timer, EPOLLIN, [weak, timer](std::uint32_t) {
        std::uint64_t expirations;
        (void)!::read(timer, &expirations, sizeof expirations);
        if (auto self = weak.lock()) self->sweep();
      });
    }
    return ports;
  }

  // On the loop: everything the system relays ends.
  void endRelays() {
    auto splicesNow = *splices;
    for (auto& [raw, splice] : splicesNow) splice->abort();
    splices->clear();
    auto relays = std::exchange(udpRelays, {});
    for (auto& [raw, relay] : relays) relay->end();
    auto flows = std::exchange(udpFlows, {});
    for (auto& [source, flow] : flows) flow->end();
  }
};

std::shared_ptr<LinuxProxySystem> LinuxProxySystem::create(std::optional<ProtocolConfiguration> configuration,
                                                           InterceptOptions options) {
  return std::shared_ptr<LinuxProxySystem>(new LinuxProxySystem(std::move(configuration), std::move(options)));
}

LinuxProxySystem::LinuxProxySystem(std::optional<ProtocolConfiguration> configuration, InterceptOptions options)
    : state_(std::make_shared<State>(std::move(configuration), std::move(options))) {}

LinuxProxySystem::~LinuxProxySystem() { stop(); }

std::optional<ProtocolConfiguration> LinuxProxySystem::protocolConfiguration() const { return state_->configuration; }

void LinuxProxySystem::setProvider(std::weak_ptr<TransparentProxyProvider> provider) {
  std::lock_guard lock(state_->mutex);
  state_->provider = std::move(provider);
}

LinuxProxySystem::Counts LinuxProxySystem::counts() const {
  std::lock_guard lock(state_->mutex);
  return state_->counts;
}

void LinuxProxySystem::setTunnelNetworkSettings(TransparentProxyNetworkSettings settings, Completion completion) {
  bool tcp = false, udp = false, supported = settings.excludedNetworkRules.empty();
  for (const auto& rule : settings.includedNetworkRules) {
    if (rule.remoteNetwork || rule.localNetwork || rule.direction == NetworkRule::Direction::inbound) supported = false;
    tcp = tcp || rule.protocol != NetworkRule::Protocol::udp;
    udp = udp || rule.protocol != NetworkRule::Protocol::tcp;
  }
  auto state = state_;
  state->admission.async([state, tcp, udp, supported, completion = std::move(completion)] {
    OptionalError error;
    {
      std::lock_guard lock(state->mutex);
      if (state->stopped) error = errnoError(ECANCELED);
    }
    if (!error && !supported) error = errnoError(EINVAL);
    if (!error && (tcp || udp)) {
      std::promise<std::variant<InterceptPorts, int>> opened;
      state->loop->post([&] { opened.set_value(state->open(tcp, udp)); });
      auto result = opened.get_future().get();
      if (auto* failed = std::get_if<int>(&result)) {
        error = errnoError(*failed);
      } else {
        std::lock_guard lock(state->mutex);
        if (state->stopped) {
          error = errnoError(ECANCELED);
        } else if (auto installError = installInterception(state->options, std::get<InterceptPorts>(result))) {
          error = errnoError(installError.value());
        } else {
          state->installed = true;
          state->renewSignOfLife();
        }
      }
      if (error) state->loop->post([state] { state->closeListeners(); });
    }
    try {
      completion(error);
    } catch (...) {
    }
  });
}

void LinuxProxySystem::stop() {
  auto state = state_;
  bool installed;
  {
    std::lock_guard lock(state->mutex);
    if (state->stopped) return;
    state->stopped = true;
    installed = std::exchange(state->installed, false);
  }
  if (installed) removeInterception(state->options);
  auto close = [state] {
    state->closeListeners();
    state->endRelays();
  };
  // From the loop itself (a flow's completion) the rest follows its current work.
  if (state->loop->isCurrent()) return state->loop->post(close);
  std::promise<void> done;
  state->loop->post([&] {
    close();
    done.set_value();
  });
  done.get_future().wait();
}

}  // namespace kvr::platform::proxy
