// Named method channels over a BinaryMessenger with the standard method codec.
//
// A call is answered exactly once: with a result, a coded error or "not
// implemented". A MethodResult answers at most once; when its last copy is
// dropped unanswered the caller gets "not implemented". A call to a channel
// without a handler gets "not implemented" too. Answers arrive on a later turn
// of the event loop; call() makes that awaitable from a QCoro coroutine.
#pragma once

#include <QPointer>
#include <functional>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "platform/toolkit/binary_messenger.h"
#include "platform/toolkit/standard_codec.h"

namespace kvr::toolkit {

// The one-shot answer to a received method call. Copies share one answer.
class MethodResult {
 public:
  // A result whose answers go nowhere.
  MethodResult() = default;
  // Answers through responder with the standard method codec's envelopes.
  explicit MethodResult(BinaryResponder responder) : responder_(std::move(responder)) {}

  // Answers with a result; true when this call answered.
  bool success(const EncodableValue& result = {}) const;
  // Answers with a coded error; true when this call answered.
  bool error(const std::string& code, const std::optional<std::string>& message = std::nullopt,
             const EncodableValue& details = {}) const;
  // Answers "not implemented"; true when this call answered.
  bool notImplemented() const;
  // True once any copy has answered.
  bool answered() const { return responder_.responded(); }

 private:
  BinaryResponder responder_;
};

// Handles one incoming call; answer through result, now or later.
using MethodCallHandler = std::function<void(MethodCall call, MethodResult result)>;
// Receives the answer to an outgoing call.
using MethodResponseHandler = std::function<void(MethodResponse response)>;

// A named channel on one messenger. A channel that installed a handler removes
// it when destroyed. Calls made after the messenger is gone are answered "not
// implemented" on a later turn.
class MethodChannel {
 public:
  MethodChannel(BinaryMessenger& messenger, std::string name);
  ~MethodChannel();
  MethodChannel(const MethodChannel&) = delete;
  MethodChannel& operator=(const MethodChannel&) = delete;

  // The channel's name.
  const std::string& name() const { return name_; }
  // Installs the handler for calls from the other side; an empty handler removes it.
  void setMethodCallHandler(MethodCallHandler handler);
  // Calls method on the other side; onResponse, if given, gets the answer on a later turn.
  void invokeMethod(const std::string& method, const EncodableValue& arguments = {},
                    MethodResponseHandler onResponse = {}) const;
  // Calls method on the other side and resumes with its answer.
  QCoro::Task<MethodResponse> call(std::string method, EncodableValue arguments = {}) const;

 private:
  QPointer<BinaryMessenger> messenger_;
  std::string name_;
  bool ownsHandler_ = false;
};

}  // namespace kvr::toolkit
