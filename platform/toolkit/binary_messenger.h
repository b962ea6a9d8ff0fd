// Named channels of raw messages between the host and the client app, on the
// Qt event loop of the thread that owns the messenger.
//
// Every message and every reply is delivered on a later turn of the event
// loop, never inside the call that sent it. A message to a channel without a
// handler is answered with an empty reply. A responder answers at most once;
// when its last copy is dropped unanswered it sends the empty reply itself.
//
// A message or reply larger than kMaxMessageSize is never handed on: such a
// message reaches no handler and its sender gets the empty reply; such a reply
// arrives empty.
#pragma once

#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "platform/toolkit/encodable_value.h"

namespace kvr::toolkit {

// The largest message or reply a messenger carries: an installer of up to
// 64 MiB handed to the host, with room for the call around it.
inline constexpr std::size_t kMaxMessageSize = 65 * 1024 * 1024;

// Receives the reply to a message; an empty reply means nobody handled it.
using BinaryReplyHandler = std::function<void(const Bytes& reply)>;

// The one-shot answer to a received message. Copies share one answer.
class BinaryResponder {
 public:
  using Deliver = std::function<void(Bytes reply)>;

  // A responder whose answers go nowhere.
  BinaryResponder() = default;
  // deliver runs once: with the first reply, or with an empty one when every copy is dropped unanswered.
  explicit BinaryResponder(Deliver deliver);
  // Sends reply unless an answer was sent already; true when this call answered.
  bool respond(Bytes reply) const;
  // True once an answer was sent through any copy.
  bool responded() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Handles one received message; answer through the responder, now or later.
using BinaryMessageHandler = std::function<void(const Bytes& message, BinaryResponder responder)>;

// One side's end of the channels. Use it on the thread that owns it.
class BinaryMessenger : public QObject {
 public:
  using QObject::QObject;
  // Sends message on channel; onReply, if given, gets the reply on a later turn.
  virtual void send(const std::string& channel, Bytes message, BinaryReplyHandler onReply = {}) = 0;
  // Installs the handler for messages arriving on channel; an empty handler removes it.
  virtual void setMessageHandler(const std::string& channel, BinaryMessageHandler handler) = 0;
  // Gives every reply still awaited the empty reply, inside this call (an
  // app that stops ends its waits with it); replies that come later are dropped.
  virtual void endAwaitedReplies() = 0;
};

// An in-process end linked to one other end. Destroying an end drops its
// handlers and the replies it waits for (none of their code runs again); the
// other end's messages to it then get empty replies.
class LocalMessenger final : public BinaryMessenger {
 public:
  explicit LocalMessenger(QObject* parent = nullptr);
  ~LocalMessenger() override;

  // Links a and b to each other, replacing their earlier links.
  static void link(LocalMessenger& a, LocalMessenger& b);

  void send(const std::string& channel, Bytes message, BinaryReplyHandler onReply = {}) override;
  void setMessageHandler(const std::string& channel, BinaryMessageHandler handler) override;
  void endAwaitedReplies() override;

 private:
  void deliver(const QPointer<LocalMessenger>& peer, const std::string& channel, const Bytes& message,
               std::uint64_t replyId);
  void receive(const std::string& channel, const Bytes& message, BinaryResponder responder);
  void complete(std::uint64_t replyId, const Bytes& reply);

  QPointer<LocalMessenger> peer_;
  std::unordered_map<std::string, BinaryMessageHandler> handlers_;
  std::unordered_map<std::uint64_t, BinaryReplyHandler> pending_;
  std::uint64_t nextReplyId_ = 0;
};

}  // namespace kvr::toolkit
