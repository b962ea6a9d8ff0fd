#include "platform/toolkit/method_channel.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <coroutine>

namespace kvr::toolkit {

bool MethodResult::success(const EncodableValue& result) const {
  if (answered()) return false;
  return responder_.respond(StandardMethodCodec::encodeSuccessEnvelope(result));
}

bool MethodResult::error(const std::string& code, const std::optional<std::string>& message,
                         const EncodableValue& details) const {
  if (answered()) return false;
  return responder_.respond(StandardMethodCodec::encodeErrorEnvelope(MethodError{code, message, details}));
}

bool MethodResult::notImplemented() const { return responder_.respond(StandardMethodCodec::encodeNotImplemented()); }

MethodChannel::MethodChannel(BinaryMessenger& messenger, std::string name)
    : messenger_(&messenger), name_(std::move(name)) {}

MethodChannel::~MethodChannel() {
  if (ownsHandler_ && messenger_) messenger_->setMessageHandler(name_, {});
}

void MethodChannel::setMethodCallHandler(MethodCallHandler handler) {
  if (!messenger_) return;
  ownsHandler_ = static_cast<bool>(handler);
  if (!handler) {
    messenger_->setMessageHandler(name_, {});
    return;
  }
  messenger_->setMessageHandler(name_, [handler = std::move(handler)](const Bytes& message, BinaryResponder responder) {
    std::optional<MethodCall> call = StandardMethodCodec::decodeMethodCall(message);
    if (!call) {
      // Not a method call of this codec: nobody here can answer it.
      responder.respond(StandardMethodCodec::encodeNotImplemented());
      return;
    }
    handler(std::move(*call), MethodResult(std::move(responder)));
  });
}

void MethodChannel::invokeMethod(const std::string& method, const EncodableValue& arguments,
                                 MethodResponseHandler onResponse) const {
  if (!messenger_) {
    if (onResponse && QCoreApplication::instance()) {
      QMetaObject::invokeMethod(
          QCoreApplication::instance(), [onResponse] { onResponse(MethodResponse::notImplemented()); },
          Qt::QueuedConnection);
    }
    return;
  }
  Bytes message = StandardMethodCodec::encodeMethodCall(method, arguments);
  if (!onResponse) {
    messenger_->send(name_, std::move(message));
    return;
  }
  messenger_->send(name_, std::move(message), [onResponse = std::move(onResponse)](const Bytes& reply) {
    onResponse(StandardMethodCodec::decodeEnvelope(reply));
  });
}

namespace {

// Suspends a coroutine until the channel's answer arrives.
struct ResponseAwaiter {
  const MethodChannel* channel;
  std::string method;
  EncodableValue arguments;
  MethodResponse response;

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> waiting) {
    channel->invokeMethod(method, arguments, [this, waiting](MethodResponse answer) {
      response = std::move(answer);
      waiting.resume();
    });
    // Sent: this copy is not needed any more, and may hold a secret.
    wipeTexts(arguments);
  }
  MethodResponse await_resume() { return std::move(response); }
};

}  // namespace

QCoro::Task<MethodResponse> MethodChannel::call(std::string method, EncodableValue arguments) const {
  // Only the first step uses this channel; the answer arrives on a later turn.
  // A named awaiter: g++ 12 destroys aggregate temporaries of co_await twice.
  ResponseAwaiter awaiter{this, std::move(method), std::move(arguments), {}};
  MethodResponse response = co_await awaiter;
  // The awaiter that was suspended may be a copy of this one: both may have
  // held a secret, and both are wiped.
  wipeTexts(awaiter.arguments);
  co_return response;
}

}  // namespace kvr::toolkit
