// Test double of Connection: nothing touches the network. The test drives
// the states, the incoming data and the outcome of sends; handlers and
// completions are posted to the queue given to start(), as the real one does.
#pragma once

#include <deque>
#include <mutex>

#include "platform/connection/connection.h"

namespace kvr::platform {

class FakeConnection final : public Connection, public std::enable_shared_from_this<FakeConnection> {
 public:
  struct Sent {
    std::optional<std::vector<std::uint8_t>> content;
    MessageContext context;
    bool isComplete;
  };

  FakeConnection(Endpoint endpoint, ConnectionParameters parameters);

  void setStateUpdateHandler(StateHandler handler) override;
  void setViabilityUpdateHandler(FlagHandler handler) override;
  void setBetterPathUpdateHandler(FlagHandler handler) override;
  void start(std::shared_ptr<SerialQueue> queue) override;
  void cancel() override;
  ConnectionState state() const override;
  const Endpoint& endpoint() const override { return endpoint_; }
  std::optional<Endpoint> localEndpoint() const override;
  void send(std::optional<std::vector<std::uint8_t>> content, MessageContext context, bool isComplete,
            SendCompletion completion) override;
  void receive(std::size_t minimumLength, std::size_t maximumLength, ReceiveCompletion completion) override;
  void receiveMessage(ReceiveCompletion completion) override;

  // --- control surface ---
  const ConnectionParameters& parameters() const { return parameters_; }
  bool started() const;
  bool cancelled() const;
  // Moves to state (posting the state handler); ready also needs a local
  // endpoint set beforehand if the caller reads one.
  void setState(ConnectionState state, std::error_code error = {});
  void setLocalEndpoint(std::optional<Endpoint> local);
  void setViable(bool viable);
  void setBetterPathAvailable(bool available);
  // Queues incoming content; a waiting receive completes with it.
  void deliver(std::optional<std::vector<std::uint8_t>> content, bool isComplete = true, std::error_code error = {});
  // True while a receive waits for content.
  bool receiving() const;
  // Everything sent so far (thread-safe copy).
  std::vector<Sent> sent() const;
  // The error that the next sends complete with (none: success).
  void setSendError(std::error_code error);
  // When false, sends stay pending until completeSends() is called.
  void setAutoCompleteSends(bool automatic);
  void completeSends(std::error_code error = {});

 private:
  struct Incoming {
    std::optional<std::vector<std::uint8_t>> content;
    bool isComplete;
    std::error_code error;
  };
  void post(Task task);
  void pumpLocked();

  const Endpoint endpoint_;
  const ConnectionParameters parameters_;
  mutable std::mutex mutex_;
  std::shared_ptr<SerialQueue> queue_;
  ConnectionState state_ = ConnectionState::setup;
  StateHandler stateHandler_;
  FlagHandler viabilityHandler_;
  FlagHandler betterPathHandler_;
  std::optional<Endpoint> local_;
  std::vector<Sent> sent_;
  std::error_code sendError_;
  bool autoComplete_ = true;
  std::vector<SendCompletion> heldSends_;
  std::deque<Incoming> incoming_;
  ReceiveCompletion receive_;
  bool started_ = false;
};

class FakeConnectionFactory final : public ConnectionFactory {
 public:
  std::shared_ptr<Connection> makeConnection(const Endpoint& endpoint, const ConnectionParameters& parameters) override;
  // Every connection made so far, in order.
  std::vector<std::shared_ptr<FakeConnection>> made() const;
  // The most recent connection to port, or nullptr.
  std::shared_ptr<FakeConnection> last(std::uint16_t port) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<FakeConnection>> made_;
};

}  // namespace kvr::platform
