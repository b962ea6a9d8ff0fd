// Outgoing UDP and TCP connections bound to a required network interface.
//
// A Connection goes through the states setup -> preparing -> ready, or ends
// in waiting/failed; cancel() ends it in cancelled. Every handler and every
// completion runs on the SerialQueue given to start(). send() may be called
// from any thread. The socket's descriptor is shared by every operation in
// flight and closed only when the last of them lets go of it, so a send that
// races a cancel can never write into a descriptor number reused meanwhile.
//
// On Linux a required interface means SO_BINDTODEVICE plus the routing mark
// below, so that the connection's traffic leaves on that interface and never
// enters the tunnel device (whose routing rule skips marked packets).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/dispatch/reactor.h"  // the connections' Reactor::shared()
#include "platform/pathmonitor/path_monitor.h"  // NetworkInterface
#include "platform/resolver/resolver.h"

namespace kvr::platform {

// Packets of connections with a required interface carry this mark; the
// tunnel's routing rule sends only unmarked packets into the tunnel.
inline constexpr std::uint32_t kBypassRoutingMark = 0x4b56;

// Datagrams in the order they are to leave: copies laid end to end in one
// buffer, or datagrams the batch borrows from memory that `keeper` keeps
// alive until the batch is gone.
struct DatagramBatch {
  std::vector<std::uint8_t> bytes;  // the copies
  std::vector<std::size_t> sizes;   // every datagram's size, in order
  std::vector<const std::uint8_t*> borrowed;  // where each lies; nullptr: a copy in bytes
  std::shared_ptr<const void> keeper;
  void add(std::span<const std::uint8_t> datagram) {
    bytes.insert(bytes.end(), datagram.begin(), datagram.end());
    sizes.push_back(datagram.size());
    borrowed.push_back(nullptr);
  }
  // The datagram is not copied: its memory must outlive the batch, which
  // `keeper` may see to.
  void borrow(std::span<const std::uint8_t> datagram) {
    sizes.push_back(datagram.size());
    borrowed.push_back(datagram.data());
    borrowedBytes += datagram.size();
  }
  // The bytes of all datagrams.
  std::size_t byteCount() const { return bytes.size() + borrowedBytes; }
  // Views of the datagrams, valid while the batch is unchanged.
  std::vector<std::span<const std::uint8_t>> datagrams() const {
    std::vector<std::span<const std::uint8_t>> out;
    out.reserve(sizes.size());
    std::size_t offset = 0;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      const std::uint8_t* lent = i < borrowed.size() ? borrowed[i] : nullptr;
      if (lent) {
        out.emplace_back(lent, sizes[i]);
      } else {
        out.emplace_back(bytes.data() + offset, sizes[i]);
        offset += sizes[i];
      }
    }
    return out;
  }

 private:
  std::size_t borrowedBytes = 0;
};

// A host (name or dotted address) and a port.
struct Endpoint {
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const Endpoint&) const = default;
};

enum class TransportProtocol { udp, tcp };

// UDP offloads of the system, each used where the kernel and the device
// allow it and given up cleanly where they refuse.
struct DatagramOffloads {
  // Runs of datagrams of one size (the last may be shorter) leave as one
  // segmented send (UDP_SEGMENT), cut into datagrams by the kernel or the
  // device, in order.
  bool segmentation = true;
  // Datagrams the system coalesced on the way in (UDP_GRO) arrive in one
  // read and are split again here, in order.
  bool coalescing = true;
};

struct ConnectionParameters {
  TransportProtocol transport = TransportProtocol::udp;
  // The interface every packet must use; nothing lets the routing decide.
  std::optional<NetworkInterface> requiredInterface;
  DatagramOffloads offloads;
};

enum class ConnectionState { setup, waiting, preparing, ready, failed, cancelled };

// The message context of a send: the default one, or the final message that
// ends the sending side (TCP: a half-close once the data before it is out).
enum class MessageContext { defaultMessage, finalMessage };

// Errors are std::error_code values: errno values in the system category,
// and resolver failures in resolverCategory().
const std::error_category& resolverCategory();

class Connection {
 public:
  using StateHandler = std::function<void(ConnectionState, std::error_code)>;
  using FlagHandler = std::function<void(bool)>;
  using SendCompletion = std::function<void(std::error_code)>;
  // content: the bytes received (nothing when none arrived); isComplete: the
  // message (UDP) or the stream (TCP, remote end of stream) is complete.
  using ReceiveCompletion = std::function<void(std::optional<std::vector<std::uint8_t>> content, bool isComplete, std::error_code)>;

  virtual ~Connection() = default;

  // Handlers; set them before start().
  virtual void setStateUpdateHandler(StateHandler handler) = 0;
  // Called with false when the path can no longer carry the connection.
  virtual void setViabilityUpdateHandler(FlagHandler handler) = 0;
  // Called with true when a better path than the current one is available.
  virtual void setBetterPathUpdateHandler(FlagHandler handler) = 0;

  // Starts connecting; handlers and completions run on queue.
  virtual void start(std::shared_ptr<SerialQueue> queue) = 0;
  // Ends the connection; pending operations complete with ECANCELED.
  virtual void cancel() = 0;

  virtual ConnectionState state() const = 0;
  virtual const Endpoint& endpoint() const = 0;
  // The local address and port of the current path once ready.
  virtual std::optional<Endpoint> localEndpoint() const = 0;

