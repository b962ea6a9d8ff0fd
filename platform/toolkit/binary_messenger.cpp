#include "platform/toolkit/binary_messenger.h"

#include <string.h>

#include <QMetaObject>
#include <map>

namespace kvr::toolkit {

namespace {

void wipeBytes(Bytes& bytes) {
  if (!bytes.empty()) explicit_bzero(bytes.data(), bytes.size());
}

// Bytes in transit, overwritten when the last holder lets go.
struct Carried {
  Bytes bytes;
  explicit Carried(Bytes b) : bytes(std::move(b)) {}
  Carried(const Carried&) = delete;
  Carried& operator=(const Carried&) = delete;
  ~Carried() { wipeBytes(bytes); }
};

}  // namespace

struct BinaryResponder::State {
  Deliver deliver;
  bool done = false;

  ~State() {
    if (!done && deliver) deliver(Bytes{});
  }
};

BinaryResponder::BinaryResponder(Deliver deliver) : state_(std::make_shared<State>()) {
  state_->deliver = std::move(deliver);
}

bool BinaryResponder::respond(Bytes reply) const {
  if (!state_ || state_->done) return false;
  state_->done = true;
  if (state_->deliver) {
    Deliver deliver = std::move(state_->deliver);
    state_->deliver = nullptr;
    deliver(std::move(reply));
  }
  return true;
}

bool BinaryResponder::responded() const { return state_ && state_->done; }

LocalMessenger::LocalMessenger(QObject* parent) : BinaryMessenger(parent) {}

LocalMessenger::~LocalMessenger() {
  // Drop the code behind handlers and awaited replies before anything else:
  // it may belong to a library about to be unloaded.
  handlers_.clear();
  pending_.clear();
}

void LocalMessenger::link(LocalMessenger& a, LocalMessenger& b) {
  a.peer_ = &b;
  b.peer_ = &a;
}

void LocalMessenger::send(const std::string& channel, Bytes message, BinaryReplyHandler onReply) {
  std::uint64_t replyId = 0;
  if (onReply) {
    replyId = ++nextReplyId_;
    pending_.emplace(replyId, std::move(onReply));
  }
  QPointer<LocalMessenger> peer = peer_;
  if (message.size() > kMaxMessageSize) {
    // Goes nowhere: the responder made on delivery answers empty.
    wipeBytes(message);
    Bytes().swap(message);
    peer = nullptr;
  }
  // A message may carry a secret (the password of "connect"): its bytes are
  // overwritten once the handler has seen them, or when it was never delivered.
  auto carried = std::make_shared<Carried>(std::move(message));
  QMetaObject::invokeMethod(
      this, [this, peer, channel, carried, replyId] { deliver(peer, channel, carried->bytes, replyId); },
      Qt::QueuedConnection);
}

void LocalMessenger::setMessageHandler(const std::string& channel, BinaryMessageHandler handler) {
  if (handler) {
    handlers_[channel] = std::move(handler);
  } else {
    handlers_.erase(channel);
  }
}

void LocalMessenger::deliver(const QPointer<LocalMessenger>& peer, const std::string& channel, const Bytes& message,
                             std::uint64_t replyId) {
  // A sender that wants no reply still gets a responder that answers once.
  BinaryResponder responder{BinaryResponder::Deliver{}};
  if (replyId != 0) {
    QPointer<LocalMessenger> self = this;
    responder = BinaryResponder([self, replyId](Bytes reply) {
      // A reply may carry a secret too (a read of the secure store).
      auto carried = std::make_shared<Carried>(std::move(reply));
      if (!self) return;
      if (carried->bytes.size() > kMaxMessageSize) {
        wipeBytes(carried->bytes);
        Bytes().swap(carried->bytes);
      }
      QMetaObject::invokeMethod(
          self.data(), [self, replyId, carried] { self->complete(replyId, carried->bytes); }, Qt::QueuedConnection);
    });
  }
  if (peer) {
    peer->receive(channel, message, std::move(responder));
  }
  // Without a peer the responder goes out of scope here and sends the empty reply.
}

void LocalMessenger::receive(const std::string& channel, const Bytes& message, BinaryResponder responder) {
  auto it = handlers_.find(channel);
  if (it == handlers_.end()) {
    responder.respond(Bytes{});
    return;
  }
  // A copy: the handler may replace or remove itself.
  BinaryMessageHandler handler = it->second;
  handler(message, std::move(responder));
}

void LocalMessenger::endAwaitedReplies() {
  // In the order they were sent; a handler that sends again adds a reply
  // to wait for, which the next round ends.
  while (!pending_.empty()) {
    std::map<std::uint64_t, BinaryReplyHandler> ended(pending_.begin(), pending_.end());
    pending_.clear();
    for (auto& [id, onReply] : ended) onReply(Bytes{});
  }
}

void LocalMessenger::complete(std::uint64_t replyId, const Bytes& reply) {
  auto it = pending_.find(replyId);
  if (it == pending_.end()) return;
  BinaryReplyHandler onReply = std::move(it->second);
  pending_.erase(it);
  onReply(reply);
}

}  // namespace kvr::toolkit
