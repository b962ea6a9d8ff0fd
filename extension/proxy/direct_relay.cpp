/*
 * Carries one claimed flow over a required physical interface. After the flow opens, TCP connects
 * to the flow's remote endpoint and either splices the socket into the flow or pumps data both
 * ways; UDP reads batches of datagrams and sends each through a connection per destination,
 * writing replies back with that destination. State is changed on the serial queue: system
 * callbacks hop there through onQueue, and guarded turns any exception into close. close runs
 * once, cancels the idle timer and all connections, closes the flow and calls finished; traffic
 * re-arms the idle timer.
 */
#include "extension/proxy/direct_relay.h"

#include <utility>

namespace kvr {
namespace {
using platform::Connection;
using platform::ConnectionState;
using platform::MessageContext;
using platform::TransportProtocol;
using platform::proxy::AppProxyTCPFlow;
using platform::proxy::AppProxyUDPFlow;
using platform::proxy::FlowEndpoint;
using platform::proxy::OptionalError;
}  // namespace

// Accepts 1 to 5 decimal digits worth 1 to 65535: "443" gives 443, while "", "0", "65536" and
// "+80" give none. Five digits stay below 100000, so value cannot overflow.
std::optional<std::uint16_t> parsePort(const std::string& text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::shared_ptr<DirectRelay> DirectRelay::create(std::shared_ptr<platform::proxy::AppProxyFlow> flow,
                                                 platform::NetworkInterface interface,
                                                 std::shared_ptr<platform::SerialQueue> queue, std::function<void()> finished,
                                                 std::shared_ptr<platform::ConnectionFactory> connections) {
  return std::shared_ptr<DirectRelay>(
      new DirectRelay(std::move(flow), std::move(interface), std::move(queue), std::move(finished), std::move(connections)));
}

DirectRelay::DirectRelay(std::shared_ptr<platform::proxy::AppProxyFlow> flow, platform::NetworkInterface interface,
                         std::shared_ptr<platform::SerialQueue> queue, std::function<void()> finished,
                         std::shared_ptr<platform::ConnectionFactory> connections)
    : flow_(std::move(flow)),
      interface_(std::move(interface)),
      queue_(std::move(queue)),
      finished_(std::move(finished)),
      factory_(std::move(connections)) {}

void DirectRelay::guarded(const std::function<void()>& work) {
  try {
    work();
  } catch (...) {
    // Nothing may escape into the queue or the system's thread: the relay ends.
    try {
      close();
    } catch (...) {
    }
  }
}

// The strong self in the task keeps the relay alive until the queued work has run.
void DirectRelay::onQueue(std::function<void(DirectRelay&)> work) {
  auto self = shared_from_this();
  queue_->async([self, work = std::move(work)] { self->guarded([&] { work(*self); }); });
}

void DirectRelay::armIdle() { armIdle(kIdleTimeout); }

// The previous timer is cancelled first, so only one is pending; it holds the relay weakly and
// does not keep it alive.
void DirectRelay::armIdle(platform::Duration delay) {
  if (idle_) idle_->cancel();
  std::weak_ptr<DirectRelay> weak = weak_from_this();
  idle_ = queue_->asyncAfter(delay, [weak] {
    if (auto self = weak.lock()) self->guarded([&] { self->idleExpired(); });
  });
}

// Spliced bytes are not seen by the relay, so the flow's last splice time decides: quiet for a
// third of the timeout re-arms for the remaining two thirds; otherwise the relay closes.
void DirectRelay::idleExpired() {
  if (closed_) return;
  // Spliced bytes pass by the relay: the flow knows when they last moved.
  if (spliced_) {
    auto flow = std::static_pointer_cast<AppProxyTCPFlow>(flow_);
    const auto quiet = std::chrono::steady_clock::now() - flow->lastSpliced();
    if (quiet < kIdleTimeout)
      return armIdle(std::chrono::duration_cast<platform::Duration>(kIdleTimeout - quiet));
  }
  close();
}

// The idle timer is armed before the open, so a flow that never answers still closes after the
// timeout.
void DirectRelay::start() {
  guarded([&] {
    armIdle();
    auto self = shared_from_this();
    flow_->open(std::nullopt, [self](OptionalError error) {
      try {
        // Answered at once on the queue (an accepted connection is open
        // already): the relay goes on without a second turn of the queue,
        // so that its connection starts before other queued work.
        if (self->queue_->isCurrent()) return self->guarded([&] { self->opened(error); });
        self->onQueue([error](DirectRelay& relay) { relay.opened(error); });
      } catch (...) {
      }
    });
  });
}

// closed_ is set first so re-entrant calls return. connections_ is emptied before the cancels, so
// handlers that run during them find no connection, and finished is called last and only once.
void DirectRelay::close() {
  if (closed_) return;
  closed_ = true;
  if (idle_) idle_->cancel();
  idle_.reset();
  auto connections = std::exchange(connections_, {});
  for (auto& [key, connection] : connections) connection->cancel();
  connections.clear();
  flow_->closeReadWithError(std::nullopt);
  flow_->closeWriteWithError(std::nullopt);
  auto finished = std::exchange(finished_, nullptr);
  if (finished) finished();
}

// A flow that is neither TCP nor UDP is closed.
void DirectRelay::opened(OptionalError error) {
  if (closed_) return;
  if (error) return close();
  if (auto tcp = std::dynamic_pointer_cast<AppProxyTCPFlow>(flow_)) return startTcp(tcp);
  if (std::dynamic_pointer_cast<AppProxyUDPFlow>(flow_)) return readBatch();
  close();
}

// Returns null for a non-host endpoint, a port parsePort rejects, or a hostname with a colon;
// callers close the relay on null.
std::shared_ptr<Connection> DirectRelay::makeConnection(const FlowEndpoint& endpoint, TransportProtocol transport) {
  if (endpoint.kind != FlowEndpoint::Kind::host) return nullptr;
  auto port = parsePort(endpoint.port);
  if (!port) return nullptr;
  if (endpoint.hostname.find(':') != std::string::npos) return nullptr;  // IPv6 is not relayed
  platform::ConnectionParameters parameters;
  parameters.transport = transport;
  parameters.requiredInterface = interface_;  // the sockets are IPv4 only
  return factory_->makeConnection(platform::Endpoint{endpoint.hostname, *port}, parameters);
}

// waiting counts as failure like failed; ready calls ready, which may be null for UDP.
void DirectRelay::watchState(const std::shared_ptr<Connection>& connection, std::function<void(DirectRelay&)> ready) {
  // Held weakly: a connection's handler does not keep its relay alive.
  std::weak_ptr<DirectRelay> weak = weak_from_this();
  connection->setStateUpdateHandler([weak, ready = std::move(ready)](ConnectionState state, std::error_code) {
    auto self = weak.lock();
    if (!self) return;
    self->guarded([&] {
      if (self->closed_) return;
      // A connection that cannot be made over the required interface is
      // given up at once.
      if (state == ConnectionState::waiting || state == ConnectionState::failed) return self->close();
      if (state == ConnectionState::ready && ready) ready(*self);
    });
  });
}

// --- TCP ---

void DirectRelay::startTcp(const std::shared_ptr<AppProxyTCPFlow>& flow) {
  // The single TCP connection lives under the key "tcp".
  auto connection = makeConnection(flow->remoteEndpoint(), TransportProtocol::tcp);
  if (!connection) return close();
  connections_["tcp"] = connection;
  watchState(connection, [](DirectRelay& relay) {
    // A second ready state must not start the pumps or the splice twice.
    if (relay.tcpRelaying_) return;
    relay.tcpRelaying_ = true;
    if (relay.spliceTcp()) return;
    relay.readFromTcpFlow();
    relay.receiveFromTcpConnection();
  });
  connection->start(queue_);
}

// Where the system can, the bytes move between the flow and the
// connection's socket inside it, with the same ends: the application's end
// of stream half-closes the connection, the remote's (after its last data
// reached the application) or any failure closes the relay.
bool DirectRelay::spliceTcp() {
  auto flow = std::static_pointer_cast<AppProxyTCPFlow>(flow_);
  auto it = connections_.find("tcp");
  if (it == connections_.end() || !flow->canSplice()) return false;
  // A negative socket means the connection kept it, and the relay falls back to pumping data
  // itself.
  const int socket = it->second->takeSocket();
  if (socket < 0) return false;
  spliced_ = true;
  auto self = shared_from_this();
  // Any end of the splice, with or without error, closes the relay on the queue.
  flow->spliceWith(socket, [self](OptionalError) {
    try {
      self->onQueue([](DirectRelay& relay) { relay.close(); });
    } catch (...) {
    }
  });
  return true;
}

// One chunk is read, sent, and only then is the next read issued, so at most one chunk is in
// flight toward the remote.
void DirectRelay::readFromTcpFlow() {
  auto flow = std::static_pointer_cast<AppProxyTCPFlow>(flow_);
  auto self = shared_from_this();
  flow->readData([self](std::optional<Bytes> data, OptionalError error) {
    try {
      self->onQueue([data = std::move(data), error](DirectRelay& relay) mutable {
        if (relay.closed_) return;
        if (error || !data) return relay.close();
        relay.armIdle();
        auto it = relay.connections_.find("tcp");
        if (it == relay.connections_.end()) return relay.close();
        // Empty data is the application's end of stream, sent as the final message so the
        // connection half-closes.
        const bool final = data->empty();
        auto self = relay.shared_from_this();
        auto sent = [self, final](std::error_code sendError) {
          self->guarded([&] {
            if (self->closed_) return;
            if (sendError) return self->close();
            if (!final) self->readFromTcpFlow();
            // After the application's end of stream the relay stops reading
            // and stays open for the remote's replies.
          });
        };
        if (final) {
          it->second->send(std::nullopt, MessageContext::finalMessage, true, sent);
        } else {
          it->second->send(std::move(*data), MessageContext::defaultMessage, true, sent);
        }
      });
    } catch (...) {
    }
  });
}

// Each receive takes 1 to kMaxReceive bytes and the next starts only after writeData completes.
// Empty content without completion just receives again; a complete message closes the relay once
// its data is written.
void DirectRelay::receiveFromTcpConnection() {
  auto it = connections_.find("tcp");
  if (it == connections_.end()) return close();
  auto self = shared_from_this();
  it->second->receive(1, kMaxReceive,
                      [self](std::optional<std::vector<std::uint8_t>> content, bool isComplete, std::error_code error) {
                        self->guarded([&] {
                          if (self->closed_) return;
                          if (error) return self->close();
                          self->armIdle();
                          if (!content || content->empty()) {
                            if (isComplete) return self->close();
                            return self->receiveFromTcpConnection();
                          }
                          auto flow = std::static_pointer_cast<AppProxyTCPFlow>(self->flow_);
                          flow->writeData(std::move(*content), [self, isComplete](OptionalError writeError) {
                            try {
                              self->onQueue([writeError, isComplete](DirectRelay& relay) {
                                if (relay.closed_) return;
                                if (writeError || isComplete) return relay.close();
                                relay.receiveFromTcpConnection();
                              });
                            } catch (...) {
                            }
                          });
                        });
                      });
}

// --- UDP ---

void DirectRelay::readBatch() {
  // A batch closes the relay on error, on a missing part, when data and endpoint counts differ,
  // when empty, above kMaxBatch, or with any non-host endpoint.
  auto flow = std::static_pointer_cast<AppProxyUDPFlow>(flow_);
  auto self = shared_from_this();
  flow->readDatagrams([self](std::optional<std::vector<Bytes>> datagrams,
                             std::optional<std::vector<FlowEndpoint>> endpoints, OptionalError error) {
    try {
      self->onQueue([datagrams = std::move(datagrams), endpoints = std::move(endpoints), error](DirectRelay& relay) mutable {
        if (relay.closed_) return;
        // An empty batch is how the flow reports its end.
        if (error || !datagrams || !endpoints || datagrams->size() != endpoints->size() || datagrams->empty() ||
            datagrams->size() > kMaxBatch) {
          return relay.close();
        }
        for (const auto& endpoint : *endpoints) {
          if (endpoint.kind != FlowEndpoint::Kind::host) return relay.close();
        }
        relay.sendDatagram(std::make_shared<std::vector<Bytes>>(std::move(*datagrams)),
                           std::make_shared<std::vector<FlowEndpoint>>(std::move(*endpoints)), 0);
      });
    } catch (...) {
    }
  });
}

// Sends a batch's datagrams one at a time in order, each after the previous send completes, then
// reads the next batch. The shared vectors let each callback continue the same batch without
// copying it.
void DirectRelay::sendDatagram(std::shared_ptr<std::vector<Bytes>> datagrams,
                               std::shared_ptr<std::vector<FlowEndpoint>> endpoints, std::size_t index) {
  if (closed_) return;
  if (index == datagrams->size()) return readBatch();
  Bytes& datagram = (*datagrams)[index];
  const FlowEndpoint& endpoint = (*endpoints)[index];
  if (datagram.size() > kMaxDatagram) return close();
  const std::string key = endpoint.hostname + ":" + endpoint.port;
  auto it = connections_.find(key);
  if (it == connections_.end()) {
    if (connections_.size() >= kMaxDestinations) return close();
    auto connection = makeConnection(endpoint, TransportProtocol::udp);
    if (!connection) return close();
    it = connections_.emplace(key, connection).first;
    watchState(connection, nullptr);
    connection->start(queue_);
    // Replies are received from the moment the connection is created; starting it and its receive
    // may already have closed the relay, hence the check.
    receiveFromUdpConnection(connection, endpoint);
    if (closed_) return;
  }
  armIdle();
  auto self = shared_from_this();
  it->second->send(std::move(datagram), MessageContext::defaultMessage, true,
                   [self, datagrams, endpoints, index](std::error_code error) {
                     self->guarded([&] {
                       if (self->closed_) return;
                       if (error) return self->close();
                       self->sendDatagram(datagrams, endpoints, index + 1);
                     });
                   });
}

// Each reply goes to the flow with this destination as its endpoint, and the next receive waits
// for that write; a missing reply or any error closes the relay.
void DirectRelay::receiveFromUdpConnection(std::shared_ptr<Connection> connection, FlowEndpoint endpoint) {
  auto self = shared_from_this();
  connection->receiveMessage([self, connection, endpoint](std::optional<std::vector<std::uint8_t>> content, bool,
                                                          std::error_code error) {
    self->guarded([&] {
      if (self->closed_) return;
      if (error || !content) return self->close();
      self->armIdle();
      auto flow = std::static_pointer_cast<AppProxyUDPFlow>(self->flow_);
      flow->writeDatagrams({std::move(*content)}, {endpoint}, [self, connection, endpoint](OptionalError writeError) {
        try {
          self->onQueue([connection, endpoint, writeError](DirectRelay& relay) {
            if (relay.closed_) return;
            if (writeError) return relay.close();
            relay.receiveFromUdpConnection(connection, endpoint);
          });
        } catch (...) {
        }
      });
    });
  });
}

}  // namespace kvr
