/*
 * Implements a test double of Connection. The test drives its state, incoming data and send
 * outcomes, while the Connection calls record sends and park receives. Every handler and
 * completion is posted to the queue handed to start(), never called inline. One mutex guards all
 * state, and pumpLocked pairs one waiting receive with one queued delivery. cancel() is terminal:
 * it fails a pending receive and held sends with ECANCELED, posts a final cancelled state and
 * drops the handlers.
 */
#include "platform/connection/fake_connection.h"

#include <cerrno>
#include <utility>

namespace kvr::platform {

FakeConnection::FakeConnection(Endpoint endpoint, ConnectionParameters parameters)
    : endpoint_(std::move(endpoint)), parameters_(std::move(parameters)) {}

void FakeConnection::setStateUpdateHandler(StateHandler handler) {
  std::lock_guard lock(mutex_);
  stateHandler_ = std::move(handler);
}

void FakeConnection::setViabilityUpdateHandler(FlagHandler handler) {
  std::lock_guard lock(mutex_);
  viabilityHandler_ = std::move(handler);
}

void FakeConnection::setBetterPathUpdateHandler(FlagHandler handler) {
  std::lock_guard lock(mutex_);
  betterPathHandler_ = std::move(handler);
}

// Every caller holds mutex_. Before start() there is no queue, so the task is discarded and
// handlers hear only of events after start.
void FakeConnection::post(Task task) {
  if (queue_) queue_->async(std::move(task));
}

void FakeConnection::start(std::shared_ptr<SerialQueue> queue) {
  std::lock_guard lock(mutex_);
  // A second start keeps the first queue and ignores the new one.
  if (started_) return;
  started_ = true;
  queue_ = std::move(queue);
}

void FakeConnection::cancel() {
  std::lock_guard lock(mutex_);
  if (state_ == ConnectionState::cancelled) return;
  state_ = ConnectionState::cancelled;
  std::error_code cancelled(ECANCELED, std::system_category());
  if (receive_) {
    // Emptying receive_ makes receiving() report false and keeps a later deliver from completing
    // it again.
    auto completion = std::exchange(receive_, nullptr);
    post([completion, cancelled] { completion(std::nullopt, false, cancelled); });
  }
  for (auto& completion : heldSends_) post([completion, cancelled] { completion(cancelled); });
  heldSends_.clear();
  // The handler is copied before it is cleared so the posted task still holds it. After this, no
  // state, viability or better-path update reaches the caller.
  if (auto handler = stateHandler_) post([handler] { handler(ConnectionState::cancelled, {}); });
  stateHandler_ = nullptr;
  viabilityHandler_ = nullptr;
  betterPathHandler_ = nullptr;
}

ConnectionState FakeConnection::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

std::optional<Endpoint> FakeConnection::localEndpoint() const {
  std::lock_guard lock(mutex_);
  return local_;
}

void FakeConnection::send(std::optional<std::vector<std::uint8_t>> content, MessageContext context, bool isComplete,
                          SendCompletion completion) {
  std::lock_guard lock(mutex_);
  // Sends after cancel are not recorded in sent_ and complete with ECANCELED.
  if (state_ == ConnectionState::cancelled) {
    std::error_code cancelled(ECANCELED, std::system_category());
    if (completion) post([completion, cancelled] { completion(cancelled); });
    return;
  }
  // Recorded even without a completion, so sent() also lists sends whose outcome nobody waits for.
  sent_.push_back(Sent{std::move(content), context, isComplete});
  if (!completion) return;
  if (!autoComplete_) {
    heldSends_.push_back(std::move(completion));
    return;
  }
  // The error is copied now, so a later setSendError leaves sends already posted unchanged.
  auto error = sendError_;
  post([completion, error] { completion(error); });
}

// Length bounds are ignored: each delivered chunk completes one receive whole.
void FakeConnection::receive(std::size_t, std::size_t, ReceiveCompletion completion) { receiveMessage(std::move(completion)); }

void FakeConnection::receiveMessage(ReceiveCompletion completion) {
  std::lock_guard lock(mutex_);
  if (state_ == ConnectionState::cancelled) {
    std::error_code cancelled(ECANCELED, std::system_category());
    post([completion, cancelled] { completion(std::nullopt, false, cancelled); });
    return;
  }
  // Only one receive is held; a second call overwrites the first completion.
  receive_ = std::move(completion);
  pumpLocked();
}

// Example: two deliver calls, A then B, with no receive waiting queue both; each later
// receiveMessage takes one, A first.
void FakeConnection::pumpLocked() {
  if (!receive_ || incoming_.empty()) return;
  auto completion = std::exchange(receive_, nullptr);
  auto next = std::move(incoming_.front());
  incoming_.pop_front();
  post([completion, next]() mutable { completion(std::move(next.content), next.isComplete, next.error); });
}

bool FakeConnection::started() const {
  std::lock_guard lock(mutex_);
  return started_;
}

bool FakeConnection::cancelled() const { return state() == ConnectionState::cancelled; }

void FakeConnection::setState(ConnectionState state, std::error_code error) {
  std::lock_guard lock(mutex_);
  // After cancel, setState can neither revive the connection nor post further states.
  if (state_ == ConnectionState::cancelled) return;
  state_ = state;
  if (auto handler = stateHandler_) post([handler, state, error] { handler(state, error); });
}

void FakeConnection::setLocalEndpoint(std::optional<Endpoint> local) {
  std::lock_guard lock(mutex_);
  local_ = std::move(local);
}

void FakeConnection::setViable(bool viable) {
  std::lock_guard lock(mutex_);
  // Nothing is stored; only the handler is told.
  if (auto handler = viabilityHandler_) post([handler, viable] { handler(viable); });
}

void FakeConnection::setBetterPathAvailable(bool available) {
  std::lock_guard lock(mutex_);
  if (auto handler = betterPathHandler_) post([handler, available] { handler(available); });
}

void FakeConnection::deliver(std::optional<std::vector<std::uint8_t>> content, bool isComplete, std::error_code error) {
  std::lock_guard lock(mutex_);
  incoming_.push_back(Incoming{std::move(content), isComplete, error});
  pumpLocked();
}

bool FakeConnection::receiving() const {
  std::lock_guard lock(mutex_);
  return static_cast<bool>(receive_);
}

std::vector<FakeConnection::Sent> FakeConnection::sent() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

void FakeConnection::setSendError(std::error_code error) {
  std::lock_guard lock(mutex_);
  sendError_ = error;
}

void FakeConnection::setAutoCompleteSends(bool automatic) {
  std::lock_guard lock(mutex_);
  autoComplete_ = automatic;
}

void FakeConnection::completeSends(std::error_code error) {
  std::lock_guard lock(mutex_);
  // Releases held sends in the order they were sent, all with the same error.
  for (auto& completion : heldSends_) post([completion, error] { completion(error); });
  heldSends_.clear();
}

std::shared_ptr<Connection> FakeConnectionFactory::makeConnection(const Endpoint& endpoint, const ConnectionParameters& parameters) {
  auto connection = std::make_shared<FakeConnection>(endpoint, parameters);
  std::lock_guard lock(mutex_);
  made_.push_back(connection);
  return connection;
}

std::vector<std::shared_ptr<FakeConnection>> FakeConnectionFactory::made() const {
  std::lock_guard lock(mutex_);
  return made_;
}

std::shared_ptr<FakeConnection> FakeConnectionFactory::last(std::uint16_t port) const {
  std::lock_guard lock(mutex_);
  // Searches newest first, so after a reconnect to the same port the latest connection is
  // returned.
  for (auto it = made_.rbegin(); it != made_.rend(); ++it)
    if ((*it)->endpoint().port == port) return *it;
  return nullptr;
}

}  // namespace kvr::platform
