#include "platform/connection/connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace kvr::platform {

SharedDescriptor::~SharedDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

class ResolverCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "kvr.resolver"; }
  std::string message(int) const override { return "host name not resolved"; }
};

std::error_code errnoCode(int value) { return {value, std::system_category()}; }

// Errors that mean the path cannot carry the connection (any more).
bool isPathError(int value) {
  switch (value) {
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ENODEV:
    case EADDRNOTAVAIL:
    case ENXIO:
      return true;
    default:
      return false;
  }
}

// Errors while connecting after which the system would wait for a better
// path rather than give up.
bool isWaitingError(int value) { return isPathError(value) || value == ECONNREFUSED || value == ETIMEDOUT; }

constexpr std::size_t kMaxDatagram = 65536;
// Socket buffers of a UDP flow: a tunnel's flow carries bursts of ESP at
// line rate, and the default receive buffer (about 200 KB) overflows while
// the consumer is busy, which shows as loss and TCP retransmissions inside
// the tunnel.
constexpr int kDatagramSocketBuffer = 4 << 20;
constexpr std::size_t kMaxQueuedDatagramBytes = 4u << 20;
constexpr std::size_t kMaxStreamRead = 1u << 20;
// Most datagrams one batch receive or send takes.
constexpr std::size_t kMaxBatch = 32;
// Batches handed over for sending with fewer datagrams than this leave at
// once when nothing waits ahead of them.
constexpr std::size_t kSmallBatch = 8;
// The kernel's limits of one segmented send: segments, and the payload of
// one IPv4 datagram (the IPv4 and UDP headers off 65,535 bytes).
constexpr std::size_t kMaxSegments = 64;
constexpr std::size_t kIPv4UdpHeaders = 20 + 8;
constexpr std::size_t kMaxSegmentedBytes = 65535 - kIPv4UdpHeaders;
// Pieces of datagrams one sendmmsg call takes (on the stack).
constexpr std::size_t kMaxSendParts = 256;
// Messages one receive reads while coalescing: each may hold up to 64 KiB
// of datagrams.
constexpr std::size_t kCoalescedSlots = 8;
// Receive buffers unused this long are given back to the system.
constexpr auto kReceiveBufferIdle = std::chrono::seconds(1);

// The sending thread ends after this long without batches or timers.
constexpr auto kSenderIdle = std::chrono::milliseconds(500);

// ESP leaves in segmented runs; anything else alone, as ever: IKE on the
// NAT-T port starts with the four zero bytes of the non-ESP marker, and a
// NAT keepalive is a single byte.
bool mayJoinRun(std::span<const std::uint8_t> datagram) {
  return datagram.size() >= 8 && (datagram[0] | datagram[1] | datagram[2] | datagram[3]) != 0;
}

// Errors by which the kernel or the device refuses a segmented send: it is
// sent again without segmentation.
bool isSegmentationRefusal(int value) {
  return value == EIO || value == EINVAL || value == ENOPROTOOPT || value == EOPNOTSUPP;
}

class SocketConnection;

// The thread that sends the batches handed over to every flow of the
// process, in the order they came. It frees each batch, made on another
// thread and as long as that batch was: its thread cache fills with blocks
// of every small size, scattered over the heap, and keeps them (about
// 120 KiB) until the thread ends. So the thread ends once it has been idle
// for kSenderIdle, the next batch starts another, and the heap's free pages
// then go back to the system.
SerialQueue& sender() {
  static auto* queue = new ThreadQueue("udp-sender", {.idleExit = kSenderIdle, .afterIdleExit = [] { malloc_trim(0); }});
  return *queue;
}

// What a connection's descriptor is watched for on the process's reactor:
// edge-triggered, for reading and writing as asked (errors and hang-ups
// always); a datagram flow's watch ends with the first event it reports
// (one-shot), so that it need not be changed again to end it.
std::uint32_t interest(bool readable, bool writable, bool oneShot) {
  return EPOLLRDHUP | EPOLLET | (readable ? EPOLLIN : 0u) | (writable ? EPOLLOUT : 0u) | (oneShot ? EPOLLONESHOT : 0u);
}

// The reactor's handler of a connection's events.
Reactor::Handler eventsOf(std::weak_ptr<SocketConnection> connection);

class SocketConnection final : public Connection, public std::enable_shared_from_this<SocketConnection> {
 public:
  SocketConnection(Endpoint endpoint, ConnectionParameters parameters, std::shared_ptr<Resolver> resolver,
                   std::shared_ptr<GlobalQueue> global)
      : endpoint_(std::move(endpoint)),
        parameters_(std::move(parameters)),
        resolver_(std::move(resolver)),
        global_(std::move(global)),
        id_(Reactor::shared().nextId()) {}

  ~SocketConnection() override {
    if (descriptor_) Reactor::shared().remove(descriptor_->get(), id_);
    releaseReceiveBuffersLocked();
  }

  void setStateUpdateHandler(StateHandler handler) override {
    std::lock_guard lock(mutex_);
    stateHandler_ = std::move(handler);
  }
  void setViabilityUpdateHandler(FlagHandler handler) override {
    std::lock_guard lock(mutex_);
    viabilityHandler_ = std::move(handler);
  }
  void setBetterPathUpdateHandler(FlagHandler handler) override {
    std::lock_guard lock(mutex_);
    betterPathHandler_ = std::move(handler);  // sockets never learn of a better path
  }