  // Sends content (nothing with the final context: only end the sending
  // side) as one message; completion reports when it was processed.
  virtual void send(std::optional<std::vector<std::uint8_t>> content, MessageContext context, bool isComplete,
                    SendCompletion completion) = 0;
  // UDP: sends one datagram and calls onError (on the queue) only when it
  // fails; a success costs no trip through the queue. The bytes are copied
  // only when they cannot leave at once. For data paths that send many
  // datagrams and act on failures alone.
  virtual void sendDatagram(std::span<const std::uint8_t> datagram, SendCompletion onError) {
    send(std::vector<std::uint8_t>(datagram.begin(), datagram.end()), MessageContext::defaultMessage, true,
         [onError = std::move(onError)](std::error_code error) {
           if (error && onError) onError(error);
         });
  }
  // UDP: sends the datagrams in order as sendDatagram would, each failure
  // reported through onError, with as few system calls as the system allows.
  virtual void sendDatagrams(std::span<const std::span<const std::uint8_t>> datagrams, const SendCompletion& onError) {
    for (auto datagram : datagrams) sendDatagram(datagram, onError);
  }
  // UDP: takes the batch and returns at once; its datagrams leave in order
  // from a thread of the system's, as sendDatagrams would send them. More
  // than the flow's queue holds waiting there is refused, reported through
  // onError (ENOBUFS) like every failure.
  virtual void sendDatagramBatch(DatagramBatch batch, SendCompletion onError) { sendDatagrams(batch.datagrams(), onError); }
  // UDP: the same batch sent on the caller's thread, whatever its size, as
  // sendDatagrams sends it; behind batches handed over before and still
  // waiting, it joins them instead (sendDatagramBatch), so that it never
  // overtakes them. For a thread whose own work is to send: no hand-off.
  virtual void sendDatagramBatchNow(DatagramBatch batch, SendCompletion onError) { sendDatagramBatch(std::move(batch), std::move(onError)); }
  // TCP: receives between minimumLength and maximumLength bytes.
  virtual void receive(std::size_t minimumLength, std::size_t maximumLength, ReceiveCompletion completion) = 0;
  // UDP: receives one datagram.
  virtual void receiveMessage(ReceiveCompletion completion) = 0;
  // TCP, ready, with nothing sent or received still waiting: hands the
  // connected socket over (the caller closes it); the connection no longer
  // uses it, keeps its state, and fails later sends and receives with
  // ENOTCONN. -1 when it cannot (nothing changes then).
  virtual int takeSocket() { return -1; }
  // UDP: receives the datagrams waiting, at least one and at most
  // maximumCount, in arrival order; with an error, those that came before
  // it (if any).
  using BatchReceiveCompletion = std::function<void(std::vector<std::vector<std::uint8_t>> datagrams, std::error_code)>;
  virtual void receiveMessages(std::size_t maximumCount, BatchReceiveCompletion completion) {
    receiveMessage([completion = std::move(completion)](std::optional<std::vector<std::uint8_t>> content, bool,
                                                        std::error_code error) {
      std::vector<std::vector<std::uint8_t>> datagrams;
      if (content) datagrams.push_back(std::move(*content));
      completion(std::move(datagrams), error);
    });
    (void)maximumCount;
  }
  // UDP: receives as receiveMessages does, the datagrams lent where the
  // flow received them (no copy): they may be changed in place and are
  // valid until the completion returns; the flow receives nothing more
  // into that memory before. By default copies that receiveMessages made.
  using DatagramViewsCompletion = std::function<void(std::span<const std::span<std::uint8_t>> datagrams, std::error_code)>;
  virtual void receiveDatagramViews(std::size_t maximumCount, DatagramViewsCompletion completion) {
    receiveMessages(maximumCount, [completion = std::move(completion)](std::vector<std::vector<std::uint8_t>> datagrams,
                                                                       std::error_code error) {
      std::vector<std::span<std::uint8_t>> views(datagrams.begin(), datagrams.end());
      completion(views, error);
    });
  }
};

class ConnectionFactory {
 public:
  virtual ~ConnectionFactory() = default;
  // A new connection in state setup; nothing happens until start().
  virtual std::shared_ptr<Connection> makeConnection(const Endpoint& endpoint, const ConnectionParameters& parameters) = 0;
};

// Real sockets. Host names are resolved with resolver (IPv4 only).
class SocketConnectionFactory final : public ConnectionFactory {
 public:
  explicit SocketConnectionFactory(std::shared_ptr<Resolver> resolver = std::make_shared<SystemResolver>(),
                                   std::shared_ptr<GlobalQueue> global = std::make_shared<ThreadGlobalQueue>());
  std::shared_ptr<Connection> makeConnection(const Endpoint& endpoint, const ConnectionParameters& parameters) override;

 private:
  std::shared_ptr<Resolver> resolver_;
  std::shared_ptr<GlobalQueue> global_;
};

// What a socket flow's datagram path has done so far: system calls and the
// datagrams they moved, and the offloads still in use.
struct DatagramCounters {
  std::uint64_t sendCalls = 0;  // sendmmsg calls that sent something
  std::uint64_t datagramsSent = 0;
  std::uint64_t segmentedSends = 0;  // messages that carried a run of datagrams
  std::uint64_t receiveCalls = 0;    // recvmmsg calls that received something
  std::uint64_t datagramsReceived = 0;
  std::uint64_t coalescedReceives = 0;  // messages that held more than one datagram
  bool segmentation = false;            // sends are segmented (still)
  bool coalescing = false;              // receives may be coalesced
  bool receiveBuffers = false;          // receive buffers are held now
};
// The counters of a flow made by SocketConnectionFactory; none for others.
std::optional<DatagramCounters> datagramCounters(const Connection& connection);

// A socket descriptor shared by the operations that use it; closed when the
// last owner lets go.
class SharedDescriptor {
 public:
  explicit SharedDescriptor(int fd) : fd_(fd) {}
  ~SharedDescriptor();
  SharedDescriptor(const SharedDescriptor&) = delete;
  SharedDescriptor& operator=(const SharedDescriptor&) = delete;
  int get() const { return fd_; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace kvr::platform
