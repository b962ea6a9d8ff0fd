// A tiny client app library for the engine's tests: a label in the view, a
// channel "demo/client" the host can call, and calls to the host on
// "demo/host" (at start, and relayed on request from a coroutine), and an
// HTTPS fetch that stopping the app ends.
#include <QLabel>
#include <QLayout>
#include <QTimer>
#include <memory>
#include <vector>

#include "platform/https/https_client.h"
#include "platform/toolkit/app_entry.h"
#include "platform/toolkit/method_channel.h"

namespace {

using namespace kvr::toolkit;

// Calls method on channel (on the host's side) and answers result with what came back.
QCoro::Task<> relay(std::shared_ptr<MethodChannel> channel, std::string method, EncodableValue arguments,
                    MethodResult result) {
  const MethodResponse response = co_await channel->call(std::move(method), std::move(arguments));
  switch (response.kind()) {
    case MethodResponse::Kind::Success:
      result.success(response.value());
      break;
    case MethodResponse::Kind::Error:
      result.error(response.error().code, response.error().message, response.error().details);
      break;
    case MethodResponse::Kind::NotImplemented:
      result.error("relay_not_implemented");
      break;
    case MethodResponse::Kind::Invalid:
      result.error("relay_invalid");
      break;
  }
}

// Fetches url (trusting the PEM anchors) and answers with the outcome's name.
QCoro::Task<> fetch(kvr::https::Request request, MethodResult result) {
  const kvr::https::Response response = co_await kvr::https::get(std::move(request));
  switch (response.outcome) {
    case kvr::https::Outcome::ok:
      result.success("ok");
      break;
    case kvr::https::Outcome::cancelled:
      result.success("cancelled");
      break;
    default:
      result.success("failed");
      break;
  }
}

class DemoApp final : public AppInstance {
 public:
  explicit DemoApp(const AppStart& start)
      : messenger_(start.messenger), plugins_(start.plugins), channel_(*start.messenger, "demo/client") {
    for (const std::string& argument : start.arguments) arguments_.push_back(argument);
    auto* label = new QLabel(QStringLiteral("데모"), start.view);
    label->setObjectName(QStringLiteral("demoRoot"));
    start.view->layout()->addWidget(label);

    timer_.setSingleShot(true);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      for (const MethodResult& result : later_) result.success("later");
      later_.clear();
    });
    channel_.setMethodCallHandler([this](MethodCall call, MethodResult result) { handle(call, result); });
    MethodChannel(*messenger_, "demo/host").invokeMethod("started", arguments_);
  }

  // Ends the app's HTTPS exchanges first: their code goes with the library.
  ~DemoApp() override { exchanges_.cancel(); }

 private:
  void handle(const MethodCall& call, const MethodResult& result) {
    const std::string& m = call.method;
    if (m == "echo") {
      result.success(call.arguments);
    } else if (m == "fail") {
      result.error("demo_failure", "실패했습니다", call.arguments);
    } else if (m == "twice") {
      result.success("first");
      result.success("second");
    } else if (m == "drop") {
      // no answer: the host gets "not implemented"
    } else if (m == "later") {
      later_.push_back(result);
      timer_.start(10);
    } else if (m == "hold") {
      held_.push_back(result);  // answered only by stopping the app
    } else if (m == "fetch" && call.arguments.ifMap()) {
      const EncodableValue* url = call.arguments.ifMap()->find("url");
      const EncodableValue* anchors = call.arguments.ifMap()->find("anchors");
      if (!url || !url->ifString() || !anchors || !anchors->ifString()) {
        result.error("bad_request");
        return;
      }
      kvr::https::Request request;
      request.url = QUrl(QString::fromStdString(*url->ifString()));
      request.maxBodyBytes = 1024;
      request.trustAnchors = QSslCertificate::fromData(QByteArray::fromStdString(*anchors->ifString()));
      request.cancellation = &exchanges_;
      fetch(std::move(request), result);
    } else if (m == "arguments") {
      result.success(arguments_);
    } else if (m == "hasPlugin" && call.arguments.ifString()) {
      result.success(plugins_ && plugins_->hasPlugin(*call.arguments.ifString()));
    } else if (m == "relay" && call.arguments.ifMap()) {
      const EncodableMap& request = *call.arguments.ifMap();
      const EncodableValue* name = request.find("channel");
      const EncodableValue* method = request.find("method");
      const EncodableValue* arguments = request.find("arguments");
      if (!name || !name->ifString() || !method || !method->ifString()) {
        result.error("bad_request");
        return;
      }
      relay(std::make_shared<MethodChannel>(*messenger_, *name->ifString()), *method->ifString(),
            arguments ? *arguments : EncodableValue(), result);
    } else {
      result.notImplemented();
    }
  }

  BinaryMessenger* messenger_;
  const PluginRegistry* plugins_;
  EncodableList arguments_;
  MethodChannel channel_;
  QTimer timer_;
  std::vector<MethodResult> later_;
  std::vector<MethodResult> held_;
  kvr::https::Cancellation exchanges_;
};

}  // namespace

KVR_APP_ENTRY(start) {
  if (!start || start->abiVersion != kvr::toolkit::kAppAbiVersion || !start->messenger || !start->view) {
    return nullptr;
  }
  for (const std::string& argument : start->arguments) {
    if (argument == "--refuse") return nullptr;
  }
  return new DemoApp(*start);
}