  void start(std::shared_ptr<SerialQueue> queue) override {
    bool numeric = isDottedIPv4(endpoint_.host);
    {
      std::lock_guard lock(mutex_);
      if (state_ != ConnectionState::setup || !queue) return;
      queue_ = std::move(queue);
      enterLocked(ConnectionState::preparing, {});
      if (numeric) {
        openLocked(endpoint_.host);
        return;
      }
    }
    std::weak_ptr<SocketConnection> weak = shared_from_this();
    auto resolver = resolver_;
    auto host = endpoint_.host;
    global_->async([weak, resolver, host] {
      auto address = resolver->resolveIPv4(host);
      if (auto self = weak.lock()) {
        std::lock_guard lock(self->mutex_);
        if (self->state_ != ConnectionState::preparing) return;
        if (!address) {
          self->enterLocked(ConnectionState::waiting, {1, resolverCategory()});
          return;
        }
        self->openLocked(*address);
      }
    });
  }

  void cancel() override {
    std::lock_guard lock(mutex_);
    if (state_ == ConnectionState::cancelled) return;
    endLocked(ConnectionState::cancelled, {}, errnoCode(ECANCELED));
    stateHandler_ = nullptr;
    viabilityHandler_ = nullptr;
    betterPathHandler_ = nullptr;
  }

  ConnectionState state() const override {
    std::lock_guard lock(mutex_);
    return state_;
  }
  const Endpoint& endpoint() const override { return endpoint_; }
  std::optional<Endpoint> localEndpoint() const override {
    std::lock_guard lock(mutex_);
    return local_;
  }

  void send(std::optional<std::vector<std::uint8_t>> content, MessageContext context, bool, SendCompletion completion) override {
    std::lock_guard lock(mutex_);
    if (state_ == ConnectionState::cancelled || state_ == ConnectionState::failed || writeShut_) {
      postLocked(std::move(completion), errnoCode(state_ == ConnectionState::cancelled ? ECANCELED : ENOTCONN));
      return;
    }
    const bool final = context == MessageContext::finalMessage;
    if (parameters_.transport == TransportProtocol::udp) {
      if (!content) {  // a datagram flow has no sending side to end
        postLocked(std::move(completion), {});
        return;
      }
      if (queuedBytes_ + content->size() > kMaxQueuedDatagramBytes) {
        postLocked(std::move(completion), errnoCode(ENOBUFS));
        return;
      }
    }
    queuedBytes_ += content ? content->size() : 0;
    outgoing_.push_back(Outgoing{content ? std::move(*content) : std::vector<std::uint8_t>{}, 0, final, false, false, std::move(completion)});
    if (final) writeShut_ = true;
    flushLocked();
  }

  // The send itself runs without the lock: on a busy flow it is the longest
  // call made on it (on one machine it carries the receiver's whole path),
  // and the reactor would wait on the lock to deliver what has arrived.
  // Behind batches still waiting for the sender it waits there too: ESP
  // that overtook them would leave the gateway's replay window behind.
  void sendDatagram(std::span<const std::uint8_t> datagram, SendCompletion onError) override {
    if (waitingBatchBytes_.load() != 0) {
      DatagramBatch batch;
      batch.add(datagram);
      sendDatagramBatch(std::move(batch), std::move(onError));
      return;
    }
    const std::span<const std::uint8_t> one[] = {datagram};
    sendDatagrams(one, onError);
  }

  // A small batch with nothing waiting ahead of it goes straight out on the
  // caller's thread: waking the sender costs more than sending a few.
  void sendDatagramBatch(DatagramBatch batch, SendCompletion onError) override {
    if (batch.sizes.size() < kSmallBatch && waitingBatchBytes_.load() == 0) {
      sendDatagrams(batch.datagrams(), onError);
      return;
    }
    const std::size_t size = batch.byteCount();
    if (waitingBatchBytes_.fetch_add(size) + size > kMaxQueuedDatagramBytes) {
      waitingBatchBytes_.fetch_sub(size);
      std::lock_guard lock(mutex_);
      for (std::size_t i = 0; i < batch.sizes.size(); ++i) postLocked(onError, errnoCode(ENOBUFS));
      return;
    }
    sender().async([self = shared_from_this(), batch = std::move(batch), onError = std::move(onError), size] {
      self->sendDatagrams(batch.datagrams(), onError);
      self->waitingBatchBytes_.fetch_sub(size);
    });
  }

  void sendDatagramBatchNow(DatagramBatch batch, SendCompletion onError) override {
    if (waitingBatchBytes_.load() != 0) {
      sendDatagramBatch(std::move(batch), std::move(onError));
      return;
    }
    sendDatagrams(batch.datagrams(), onError);
  }

