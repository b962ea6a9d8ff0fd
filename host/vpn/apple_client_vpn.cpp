/*
 * Routes the channel's VPN method calls between two engines. The pass engine is awaited directly;
 * the system engine is handed each call together with its result. connect checks the arguments and
 * takes the pass path when China bypass or any excluded application is asked for. Otherwise it
 * enqueues the call to the system engine once the pass engine reads disconnected. A connecting
 * flag in the Shared block, which every task keeps alive, refuses a second connect until the first
 * has answered. state reports whichever engine is not disconnected, pass engine first, and
 * errorCode turns thrown failures into channel codes.
 */
#include "host/vpn/apple_client_vpn.h"

#include <kelvora/build_settings.h>

#include <set>
#include <utility>

#include "host/vpn/kelvora_request.h"
#include "host/vpn/secret.h"
#include "platform/nevpn/later.h"

namespace kvr::host {

namespace {

using toolkit::EncodableList;
using toolkit::EncodableMap;
using toolkit::EncodableValue;
using toolkit::MethodCall;
using toolkit::MethodResponse;
using toolkit::MethodResult;
using Shared = AppleClientVpn::Shared;

// A result whose answer goes to outer once then has run (also when it is dropped unanswered).
MethodResult forwarding(MethodResult outer, std::function<void()> then) {
  return MethodResult(toolkit::BinaryResponder([outer, then](toolkit::Bytes reply) {
    // then runs before outer is answered, so the flag it clears is already down by the time the
    // caller sees the reply.
    if (then) then();
    auto response = toolkit::StandardMethodCodec::decodeEnvelope(reply);
    switch (response.kind()) {
      case MethodResponse::Kind::Success:
        outer.success(response.value());
        break;
      case MethodResponse::Kind::Error:
        outer.error(response.error().code, response.error().message, response.error().details);
        break;
      case MethodResponse::Kind::NotImplemented:
        outer.notImplemented();
        break;
      case MethodResponse::Kind::Invalid:
        // An envelope that decodes to no known kind is relayed with the generic engine code.
        outer.error("pass_engine_unavailable");
        break;
    }
  }));
}

// The "state" entry of a state map, or "" when it is missing or not text.
std::string stateOf(const EncodableMap& map) {
  const auto* state = map.find("state");
  // A missing key and a non-text value both give "". Callers compare the result with
  // "disconnected", so either case counts as busy.
  return state && state->ifString() ? *state->ifString() : std::string();
}

// Wipes the password inside a connect map this task holds.
void wipeArguments(EncodableValue& arguments) {
  if (auto* map = arguments.ifMap()) {
    if (const auto* password = map->find("password"); password && password->ifString()) {
      // The map hands out only a const view of the string, so the const_cast is what lets the
      // secret be overwritten in place.
      wipe(const_cast<std::string&>(*password->ifString()));
    }
  }
}

// An engine's state map, or the channel's code for the failure that ended the read.
struct StateRead {
  EncodableMap map;
  std::optional<std::string> failure;
};

// The failure is caught instead of propagated, so callers can branch on it and still answer their
// result themselves. For example, a CancellationError becomes "request_cancelled".
QCoro::Task<StateRead> readState(QCoro::Task<EncodableMap> task) {
  StateRead read;
  try {
    read.map = co_await task;
  } catch (...) {
    read.failure = errorCode(std::current_exception());
  }
  co_return read;
}

// ikev2 is always true; both pass options, and the reason text, follow the one test of whether the
// pass extension is installed.
EncodableMap capabilities(const Shared& shared) {
  const auto& present = shared.env.isPassInstalled;
  EncodableMap map{{"ikev2", true}};
  map.set("chinaBypass", present());
  map.set("applicationBypass", present());
  if (present()) {
    map.set("reason", present() ? "앱별 직접 연결은 TCP·UDP IPv4를 지원하며, 시스템 DNS는 VPN 경로를 유지합니다."
                                : "iOS에서는 중국 IP 직접 연결을 지원합니다. 임의 앱별 패스는 지원하지 않습니다.");
  } else {
    map.set("reason", "패스 확장이 설치되지 않았습니다.");
  }
  return map;
}

QCoro::Task<void> connect(std::shared_ptr<Shared> shared, MethodCall call, MethodResult result) {
  // The decoded call holds the password until this task ends, whatever way
  // it ends (a refusal, a failure, the hand-over to the system engine).
  struct WipeCall {
    EncodableValue& arguments;
    ~WipeCall() { wipeArguments(arguments); }
  } wipeCall{call.arguments};
  // Validation first: no engine is touched before it has passed.
  const auto* map = call.arguments.ifMap();
  // Each refusal below answers invalid_configuration and returns before any engine is touched or
  // the call is enqueued.
  if (!map || map->empty()) {
    result.error("invalid_configuration");
    co_return;
  }
  // A single non-text key rejects the whole map.
  for (const auto& entry : *map) {
    if (!entry.key.ifString()) {
      result.error("invalid_configuration");
      co_return;
    }
  }
  const auto* china = map->find("chinaBypass");
  if (!china || !china->ifBool()) {
    result.error("invalid_configuration");
    co_return;
  }
  const bool chinaBypass = *china->ifBool();
  const auto* excluded = map->find("excludedApplications");
  if (!excluded || !excluded->ifList()) {
    result.error("invalid_configuration");
    co_return;
  }
  std::vector<std::string> tokens;
  std::set<std::string> seen;
  for (const auto& item : *excluded->ifList()) {
    if (!item.ifString()) {
      result.error("invalid_configuration");
      co_return;
    }
    tokens.push_back(*item.ifString());
  }
  // The limit is checked after collecting, so 129 text tokens are refused even when all are
  // distinct.
  if (tokens.size() > AppleClientVpn::kMaxExcludedApplications) {
    result.error("invalid_configuration");
    co_return;
  }
  for (const auto& token : tokens) {
    // Duplicates are refused rather than collapsed: ["a","a"] fails on the second insert.
    if (!seen.insert(token).second) {
      result.error("invalid_configuration");
      co_return;
    }
  }
  // The request is parsed from a copy with both pass options neutralised, so init checks only the
  // remaining fields. The copy's password is wiped right after parsing.
  EncodableMap copy = *map;
  copy.set("chinaBypass", false);
  copy.set("excludedApplications", EncodableList{});
  EncodableValue checked(std::move(copy));
  auto request = KelvoraRequest::init(checked);
  wipeArguments(checked);
  if (!request) {
    result.error("invalid_configuration");
    co_return;
  }
  // The parsed password is wiped when this task ends, on every return path below.
  WipeOnExit wipePassword(request->password);

  const auto& env = shared->env;
  // For example, chinaBypass false with tokens ["x"] still takes the pass path.
  const bool passPath = chinaBypass || !tokens.empty();
  if (passPath) {
    // On the pass path the call itself is never forwarded, so its password is wiped now rather
    // than at task end.
    wipeArguments(call.arguments);
    if (!env.isPassInstalled()) {
      result.error("pass_engine_unavailable");
      co_return;
    }
  }
  // One connect at a time across both engines.
  if (shared->connecting) {
    result.error("engine_busy");
    co_return;
  }
  // The flag is raised before the first await, and Release clears it on every co_return. This
  // covers the gap between the state checks and the engine call.
  shared->connecting = true;
  struct Release {
    std::shared_ptr<Shared> shared;
    bool armed = true;
    ~Release() {
      if (armed) shared->connecting = false;
    }
  } release{shared};

  std::exception_ptr failure;
  // The pass state is read on both paths: a pass engine that is not disconnected makes either kind
  // of connect busy.
  auto passRead = readState(env.pass->state());
  auto pass = co_await passRead;
  if (passPath) {
    if (pass.failure) {
      result.error(*pass.failure);
      co_return;
    }
    if (stateOf(pass.map) != "disconnected") {
      result.error("engine_busy");
      co_return;
    }
    // The system engine is read only on the pass path, because the system path hands the call to
    // that engine itself.
    auto systemRead = readState(systemState(env.system));
    auto system = co_await systemRead;
    if (system.failure) {
      result.error(*system.failure);
      co_return;
    }
    if (stateOf(system.map) != "disconnected") {
      result.error("engine_busy");
      co_return;
    }
    try {
      co_await env.pass->connect(request->server, request->username, request->password, chinaBypass, tokens);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      result.error(errorCode(failure));
    } else {
      result.success();
    }
    co_return;
  }

  if (pass.failure) {
    result.error(*pass.failure);
    co_return;
  }
  if (stateOf(pass.map) != "disconnected") {
    result.error("engine_busy");
    co_return;
  }
  // The system engine answers by itself; this connect counts as running
  // until it has.
  release.armed = false;
  // Release is disarmed, so the flag outlives this task; the forwarding responder clears it when
  // the system engine's answer arrives.
  env.system->enqueue(std::move(call), forwarding(result, [shared] { shared->connecting = false; }));
}

QCoro::Task<void> state(std::shared_ptr<Shared> shared, MethodResult result) {
  const auto& env = shared->env;
  auto passRead = readState(env.pass->state());
  auto pass = co_await passRead;
  if (pass.failure) {
    result.error(*pass.failure);
    co_return;
  }
  // Any pass state other than disconnected is answered as-is, without asking the system engine.
  if (stateOf(pass.map) != "disconnected") {
    result.success(pass.map);
    co_return;
  }
  auto systemRead = readState(systemState(env.system));
  auto system = co_await systemRead;
  if (system.failure) {
    result.error(*system.failure);
    co_return;
  }
  if (stateOf(system.map) != "disconnected") {
    result.success(system.map);
    co_return;
  }
  // When both engines are disconnected, the pass engine's "error" is copied into the system map.
  // This lets a refused pass login still reach the window.
  if (const auto* error = pass.map.find("error")) system.map.set("error", *error);
  result.success(system.map);
}

QCoro::Task<void> disconnect(std::shared_ptr<Shared> shared, MethodCall call, MethodResult result) {
  std::exception_ptr failure;
  try {
    // The pass engine is stopped first. Only if that succeeds is the call enqueued, and the system
    // engine then answers result. For example, a pass stop timeout answers stop_incomplete and
    // leaves the system engine untouched.
    co_await shared->env.pass->stop();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    result.error(errorCode(failure));
    co_return;
  }
  shared->env.system->enqueue(std::move(call), result);
}

}  // namespace

QUrl downloadsUrl() {
  // The URL has scheme https, the build's web host, and the path /downloads/.
  QUrl url;
  url.setScheme("https");
  url.setHost(QString::fromUtf8(KVR_WEB_HOST));
  url.setPath("/downloads/");
  return url;
}

std::string errorCode(std::exception_ptr failure) {
  try {
    // Rethrowing lets the catch clauses match on type. For example, PassFailure(timeout) gives
    // stop_incomplete; an unknown type or a PassError outside the switch gives
    // pass_engine_unavailable.
    std::rethrow_exception(failure);
  } catch (const CancellationError&) {
    return "request_cancelled";
  } catch (const PassFailure& pass) {
    switch (pass.error()) {
      case PassError::configuration: return "invalid_configuration";
      case PassError::unavailable: return "pass_engine_unavailable";
      case PassError::busy: return "engine_busy";
      case PassError::timeout: return "stop_incomplete";
      case PassError::approval: return "system_extension_approval_required";
      case PassError::otherUser: return "vpn_in_use_by_another_user";
    }
    return "pass_engine_unavailable";
  } catch (...) {
    return "pass_engine_unavailable";
  }
}

QCoro::Task<EncodableMap> systemState(std::shared_ptr<KelvoraVpn> system) {
  nevpn::Answer<MethodResponse> answer;
  // The same enqueue path as channel calls is used: the responder stores the decoded envelope into
  // answer, which this task awaits.
  MethodResult reply(toolkit::BinaryResponder([answer](toolkit::Bytes bytes) {
    answer.set(toolkit::StandardMethodCodec::decodeEnvelope(bytes));
  }));
  system->enqueue(MethodCall{"state", EncodableValue()}, reply);
  reply = MethodResult();  // only the engine holds it now: dropped unanswered, it reads as not implemented
  auto response = co_await answer;
  if (response.isSuccess() && response.value().ifMap()) {
    const auto& map = *response.value().ifMap();
    bool textKeys = true;
    // Only a successful map with all text keys is returned. An error, a non-map value or one
    // non-text key throws PassFailure(unavailable).
    for (const auto& entry : map) textKeys = textKeys && entry.key.ifString();
    if (textKeys) co_return map;
  }
  throw PassFailure(PassError::unavailable);
}

AppleClientVpn::AppleClientVpn(Environment environment)
    : shared_(std::make_shared<Shared>(Shared{std::move(environment), false})) {}

AppleClientVpn::~AppleClientVpn() = default;

// shared is copied first, so the task keeps the environment alive even if the dispatcher is
// destroyed during an await.
QCoro::Task<> AppleClientVpn::handle(MethodCall call, MethodResult result) {
  auto shared = shared_;
  // Every failure is answered here: nobody awaits this task.
  try {
    const auto& method = call.method;
    if (method == "openDownloads") {
      result.success(shared->env.openUrl(downloadsUrl()));
    } else if (method == "capabilities") {
      result.success(capabilities(*shared));
    } else if (method == "connect") {
      co_await connect(shared, std::move(call), result);
    } else if (method == "state") {
      co_await state(shared, result);
    } else if (method == "disconnect") {
      co_await disconnect(shared, std::move(call), result);
    } else if (method == "installedApplications") {
      auto list = co_await shared->env.installedApplications();
      result.success(std::move(list));
    } else if (method == "pickApplication") {
      auto picked = co_await shared->env.pickApplication();
      // A cancelled pick answers success with no value; a pick that yields no entry answers
      // invalid_configuration.
      if (picked.cancelled) {
        result.success();
      } else if (!picked.entry) {
        result.error("invalid_configuration");
      } else {
        result.success(*picked.entry);
      }
    } else {
      // Any other method goes to the system engine unchanged, and that engine answers result.
      shared->env.system->enqueue(std::move(call), result);
    }
  } catch (...) {
    // Any exception escaping a branch, including from installedApplications or pickApplication,
    // answers pass_engine_unavailable.
    result.error("pass_engine_unavailable");
  }
}

}  // namespace kvr::host
