// A client app library for the window's tests: it plays the client's end of
// "kelvora/vpn". The test reaches it on "test/client":
//   "call" {"method", "arguments"}: calls the host on "kelvora/vpn" and answers
//       {"kind": "success"|"error"|"notImplemented"|"invalid", "value", "code", "message"};
//   "trayActions": the ids of the "trayAction" calls received so far.
#include <QLabel>
#include <QLayout>
#include <memory>

#include "platform/toolkit/app_entry.h"
#include "platform/toolkit/method_channel.h"

namespace {

using namespace kvr::toolkit;

// Relays one test call to the host and answers the test with a map naming the response kind; an
// error carries its code and a message that is null when the error has none. The channel comes in
// as a shared_ptr, so it outlives the await even if the app goes away.
QCoro::Task<> forward(std::shared_ptr<MethodChannel> vpn, std::string method, EncodableValue arguments,
                      MethodResult result) {
  const MethodResponse response = co_await vpn->call(std::move(method), std::move(arguments));
  EncodableMap answer;
  switch (response.kind()) {
    case MethodResponse::Kind::Success:
      answer.set("kind", "success");
      answer.set("value", response.value());
      break;
    case MethodResponse::Kind::Error:
      answer.set("kind", "error");
      answer.set("code", response.error().code);
      answer.set("message", response.error().message ? EncodableValue(*response.error().message) : EncodableValue());
      break;
    case MethodResponse::Kind::NotImplemented:
      answer.set("kind", "notImplemented");
      break;
    case MethodResponse::Kind::Invalid:
      answer.set("kind", "invalid");
      break;
  }
  result.success(answer);
}

// Adds a label the tests find by its object name, and answers every host call on kelvora/vpn as
// not implemented, keeping each trayAction's arguments in arrival order.
class ProbeApp final : public AppInstance {
 public:
  explicit ProbeApp(const AppStart& start)
      : vpn_(std::make_shared<MethodChannel>(*start.messenger, "kelvora/vpn")), test_(*start.messenger, "test/client") {
    auto* label = new QLabel(QStringLiteral("클라이언트"), start.view);
    label->setObjectName(QStringLiteral("probeRoot"));
    start.view->layout()->addWidget(label);
    vpn_->setMethodCallHandler([this](MethodCall call, MethodResult result) {
      if (call.method == "trayAction") trayActions_.push_back(call.arguments);
      result.notImplemented();
    });
    test_.setMethodCallHandler([this](MethodCall call, MethodResult result) {
      if (call.method == "trayActions") {
        result.success(trayActions_);
        return;
      }
      // A call request must be a map with a string "method"; anything else, including an unknown
      // method name, gets bad_request.
      const EncodableMap* request = call.arguments.ifMap();
      const EncodableValue* method = request ? request->find("method") : nullptr;
      if (call.method != "call" || !method || !method->ifString()) {
        result.error("bad_request");
        return;
      }
      const EncodableValue* arguments = request->find("arguments");
      // forward is not awaited: the handler returns at once and the test is answered when the host
      // replies; missing "arguments" are sent as a null value.
      forward(vpn_, *method->ifString(), arguments ? *arguments : EncodableValue(), result);
    });
  }

 private:
  std::shared_ptr<MethodChannel> vpn_;
  MethodChannel test_;
  EncodableList trayActions_;
};

}  // namespace

// No instance is made unless the start block matches this ABI version and has both a messenger and
// a view, which the constructor uses.
KVR_APP_ENTRY(start) {
  if (!start || start->abiVersion != kvr::toolkit::kAppAbiVersion || !start->messenger || !start->view) {
    return nullptr;
  }
  return new ProbeApp(*start);
}