  // Nothing queued ahead of them: straight out with one sendmmsg for up to
  // kMaxBatch messages at a time, no copy, nothing reported but failures.
  // With segmentation a message carries a run of datagrams of one size (the
  // last may be shorter), which the kernel or the device cuts apart again,
  // in order. What finds the socket's buffer full waits in the queue until
  // it drains.
  void sendDatagrams(std::span<const std::span<const std::uint8_t>> datagrams, const SendCompletion& onError) override {
    std::shared_ptr<SharedDescriptor> descriptor = directDescriptor();
    if (!descriptor) {
      std::lock_guard lock(mutex_);
      if (refuseDatagramsLocked(datagrams.size(), onError)) return;
      if (outgoing_.empty() && descriptor_ && state_ == ConnectionState::ready) descriptor = descriptor_;
    }
    std::size_t next = 0;
    if (descriptor) {
      struct Message {
        std::size_t first;
        std::size_t count;
        std::size_t segment;  // 0: one datagram, unsegmented
      };
      union Control {
        cmsghdr header;
        char bytes[CMSG_SPACE(sizeof(std::uint16_t))];
      };
      mmsghdr headers[kMaxBatch];
      Message messages[kMaxBatch];
      Control controls[kMaxBatch];
      iovec parts[kMaxSendParts];
      // Datagrams before this one leave unsegmented: their segmented send was
      // refused.
      std::size_t plainUntil = 0;
      while (next < datagrams.size()) {
        const bool segmenting = segmenting_.load(std::memory_order_relaxed);
        const std::size_t mtu = pathMtu_.load(std::memory_order_relaxed);
        std::size_t count = 0, used = 0, at = next;
        while (count < kMaxBatch && at < datagrams.size() && used < kMaxSendParts) {
          const auto datagram = datagrams[at];
          std::size_t run = 1;
          if (segmenting && at >= plainUntil && mayJoinRun(datagram) && datagram.size() + kIPv4UdpHeaders <= mtu) {
            std::size_t bytes = datagram.size();
            while (at + run < datagrams.size() && run < kMaxSegments && used + run < kMaxSendParts) {
              const auto following = datagrams[at + run];
              if (following.size() > datagram.size() || !mayJoinRun(following) || bytes + following.size() > kMaxSegmentedBytes)
                break;
              bytes += following.size();
              ++run;
              if (following.size() < datagram.size()) break;  // a shorter one ends the run
            }
          }
          mmsghdr& header = headers[count];
          header = {};
          for (std::size_t i = 0; i < run; ++i)
            parts[used + i] = {const_cast<std::uint8_t*>(datagrams[at + i].data()), datagrams[at + i].size()};
          header.msg_hdr.msg_iov = &parts[used];
          header.msg_hdr.msg_iovlen = run;
          messages[count] = {at, run, run > 1 ? datagram.size() : 0};
          if (run > 1) {
            Control& control = controls[count];
            std::memset(&control, 0, sizeof control);
            header.msg_hdr.msg_control = control.bytes;
            header.msg_hdr.msg_controllen = sizeof control.bytes;
            cmsghdr* cmsg = CMSG_FIRSTHDR(&header.msg_hdr);
            cmsg->cmsg_level = SOL_UDP;
            cmsg->cmsg_type = UDP_SEGMENT;
            cmsg->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
            const auto segment = static_cast<std::uint16_t>(datagram.size());
            std::memcpy(CMSG_DATA(cmsg), &segment, sizeof segment);
          }
          used += run;
          at += run;
          ++count;
        }
        const int sent = ::sendmmsg(descriptor->get(), headers, static_cast<unsigned>(count), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent > 0) {
          const Message& last = messages[sent - 1];
          counters_.sendCalls.fetch_add(1, std::memory_order_relaxed);
          counters_.datagramsSent.fetch_add(last.first + last.count - next, std::memory_order_relaxed);
          std::uint64_t segmented = 0;
          for (int i = 0; i < sent; ++i) segmented += messages[i].segment != 0;
          if (segmented) counters_.segmentedSends.fetch_add(segmented, std::memory_order_relaxed);
          next = last.first + last.count;
          continue;
        }
        const int error = errno;
        if (error == EINTR) continue;
        if (error == EAGAIN || error == EWOULDBLOCK) break;  // queued below until writable
        if (messages[0].segment != 0 && isSegmentationRefusal(error)) {
          // Sent again datagram by datagram. Unless the path's MTU shrank
          // below the run's size, the socket's route refuses segmentation
          // (a device without checksum offload, an IPsec policy): given up.
          plainUntil = messages[0].first + messages[0].count;
          if (messages[0].segment + kIPv4UdpHeaders <= refreshPathMtu(*descriptor)) segmenting_.store(false);
          continue;
        }
        // The first of them failed: reported, and the rest go on.
        std::lock_guard lock(mutex_);
        postLocked(onError, errnoCode(error));
        reportViabilityLocked(error);
        ++next;
      }
      if (next == datagrams.size()) return;
    }
    std::lock_guard lock(mutex_);
    const auto rest = datagrams.subspan(next);
    if (refuseDatagramsLocked(rest.size(), onError)) return;
    for (auto datagram : rest) {
      if (queuedBytes_ + datagram.size() > kMaxQueuedDatagramBytes) {
        postLocked(onError, errnoCode(ENOBUFS));
        continue;
      }
      queuedBytes_ += datagram.size();
      outgoing_.push_back(Outgoing{std::vector<std::uint8_t>(datagram.begin(), datagram.end()), 0, false, false, true, onError});
    }
    flushLocked();
  }

  DatagramCounters counters() const {
    DatagramCounters out;
    out.sendCalls = counters_.sendCalls.load();
    out.datagramsSent = counters_.datagramsSent.load();
    out.segmentedSends = counters_.segmentedSends.load();
    out.segmentation = segmenting_.load();
    std::lock_guard lock(mutex_);
    out.receiveCalls = receiveCounters_.receiveCalls;
    out.datagramsReceived = receiveCounters_.datagramsReceived;
    out.coalescedReceives = receiveCounters_.coalescedReceives;
    out.coalescing = coalescing_;
    out.receiveBuffers = area_ != nullptr;
    return out;
  }

