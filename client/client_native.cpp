/*
 * Wraps each host method on the channel in a coroutine that awaits the call, turns any answer
 * other than success into a ChannelError, and checks the answer's type before it is parsed into
 * the app's own types. Every outgoing call goes through ask(), so a coded error, a missing handler
 * and an undecodable reply each reach the caller as a distinct ChannelError kind. Calls from the
 * host take the other direction: setDesktopActionHandler installs a channel handler that filters
 * them by method and known id and answers each one. Each call copies the shared channel pointer,
 * so a call in flight keeps the channel alive after the NativeVpn is gone.
 */
#include "client/client_native.h"

#include <algorithm>
#include <iterator>

#include "client/client_errors.h"
#include "client/client_server.h"
#include "client/windows_update.h"

namespace kvr::client {
namespace {

using toolkit::EncodableList;
using toolkit::EncodableMap;
using toolkit::EncodableValue;
using toolkit::MethodCall;
using toolkit::MethodChannel;
using toolkit::MethodResponse;
using toolkit::MethodResult;

// Raised when an answer's type differs from the one the method returns; its code is a fixed
// internal text, not one sent by the host.
ChannelError wrongType() { return ChannelError(ChannelError::Kind::wrongType, "invalid_answer"); }

// The answer of a failed call as an error.
ChannelError failureOf(const MethodResponse& response) {
  // Only an error answer keeps the host's own code and message; a missing handler gets the fixed
  // code "not_implemented".
  switch (response.kind()) {
    case MethodResponse::Kind::Error:
      return ChannelError(ChannelError::Kind::coded, response.error().code, response.error().message);
    case MethodResponse::Kind::NotImplemented:
      return ChannelError(ChannelError::Kind::notImplemented, "not_implemented");
    case MethodResponse::Kind::Success:
    case MethodResponse::Kind::Invalid:
      break;
  }
  // Reached for Success and Invalid, and for any value outside the enum, so every such response
  // becomes invalidReply.
  return ChannelError(ChannelError::Kind::invalidReply, "invalid_reply");
}

// Calls method and resumes with the result of a success; throws ChannelError otherwise.
QCoro::Task<EncodableValue> ask(std::shared_ptr<MethodChannel> channel, std::string method,
                                EncodableValue arguments = {}) {
  QCoro::Task<MethodResponse> call = channel->call(std::move(method), std::move(arguments));
  MethodResponse response = co_await call;
  // Any non-success response ends the coroutine with a throw, so callers only ever see the value
  // of a success.
  if (!response.isSuccess()) {
    throw failureOf(response);
  }
  co_return response.value();
}

// A map answer; none counts as the empty map.
EncodableMap mapAnswer(const EncodableValue& value) {
  // A none answer becomes the empty map, so the parse functions, not this helper, decide whether
  // an empty answer is acceptable.
  if (value.isNull()) return {};
  const EncodableMap* map = value.ifMap();
  if (!map) throw wrongType();
  return *map;
}

// A boolean answer; none counts as false.
bool boolAnswer(const EncodableValue& value) {
  // A none answer reads as false, e.g. a host that answers nothing to "startupEnabled" shows the
  // switch as off.
  if (value.isNull()) return false;
  const bool* b = value.ifBool();
  if (!b) throw wrongType();
  return *b;
}

bool isTrayAction(const std::string& id) {
  // Compares string contents, not pointers, against every entry of kTrayActionIds.
  return std::any_of(std::begin(kTrayActionIds), std::end(kTrayActionIds), [&id](const char* known) { return id == known; });
}

// Runs one tray action and then answers the host's call with none. Nothing
// escapes: the call is answered whatever the handler does.
QCoro::Task<void> runTrayAction(DesktopActionHandler handler, std::string id, MethodResult result) {
  try {
    // The host's answer waits until the handler's task has finished, because result.success() only
    // runs after this await.
    co_await handler(std::move(id));
  } catch (...) {
  }
  result.success();
}

// Sets the login-item switch named by method and checks the value read back.
QCoro::Task<void> setStartup(std::shared_ptr<MethodChannel> channel, std::string method, bool enabled) {
  const EncodableValue answer = co_await ask(std::move(channel), std::move(method), EncodableValue(enabled));
  const bool* applied = answer.ifBool();
  // Only a bool equal to enabled passes; a different value (asked true, read back false) or a
  // non-bool answer becomes the coded error, unlike boolAnswer, which reads none as false.
  if (!applied || *applied != enabled) {
    throw ChannelError(ChannelError::Kind::coded, "startup_unavailable");
  }
}

}  // namespace

NativeVpn::NativeVpn(toolkit::BinaryMessenger& messenger)
    : channel_(std::make_shared<MethodChannel>(messenger, kVpnChannel)) {}

// Removing the handler stops the host from reaching the stored DesktopActionHandler once this
// object is gone; calls still in flight keep their own channel copy.
NativeVpn::~NativeVpn() { channel_->setMethodCallHandler({}); }

EncodableMap NativeVpn::connectRequest(const ClientSettings& settings) {
  // Checked in this order: an account, a chosen server, then that server passing validServer; any
  // failure throws before a request exists.
  if (!settings.hasAccount() || !settings.server() || !validServer(*settings.server())) {
    throw formatError("invalid_connection");
  }
  EncodableList applications;
  applications.reserve(settings.excludedApplications().size());
  // Ids are sent in the stored order; nothing here removes duplicates.
  for (const std::string& id : settings.excludedApplications()) applications.emplace_back(id);
  EncodableMap request;
  request.insert("server", *settings.server());
  request.insert("username", settings.username());
  request.insert("password", settings.password());
  request.insert("chinaBypass", settings.chinaBypass());
  request.insert("excludedApplications", std::move(applications));
  return request;
}

QCoro::Task<TunnelState> NativeVpn::state() {
  const EncodableValue answer = co_await ask(channel_, "state");
  // A none answer reaches TunnelState::parse as the empty map.
  co_return TunnelState::parse(mapAnswer(answer));
}

QCoro::Task<Capabilities> NativeVpn::capabilities() {
  const EncodableValue answer = co_await ask(channel_, "capabilities");
  co_return Capabilities::parse(mapAnswer(answer));
}

QCoro::Task<void> NativeVpn::connect(ClientSettings settings) {
  // Checked before anything is sent; the request carries the password, so it
  // is built here and nowhere kept.
  EncodableMap request = connectRequest(settings);
  // The answer's value is dropped; only a failure reaches the caller.
  co_await ask(channel_, "connect", EncodableValue(std::move(request)));
}

QCoro::Task<void> NativeVpn::disconnect() { co_await ask(channel_, "disconnect"); }

QCoro::Task<std::vector<ApplicationEntry>> NativeVpn::applications() {
  const EncodableValue answer = co_await ask(channel_, "installedApplications");
  std::vector<ApplicationEntry> entries;
  // A none answer is the empty list; a non-list answer throws wrongType.
  if (answer.isNull()) co_return entries;
  const EncodableList* list = answer.ifList();
  if (!list) throw wrongType();
  // An oversized list is refused before any entry is parsed; an entry that fails
  // ApplicationEntry::parse aborts the whole list.
  if (list->size() > kMaxApplications) throw formatError("invalid_apps");
  entries.reserve(list->size());
  for (const EncodableValue& element : *list) entries.push_back(ApplicationEntry::parse(element));
  co_return entries;
}

QCoro::Task<std::optional<ApplicationEntry>> NativeVpn::pickApplication() {
  const EncodableValue answer = co_await ask(channel_, "pickApplication");
  // None means the user cancelled the picker, not an error.
  if (answer.isNull()) co_return std::nullopt;
  co_return ApplicationEntry::parse(answer);
}

void NativeVpn::setDesktopActionHandler(DesktopActionHandler handler) {
  // An empty handler removes the channel handler instead of installing one that does nothing.
  if (!handler) {
    channel_->setMethodCallHandler({});
    return;
  }
  // Any call that is not "trayAction" with a string id found in kTrayActionIds gets an immediate
  // empty success, so the host is never left waiting.
  channel_->setMethodCallHandler([handler = std::move(handler)](MethodCall call, MethodResult result) {
    const std::string* id = call.arguments.ifString();
    if (call.method != "trayAction" || !id || !isTrayAction(*id)) {
      result.success();
      return;
    }
    // The handler is copied, not moved, because this lambda runs once for every tray call.
    runTrayAction(handler, *id, std::move(result));
  });
}

QCoro::Task<void> NativeVpn::updateDesktopState(bool canConnect, bool canDisconnect, bool modalActive,
                                                 std::vector<std::pair<std::string, bool>> further) {
  EncodableMap map;
  map.insert("canConnect", canConnect);
  map.insert("canDisconnect", canDisconnect);
  map.insert("modalActive", modalActive);
  // The further switches come after the three fixed keys, in the order given.
  for (auto& [key, value] : further) map.insert(std::move(key), value);
  try {
    co_await ask(channel_, "desktopState", EncodableValue(std::move(map)));
  } catch (const ChannelError& e) {
    // A coded error or a missing handler is swallowed, so a host without desktop-state support
    // does not fail the caller; invalid replies and wrong types are rethrown.
    if (e.kind() != ChannelError::Kind::coded && e.kind() != ChannelError::Kind::notImplemented) throw;
  }
}

QCoro::Task<bool> NativeVpn::startupLaunch() { co_return boolAnswer(co_await ask(channel_, "startupLaunch")); }

QCoro::Task<bool> NativeVpn::startupEnabled() { co_return boolAnswer(co_await ask(channel_, "startupEnabled")); }

QCoro::Task<bool> NativeVpn::startupAutoConnect() {
  co_return boolAnswer(co_await ask(channel_, "startupAutoConnect"));
}

QCoro::Task<void> NativeVpn::setStartupEnabled(bool enabled) {
  co_await setStartup(channel_, "setStartupEnabled", enabled);
}

QCoro::Task<void> NativeVpn::setStartupAutoConnect(bool enabled) {
  co_await setStartup(channel_, "setStartupAutoConnect", enabled);
}

QCoro::Task<void> NativeVpn::installWindowsUpdate(WindowsRelease release, QByteArray installer) {
  const std::shared_ptr<MethodChannel> channel = channel_;  // alive until the host answers
  // Only a raw pointer is handed over; the local shared copy keeps it valid until handOver
  // finishes.
  QCoro::Task<void> handOver = client::installWindowsUpdate(channel.get(), std::move(release), std::move(installer));
  co_await handOver;
}

}  // namespace kvr::client