  void receive(std::size_t minimumLength, std::size_t maximumLength, ReceiveCompletion completion) override {
    request(Receive{std::max<std::size_t>(minimumLength, 1), std::max<std::size_t>(maximumLength, 1), std::move(completion), 0, nullptr});
  }

  void receiveMessage(ReceiveCompletion completion) override { request(Receive{1, kMaxDatagram, std::move(completion), 0, nullptr}); }

  int takeSocket() override {
    std::lock_guard lock(mutex_);
    if (parameters_.transport != TransportProtocol::tcp || state_ != ConnectionState::ready || connecting_ ||
        !descriptor_ || !outgoing_.empty() || receive_ || writeShut_ || descriptor_.use_count() != 1)
      return -1;
    // Unwatched, then given up as it is (no operation holds it).
    releaseReceiveBuffersLocked();
    Reactor::shared().remove(descriptor_->get(), id_);
    const int fd = descriptor_->release();
    descriptor_.reset();
    handedOver_ = true;
    writeShut_ = true;  // later sends fail
    return fd;
  }

  void receiveMessages(std::size_t maximumCount, BatchReceiveCompletion completion) override {
    if (parameters_.transport != TransportProtocol::udp) {
      Connection::receiveMessages(maximumCount, std::move(completion));
      return;
    }
    request(Receive{1, kMaxDatagram, nullptr, std::clamp<std::size_t>(maximumCount, 1, kMaxBatch), std::move(completion)});
  }

  void receiveDatagramViews(std::size_t maximumCount, DatagramViewsCompletion completion) override {
    if (parameters_.transport != TransportProtocol::udp) {
      Connection::receiveDatagramViews(maximumCount, std::move(completion));
      return;
    }
    Receive receive{1, kMaxDatagram, nullptr, std::max<std::size_t>(maximumCount, 1), nullptr};
    receive.views = std::move(completion);
    request(std::move(receive));
  }

  // Reactor thread: the socket became readable, writable or erroneous.
  void onEvents(std::uint32_t events) {
    std::lock_guard lock(mutex_);
    if (!descriptor_) return;
    if (connecting_) {
      if (!(events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) return;
      int error = 0;
      socklen_t length = sizeof error;
      if (getsockopt(descriptor_->get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
      connecting_ = false;
      if (error != 0) {
        endLocked(isWaitingError(error) ? ConnectionState::waiting : ConnectionState::failed, errnoCode(error), errnoCode(error));
        return;
      }
      becomeReadyLocked();
      return;
    }
    // A datagram flow's one-shot watch has ended with this event: what is
    // still wanted is watched for again below (a receive or a send that
    // finds nothing to do).
    if (parameters_.transport == TransportProtocol::udp) watchingReads_ = watchingWrites_ = false;
    if ((events & EPOLLERR) && !receive_ && parameters_.transport == TransportProtocol::udp) {
      int error = 0;
      socklen_t length = sizeof error;
      if (getsockopt(descriptor_->get(), SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error != 0) stashed_ = errnoCode(error);
    }
    receiveLocked();
    flushLocked();
    // Data arrived while nobody asked: the next receive takes it directly.
    if (parameters_.transport == TransportProtocol::udp && !receive_ && (events & EPOLLIN))
      watchLocked(false, watchingWrites_);
  }

 private:
  struct Outgoing {
    std::vector<std::uint8_t> data;
    std::size_t offset;
    bool final;
    bool written;
    bool errorsOnly;  // success is not reported
    SendCompletion completion;
  };
  struct Receive {
    std::size_t minimum;
    std::size_t maximum;
    ReceiveCompletion completion;  // one message or stream bytes
    std::size_t count = 0;         // or up to count datagrams at once:
    BatchReceiveCompletion batch;
    DatagramViewsCompletion views = nullptr;  // or lent where they lie
  };

  void request(Receive receive) {
    std::lock_guard lock(mutex_);
    if (state_ == ConnectionState::cancelled || state_ == ConnectionState::failed || receive_ || handedOver_) {
      failReceive(receive, errnoCode(state_ == ConnectionState::cancelled ? ECANCELED : receive_ ? EALREADY : ENOTCONN));
      return;
    }
    receive_ = std::move(receive);
    receiveLocked();
  }

  // Completes receive with error and nothing received.
  void failReceive(Receive& receive, std::error_code code) {
    if (receive.views) {
      post([completion = std::move(receive.views), code] { completion({}, code); });
    } else if (receive.batch) {
      post([completion = std::move(receive.batch), code] { completion({}, code); });
    } else {
      post([completion = std::move(receive.completion), code] { completion(std::nullopt, false, code); });
    }
  }

  template <typename F>
  void post(F&& task) {
    if (queue_) queue_->async(std::forward<F>(task));
  }

  void postLocked(SendCompletion completion, std::error_code code) {
    if (completion) post([completion = std::move(completion), code] { completion(code); });
  }

  // A flow that is not (or no longer) a datagram flow refuses count
  // datagrams, each reported; true when it did.
  bool refuseDatagramsLocked(std::size_t count, const SendCompletion& onError) {
    if (parameters_.transport == TransportProtocol::udp && state_ != ConnectionState::cancelled &&
        state_ != ConnectionState::failed)
      return false;
    const auto code = errnoCode(state_ == ConnectionState::cancelled ? ECANCELED : ENOTCONN);
    for (std::size_t i = 0; i < count; ++i) postLocked(onError, code);
    return true;
  }

  void enterLocked(ConnectionState state, std::error_code code) {
    state_ = state;
    updateDirectLocked();
    if (auto handler = stateHandler_) post([handler, state, code] { handler(state, code); });
  }

  void reportViabilityLocked(int error) {
    if (!isPathError(error) || !viable_) return;
    viable_ = false;
    if (auto handler = viabilityHandler_) post([handler] { handler(false); });
  }

  // Leaves for a final state: the socket is let go, and pending operations
  // complete with operationError (none: they stay pending until cancel).
  void endLocked(ConnectionState state, std::error_code stateError, std::error_code operationError) {
    releaseLocked();
    connecting_ = false;
    if (operationError) {
      for (auto& outgoing : outgoing_) postLocked(std::move(outgoing.completion), operationError);
      outgoing_.clear();
      queuedBytes_ = 0;
      if (receive_) {
        auto receive = std::move(*receive_);
        receive_.reset();
        failReceive(receive, operationError);
      }
    }
    enterLocked(state, state == ConnectionState::cancelled ? std::error_code{} : stateError);
  }

  void releaseLocked() {
    releaseReceiveBuffersLocked();
    if (!descriptor_) return;
    Reactor::shared().remove(descriptor_->get(), id_);
    descriptor_.reset();  // closes once no operation in flight holds it
    updateDirectLocked();
  }

  // The descriptor a datagram send may use at once, without the flow's
  // lock: the receive path holds that lock across its reads, and a sender
  // that waited for it (and woke it in turn) paid a futex call and a
  // context switch per batch.
  std::shared_ptr<SharedDescriptor> directDescriptor() const {
    std::lock_guard lock(directLock_);
    return direct_;
  }

  // Publishes whether sends may go straight out: a ready datagram flow with
  // nothing queued. Called after every change of the state, the descriptor
  // or the queue; takes the direct lock only when the answer changes.
  void updateDirectLocked() {
    SharedDescriptor* open = nullptr;
    if (parameters_.transport == TransportProtocol::udp && state_ == ConnectionState::ready && descriptor_ && outgoing_.empty())
      open = descriptor_.get();
    if (open == directShadow_) return;
    directShadow_ = open;
    std::shared_ptr<SharedDescriptor> previous;
    std::lock_guard lock(directLock_);
    previous = std::exchange(direct_, open ? descriptor_ : nullptr);
  }

  void openLocked(const std::string& address) {
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(endpoint_.port);
    if (inet_pton(AF_INET, address.c_str(), &remote.sin_addr) != 1) {
      enterLocked(ConnectionState::failed, errnoCode(EINVAL));
      return;
    }
    const bool tcp = parameters_.transport == TransportProtocol::tcp;
    int fd = ::socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      enterLocked(ConnectionState::failed, errnoCode(errno));
      return;
    }
    descriptor_ = std::make_shared<SharedDescriptor>(fd);
    if (!tcp) {
      // As large as the system allows (root may exceed the limits).
      for (auto [force, plain] : {std::pair{SO_RCVBUFFORCE, SO_RCVBUF}, std::pair{SO_SNDBUFFORCE, SO_SNDBUF}}) {
        if (setsockopt(fd, SOL_SOCKET, force, &kDatagramSocketBuffer, sizeof kDatagramSocketBuffer) != 0)
          setsockopt(fd, SOL_SOCKET, plain, &kDatagramSocketBuffer, sizeof kDatagramSocketBuffer);
      }
      // Offloads where the kernel has them: a kernel without segmentation
      // does not know the option, one without coalescing refuses it.
      if (parameters_.offloads.coalescing) {
        const int on = 1;
        coalescing_ = setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
      }
      if (parameters_.offloads.segmentation) {
        int segment = 0;
        socklen_t length = sizeof segment;
        segmenting_.store(getsockopt(fd, SOL_UDP, UDP_SEGMENT, &segment, &length) == 0);
      }
    }
    if (parameters_.requiredInterface) {
      const auto& name = parameters_.requiredInterface->name;
      std::uint32_t mark = kBypassRoutingMark;
      if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name.c_str(), static_cast<socklen_t>(name.size())) != 0 ||
          setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
        int error = errno;
        descriptor_.reset();
        enterLocked(isPathError(error) ? ConnectionState::waiting : ConnectionState::failed, errnoCode(error));
        return;
      }
    }
    // A datagram socket is watched for writing only while sends wait, and
    // for reading only while a receive waits for data: every datagram sent
    // frees buffer space and every datagram that arrives makes it readable,
    // and standing watches would wake the reactor for each one. A busy
    // receiver finds its datagrams waiting when it asks again.
    watchingReads_ = true;
    watchingWrites_ = tcp;
    // A TCP connect starts before the registration, which reports the
    // socket's state as it is when added (its events wait for this lock).
    auto startConnect = [&] { return ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0 ? 0 : errno; };
    const int connectError = tcp ? startConnect() : 0;
    if (!Reactor::shared().add(fd, id_, interest(watchingReads_, watchingWrites_, !tcp), eventsOf(weak_from_this()))) {
      int error = errno;
      descriptor_.reset();
      enterLocked(ConnectionState::failed, errnoCode(error));
      return;
    }
    if (const int error = tcp ? connectError : startConnect(); error != 0) {
      if (tcp && error == EINPROGRESS) {
        connecting_ = true;
        return;
      }
      endLocked(isWaitingError(error) ? ConnectionState::waiting : ConnectionState::failed, errnoCode(error), {});
      return;
    }
    becomeReadyLocked();
  }

  void becomeReadyLocked() {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (getsockname(descriptor_->get(), reinterpret_cast<sockaddr*>(&local), &length) == 0 && local.sin_family == AF_INET) {
      char text[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
      local_ = Endpoint{text, ntohs(local.sin_port)};
    }
    if (parameters_.transport == TransportProtocol::udp) refreshPathMtu(*descriptor_);
    enterLocked(ConnectionState::ready, {});
    receiveLocked();
    flushLocked();
  }

  void flushLocked() {
    struct Update {
      SocketConnection& self;
      ~Update() { self.updateDirectLocked(); }
    } update{*this};
    if (!descriptor_ || connecting_ || state_ != ConnectionState::ready) return;
    auto descriptor = descriptor_;
    const bool tcp = parameters_.transport == TransportProtocol::tcp;
    while (!outgoing_.empty()) {
      auto& front = outgoing_.front();
      if (front.offset < front.data.size() || (!tcp && !front.written)) {
        ssize_t sent = ::send(descriptor->get(), front.data.data() + front.offset, front.data.size() - front.offset,
                              MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0) {
          int error = errno;
          if (error == EINTR) continue;
          if (error == EAGAIN || error == EWOULDBLOCK) {  // the reactor calls again once writable
            watchLocked(watchingReads_, true);
            return;
          }
          queuedBytes_ -= front.data.size();
          postLocked(std::move(front.completion), errnoCode(error));
          outgoing_.pop_front();
          reportViabilityLocked(error);
          if (tcp) {
            endLocked(ConnectionState::failed, errnoCode(error), errnoCode(error));
            return;
          }
          continue;
        }
        front.offset += static_cast<std::size_t>(sent);
        if (!tcp) {
          counters_.sendCalls.fetch_add(1, std::memory_order_relaxed);
          counters_.datagramsSent.fetch_add(1, std::memory_order_relaxed);
        }
        if (tcp && front.offset < front.data.size()) continue;
        front.written = true;  // a datagram goes out whole or not at all
      }
      if (front.final && tcp) ::shutdown(descriptor->get(), SHUT_WR);
      queuedBytes_ -= front.data.size();
      if (!front.errorsOnly) postLocked(std::move(front.completion), {});
      outgoing_.pop_front();
    }
    if (!tcp) watchLocked(watchingReads_, false);
  }

  void watchLocked(bool readable, bool writable) {
    if ((watchingReads_ == readable && watchingWrites_ == writable) || !descriptor_) return;
    watchingReads_ = readable;
    watchingWrites_ = writable;
    Reactor::shared().watch(descriptor_->get(), id_, interest(readable, writable, parameters_.transport == TransportProtocol::udp));
  }

  void receiveLocked() {
    if (!receive_ || !descriptor_ || connecting_ || state_ != ConnectionState::ready) return;
    auto descriptor = descriptor_;
    const bool tcp = parameters_.transport == TransportProtocol::tcp;
    auto deliver = [this](std::optional<std::vector<std::uint8_t>> content, bool complete, std::error_code code) {
      auto completion = std::move(receive_->completion);
      receive_.reset();
      post([completion, content = std::move(content), complete, code]() mutable { completion(std::move(content), complete, code); });
    };
    if (stashed_) {
      auto code = std::exchange(stashed_, {});
      auto receive = std::move(*receive_);
      receive_.reset();
      failReceive(receive, code);
      return;
    }
    if (!tcp) {
      receiveDatagramsLocked(*descriptor);
      return;
    }
    // One scratch buffer per connection, allocated once.
    const std::size_t size = std::min(receive_->maximum, kMaxStreamRead);
    if (scratch_.size() < size) scratch_.resize(size);
    for (;;) {
      ssize_t got = ::recv(descriptor->get(), scratch_.data(), size, MSG_DONTWAIT);
      if (got < 0) {
        int error = errno;
        if (error == EINTR) continue;
        if (error == EAGAIN || error == EWOULDBLOCK) return;  // the reactor calls again once readable
        reportViabilityLocked(error);
        deliver(std::nullopt, false, errnoCode(error));
        endLocked(ConnectionState::failed, errnoCode(error), errnoCode(error));
        return;
      }
      if (got == 0) {
        deliver(std::nullopt, true, {});
        return;
      }
      deliver(std::vector<std::uint8_t>(scratch_.begin(), scratch_.begin() + got), false, {});
      return;
    }
  }

  // Takes up to the receive's count of datagrams (one for a single
  // receive): first those split off a coalesced message and not yet taken,
  // then what waits in the socket, read with one call into receive buffers
  // that exist only while datagrams flow. Each datagram is copied out at its
  // own size, or lent where it lies; a coalesced message is cut at the size
  // the system reports.
  void receiveDatagramsLocked(const SharedDescriptor& descriptor) {
    const bool views = static_cast<bool>(receive_->views);
    const std::size_t count = receive_->batch || views ? receive_->count : 1;
    if (splitNext_ >= split_.size()) {
      // Lent datagrams lie where the next read would go: it waits for them.
      if (lent_ > 0) return;
      if (!readLocked(descriptor, std::min(count, kMaxBatch))) return;
    }
    if (views) return lendLocked(count);
    std::vector<std::vector<std::uint8_t>> datagrams;
    datagrams.reserve(std::min(count, split_.size() - splitNext_));
    takeSplitLocked(datagrams, count);
    receiveCounters_.datagramsReceived += datagrams.size();
    auto receive = std::move(*receive_);
    receive_.reset();
    if (receive.batch) {
      post([completion = std::move(receive.batch), datagrams = std::move(datagrams)]() mutable {
        completion(std::move(datagrams), {});
      });
    } else {
      post([completion = std::move(receive.completion), content = std::move(datagrams.front())]() mutable {
        completion(std::move(content), true, {});
      });
    }
  }

  // Hands up to count of the datagrams split off to the receive where they
  // lie in the receive buffers, which stay as they are (neither read into
  // nor given back) until its completion has returned.
  void lendLocked(std::size_t count) {
    std::vector<std::span<std::uint8_t>> lent;
    lent.reserve(std::min(count, split_.size() - splitNext_));
    for (; splitNext_ < split_.size() && lent.size() < count; ++splitNext_) {
      const auto [offset, length] = split_[splitNext_];
      lent.emplace_back(area_ + offset, length);
    }
    receiveCounters_.datagramsReceived += lent.size();
    auto receive = std::move(*receive_);
    receive_.reset();
    ++lent_;
    post([self = shared_from_this(), completion = std::move(receive.views), lent = std::move(lent)] {
      struct Return {
        SocketConnection& flow;
        ~Return() {
          std::lock_guard lock(flow.mutex_);
          --flow.lent_;
          // A receive asked meanwhile reads now; one that cannot (no
          // memory) ends with the error rather than wait for nothing.
          if (flow.lent_ != 0 || !flow.receive_) return;
          try {
            flow.receiveLocked();
          } catch (...) {
            if (!flow.receive_) return;
            auto receive = std::move(*flow.receive_);
            flow.receive_.reset();
            try {
              flow.failReceive(receive, errnoCode(ENOMEM));
            } catch (...) {
            }
          }
        }
      } back{*self};
      completion(lent, {});
    });
  }

  // One read of what waits in the socket into the receive buffers (mapped
  // if need be), split into datagrams; false when it ended the receive
  // (nothing waits: watched for; an error: reported).
  bool readLocked(const SharedDescriptor& descriptor, std::size_t count) {
    if (!area_) {
      void* area = ::mmap(nullptr, kMaxBatch * kMaxDatagram, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (area == MAP_FAILED) throw std::bad_alloc();
      area_ = static_cast<std::uint8_t*>(area);
    }
    areaUsed_ = true;
    scheduleTrimLocked();
    const std::size_t slots = std::min(count, coalescing_ ? kCoalescedSlots : kMaxBatch);
    union Control {
      cmsghdr header;
      char bytes[CMSG_SPACE(sizeof(int))];
    };
    mmsghdr headers[kMaxBatch] = {};
    iovec parts[kMaxBatch];
    Control controls[kMaxBatch];
    for (std::size_t i = 0; i < slots; ++i) {
      parts[i] = {area_ + i * kMaxDatagram, kMaxDatagram};
      headers[i].msg_hdr.msg_iov = &parts[i];
      headers[i].msg_hdr.msg_iovlen = 1;
      if (coalescing_) {
        headers[i].msg_hdr.msg_control = controls[i].bytes;
        headers[i].msg_hdr.msg_controllen = sizeof controls[i].bytes;
      }
    }
    int got;
    do {
      got = ::recvmmsg(descriptor.get(), headers, static_cast<unsigned>(slots), MSG_DONTWAIT, nullptr);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      const int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK) {  // the reactor calls again once readable
        watchLocked(true, watchingWrites_);
        return false;
      }
      reportViabilityLocked(error);
      auto receive = std::move(*receive_);
      receive_.reset();
      failReceive(receive, errnoCode(error));
      return false;
    }
    ++receiveCounters_.receiveCalls;
    split_.clear();
    splitNext_ = 0;
    for (int i = 0; i < got; ++i) {
      const std::size_t offset = static_cast<std::size_t>(i) * kMaxDatagram;
      const std::size_t length = headers[i].msg_len;
      std::size_t segment = 0;
      if (coalescing_) {
        for (cmsghdr* cmsg = CMSG_FIRSTHDR(&headers[i].msg_hdr); cmsg; cmsg = CMSG_NXTHDR(&headers[i].msg_hdr, cmsg)) {
          if (cmsg->cmsg_level == SOL_UDP && cmsg->cmsg_type == UDP_GRO && cmsg->cmsg_len >= CMSG_LEN(sizeof(int))) {
            int size;
            std::memcpy(&size, CMSG_DATA(cmsg), sizeof size);
            if (size > 0) segment = static_cast<std::size_t>(size);
          }
        }
      }
      if (segment == 0 || segment >= length) {
        split_.emplace_back(offset, length);
        continue;
      }
      ++receiveCounters_.coalescedReceives;
      for (std::size_t at = 0; at < length; at += segment) split_.emplace_back(offset + at, std::min(segment, length - at));
    }
    return true;
  }

  // Copies up to count of the datagrams split off and not yet taken.
  void takeSplitLocked(std::vector<std::vector<std::uint8_t>>& datagrams, std::size_t count) {
    for (; splitNext_ < split_.size() && datagrams.size() < count; ++splitNext_) {
      const auto [offset, length] = split_[splitNext_];
      datagrams.emplace_back(area_ + offset, area_ + offset + length);
    }
  }

  // While the receive buffers exist, a check every kReceiveBufferIdle gives
  // them back once a whole period passed without a read.
  void scheduleTrimLocked() {
    if (trimScheduled_) return;
    trimScheduled_ = true;
    std::weak_ptr<SocketConnection> weak = weak_from_this();
    sender().asyncAfter(kReceiveBufferIdle, [weak] {
      if (auto self = weak.lock()) {
        std::lock_guard lock(self->mutex_);
        self->trimScheduled_ = false;
        if ((std::exchange(self->areaUsed_, false) || self->lent_ > 0) && self->area_)
          self->scheduleTrimLocked();
        else if (self->splitNext_ >= self->split_.size())
          self->releaseReceiveBuffersLocked();
      }
    });
  }

  void releaseReceiveBuffersLocked() {
    if (area_) ::munmap(area_, kMaxBatch * kMaxDatagram);
    area_ = nullptr;
    std::vector<std::pair<std::size_t, std::size_t>>().swap(split_);
    splitNext_ = 0;
  }

  // The path's MTU as the connected socket knows it now.
  std::size_t refreshPathMtu(const SharedDescriptor& descriptor) {
    int mtu = 0;
    socklen_t length = sizeof mtu;
    const std::size_t value =
        getsockopt(descriptor.get(), IPPROTO_IP, IP_MTU, &mtu, &length) == 0 && mtu > 0 ? static_cast<std::size_t>(mtu) : 65535;
    pathMtu_.store(value);
    return value;
  }

  const Endpoint endpoint_;
  const ConnectionParameters parameters_;
  const std::shared_ptr<Resolver> resolver_;
  const std::shared_ptr<GlobalQueue> global_;
  const std::uint64_t id_;

  mutable std::mutex mutex_;
  std::shared_ptr<SerialQueue> queue_;
  ConnectionState state_ = ConnectionState::setup;
  StateHandler stateHandler_;
  FlagHandler viabilityHandler_;
  FlagHandler betterPathHandler_;
  std::shared_ptr<SharedDescriptor> descriptor_;
  bool connecting_ = false;
  bool watchingReads_ = false;
  bool watchingWrites_ = false;
  bool writeShut_ = false;
  bool handedOver_ = false;  // the socket was taken over (takeSocket)
  bool viable_ = true;
  std::deque<Outgoing> outgoing_;
  std::size_t queuedBytes_ = 0;
  std::optional<Receive> receive_;
  std::vector<std::uint8_t> scratch_;  // TCP reads
  // Receive buffers of a datagram flow: kMaxBatch slots of kMaxDatagram,
  // mapped while datagrams flow; the datagrams split off coalesced messages
  // (offset and length in the slots) and the next of them to hand out.
  std::uint8_t* area_ = nullptr;
  std::vector<std::pair<std::size_t, std::size_t>> split_;
  std::size_t splitNext_ = 0;
  bool areaUsed_ = false;
  // Receives whose completions hold datagrams lent from the buffers.
  std::size_t lent_ = 0;
  bool trimScheduled_ = false;
  bool coalescing_ = false;
  std::atomic<bool> segmenting_{false};
  std::atomic<std::size_t> pathMtu_{0};
  struct {
    std::atomic<std::uint64_t> sendCalls{0}, datagramsSent{0}, segmentedSends{0};
  } counters_;
  struct {
    std::uint64_t receiveCalls = 0, datagramsReceived = 0, coalescedReceives = 0;
  } receiveCounters_;
  std::atomic<std::size_t> waitingBatchBytes_{0};  // handed over in batches, not yet sent
  // The descriptor while sends may go straight out (updateDirectLocked),
  // and which one that is, as last published (under mutex_).
  mutable std::mutex directLock_;
  std::shared_ptr<SharedDescriptor> direct_;
  SharedDescriptor* directShadow_ = nullptr;
  std::error_code stashed_;
  std::optional<Endpoint> local_;
};

Reactor::Handler eventsOf(std::weak_ptr<SocketConnection> connection) {
  return [connection = std::move(connection)](std::uint32_t events) {
    if (auto self = connection.lock()) self->onEvents(events);
  };
}

}  // namespace

std::optional<DatagramCounters> datagramCounters(const Connection& connection) {
  if (auto socket = dynamic_cast<const SocketConnection*>(&connection)) return socket->counters();
  return std::nullopt;
}

const std::error_category& resolverCategory() {
  static const ResolverCategory category;
  return category;
}

SocketConnectionFactory::SocketConnectionFactory(std::shared_ptr<Resolver> resolver, std::shared_ptr<GlobalQueue> global)
    : resolver_(std::move(resolver)), global_(std::move(global)) {}

std::shared_ptr<Connection> SocketConnectionFactory::makeConnection(const Endpoint& endpoint, const ConnectionParameters& parameters) {
  return std::make_shared<SocketConnection>(endpoint, parameters, resolver_, global_);
}

}  // namespace kvr::platform
