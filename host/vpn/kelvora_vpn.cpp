/*
 * Runs the system IKEv2 engine behind the channel: enqueue and handle route calls to the connect,
 * stop and state sequences, and each of those reloads the single profile through loadManager,
 * which also moves the status observer to the current connection. pending_ lets only one connect
 * or stop run at a time. generation_ lets a disconnect overtake a running connect or state read at
 * any of its awaits. stopResults_ gathers disconnects so that one runStop answers them all. The
 * password item is removed whenever the own profile is found idle.
 */
#include "host/vpn/kelvora_vpn.h"

#include <utility>

#include "host/vpn/kelvora_request.h"
#include "host/vpn/secret.h"
#include "platform/nevpn/later.h"
#include "platform/text/host_name.h"

namespace kvr::host {

namespace {

using nevpn::Profile;
using nevpn::ProfileKind;
using nevpn::VPNStatus;
using toolkit::EncodableMap;
using toolkit::MethodResult;

}  // namespace

std::shared_ptr<KelvoraVpn> KelvoraVpn::create(Environment environment) {
  auto engine = std::shared_ptr<KelvoraVpn>(new KelvoraVpn(std::move(environment)));
  // The status observer needs the profile's identifier: a first load finds it.
  std::weak_ptr<KelvoraVpn> weak = engine;
  // Posted and held weakly, so an engine released before the next turn skips this first load; it
  // is also skipped when a sequence already runs, because that sequence loads by itself, and any
  // failure is ignored.
  nevpn::postLater([weak] {
    if (auto self = weak.lock()) {
      // self is taken by value, so the engine outlives the load.
      [](std::shared_ptr<KelvoraVpn> self) -> QCoro::Task<void> {
        try {
          if (!self->pending_) co_await self->loadManager();
        } catch (...) {
        }
      }(self);
    }
  });
  return engine;
}

KelvoraVpn::KelvoraVpn(Environment environment)
    : env_(std::move(environment)), clock_(env_.clock ? *env_.clock : systemClock()) {}

KelvoraVpn::~KelvoraVpn() {
  if (observed_) observed_->removeStatusObserver(observerToken_);
}

std::shared_ptr<nevpn::VPNConnection> KelvoraVpn::connection() const {
  // Without a loaded identifier there is no connection, and status() then reports invalid.
  if (!configuration_ || configuration_->identifier.empty()) return nullptr;
  return env_.preferences->connection(configuration_->identifier);
}

VPNStatus KelvoraVpn::status() const {
  auto current = connection();
  return current ? current->status() : VPNStatus::invalid;
}

bool KelvoraVpn::isOwnProfile() const {
  // A profile with another name, or without an IKEv2 protocol with a valid server, is treated as
  // foreign: connect answers engine_busy and state answers unknown.
  if (!configuration_ || configuration_->localizedDescription != kSystemProfileName) return false;
  const auto* protocol = configuration_->ikev2();
  return protocol && text::isServerHostName(protocol->serverAddress);
}

void KelvoraVpn::observe() {
  auto current = connection();
  // The same connection object already carries the observer; for a new one the old observer is
  // removed first, so at most one stays registered.
  if (current == observed_) return;
  if (observed_) observed_->removeStatusObserver(observerToken_);
  observed_ = current;
  if (!observed_) return;
  std::weak_ptr<KelvoraVpn> weak = weak_from_this();
  observerToken_ = observed_->addStatusObserver([weak](VPNStatus status) {
    if (auto self = weak.lock()) self->statusChanged(status);
  });
}

void KelvoraVpn::statusChanged(VPNStatus status) {
  // The password item goes as soon as the profile is down, also when nobody calls.
  if (pending_ || !isOwnProfile() || !nevpn::isIdle(status)) return;
  [](std::shared_ptr<KelvoraVpn> self) -> QCoro::Task<void> {
    try {
      co_await self->deletePassword();
    } catch (...) {
    }
  }(shared_from_this());
}

QCoro::Task<std::optional<nevpn::VPNError>> KelvoraVpn::loadManager() {
  // Each coroutine keeps a strong self, so the engine lives across its awaits.
  auto self = shared_from_this();
  auto loaded = co_await env_.preferences->loadAllFromPreferences(ProfileKind::ikev2);
  // A load error leaves configuration_ and the observer as they were.
  if (loaded.error) co_return loaded.error;
  // The application's one system VPN profile.
  if (loaded.profiles.empty()) {
    configuration_.reset();
  } else {
    configuration_ = std::move(loaded.profiles.front());
  }
  observe();
  co_return std::nullopt;
}

QCoro::Task<bool> KelvoraVpn::deletePassword() {
  auto self = shared_from_this();
  auto result = co_await env_.passwords->remove();
  // Any result other than failed counts as deleted.
  co_return result != secretitem::DeleteResult::failed;
}

QCoro::Task<std::optional<secretitem::Reference>> KelvoraVpn::storePassword(std::string password) {
  auto self = shared_from_this();
  WipeOnExit wipeCopy(password);
  // The old item goes first, and if that fails nothing is added; after a failed add, a second
  // remove runs and its result is ignored.
  if (co_await env_.passwords->remove() == secretitem::DeleteResult::failed) co_return std::nullopt;
  auto reference = co_await env_.passwords->add(std::move(password));
  if (reference) co_return reference;
  co_await env_.passwords->remove();
  co_return std::nullopt;
}

EncodableMap KelvoraVpn::stateMap(const std::string& state, const std::string& error) const {
  EncodableMap map{{"state", state}};
  if (isOwnProfile()) map.set("server", configuration_->ikev2()->serverAddress);
  // The error key appears only for a disconnect after a requested connect; otherwise the map has
  // no error.
  if (state == "disconnected" && connectionRequested_) map.set("error", error);
  return map;
}

void KelvoraVpn::enqueue(toolkit::MethodCall call, MethodResult result) {
  std::weak_ptr<KelvoraVpn> weak = weak_from_this();
  // An engine released before this turn still answers, with engine_failure, so every result gets
  // exactly one answer.
  nevpn::postLater([weak, call = std::move(call), result]() mutable {
    auto self = weak.lock();
    if (!self) {
      result.error("engine_failure");
      return;
    }
    // The returned task is dropped; handle answers result itself.
    self->handle(std::move(call), result);
  });
}

QCoro::Task<void> KelvoraVpn::handle(toolkit::MethodCall call, MethodResult result) {
  auto self = shared_from_this();
  // Nobody awaits this task: every failure is answered here.
  try {
    if (call.method == "state") {
      co_await stateSequence(result);
    } else if (call.method == "connect") {
      co_await connectSequence(std::move(call.arguments), result);
    } else if (call.method == "disconnect") {
      stopSequence(result);
    } else if (call.method == "ping") {
      result.success(EncodableMap{{"outcome", "unavailable"}});
    } else {
      result.notImplemented();
    }
  } catch (...) {
    result.error("engine_failure");
  }
}

void KelvoraVpn::finishOperation(MethodResult result, std::optional<std::string> code) {
  // pending_ is cleared before answering; if disconnects queued up meanwhile, it is set again and
  // runStop starts directly, so no other call slips in between.
  pending_ = false;
  if (code) {
    result.error(*code);
  } else {
    result.success();
  }
  if (!stopResults_.empty()) {
    // The disconnects that arrived meanwhile run now, without a gap.
    pending_ = true;
    runStop();
  }
}

QCoro::Task<void> KelvoraVpn::connectSequence(toolkit::EncodableValue arguments, MethodResult result) {
  auto self = shared_from_this();
  // A second connect, or a connect during a stop, is refused without waiting.
  if (pending_) {
    result.error("engine_busy");
    co_return;
  }
  auto request = KelvoraRequest::init(arguments);
  // The password inside the received arguments is wiped in place after validation, whether or not
  // it was valid; the request keeps its own copy, which is wiped when the sequence ends.
  if (auto* map = arguments.ifMap()) {
    if (const auto* password = map->find("password"); password && password->ifString()) {
      wipe(const_cast<std::string&>(*password->ifString()));
    }
  }
  if (!request) {
    result.error("invalid_configuration");
    co_return;
  }
  WipeOnExit wipePassword(request->password);
  // stopSequence increments generation_, so each later generation_ != g check notices a disconnect
  // that came during an await: a connect that took g = 3 sees 4 and answers request_cancelled.
  const auto g = ++generation_;
  pending_ = true;

  auto loadError = co_await loadManager();
  if (generation_ != g) co_return finishOperation(result, "request_cancelled");
  if (loadError) co_return finishOperation(result, "vpn_permission_required");
  if (configuration_ && !isOwnProfile()) co_return finishOperation(result, "engine_busy");
  if (!nevpn::isIdle(status())) co_return finishOperation(result, "engine_busy");
  // Cleared so a connect that fails from here on gives state no error to report.
  connectionRequested_ = false;

  auto reference = co_await storePassword(request->password);
  // A cancelled connect leaves the item to the stop that moved the generation.
  if (generation_ != g) co_return finishOperation(result, "request_cancelled");
  if (!reference) co_return finishOperation(result, "secure_storage_unavailable");

  // An existing own profile is reused and keeps its identifier; otherwise a new one is built, and
  // each field below is then set.
  Profile profile = configuration_.value_or(Profile{});
  profile.kind = ProfileKind::ikev2;
  nevpn::IKEv2Protocol protocol;
  protocol.serverAddress = request->server;
  protocol.remoteIdentifier = request->server;
  protocol.authenticationMethod = 0;
  protocol.useExtendedAuthentication = true;
  protocol.username = request->username;
  protocol.passwordReference = *reference;
  protocol.disableMOBIKE = false;
  protocol.deadPeerDetectionRate = 2;
  protocol.disconnectOnSleep = false;
  protocol.includeAllNetworks = true;
  protocol.excludeLocalNetworks = false;
  profile.protocolConfiguration = std::move(protocol);
  profile.localizedDescription = kSystemProfileName;
  profile.enabled = true;
  profile.onDemandEnabled = false;
  profile.onDemandRules.clear();
  // During the save, isOwnProfile and stateMap already see the new profile.
  configuration_ = profile;

  auto saved = co_await env_.preferences->saveToPreferences(std::move(profile));
  // A cancelled connect leaves the item to the stop that moved the generation.
  if (generation_ != g) co_return finishOperation(result, "request_cancelled");
  // A refused save removes the item that was just stored.
  if (saved.error) {
    co_await deletePassword();
    co_return finishOperation(result, "vpn_consent_denied");
  }
  configuration_ = saved.profile;

  // The reload finds the connection for the saved identifier and moves the observer onto it.
  loadError = co_await loadManager();
  if (generation_ != g) co_return finishOperation(result, "request_cancelled");
  if (loadError || !isOwnProfile()) {
    co_await deletePassword();
    co_return finishOperation(result, "engine_failure");
  }

  // The secret is read back in the user's session and goes to the service
  // only inside the start message.
  auto secret = co_await env_.passwords->resolve(*reference);
  if (generation_ != g) {
    // Overtaken by a disconnect: the tunnel is not started at all.
    if (secret) wipe(*secret);
    co_return finishOperation(result, "request_cancelled");
  }
  auto current = connection();
  std::optional<nevpn::VPNError> refused;
  if (!secret || !current) {
    refused = nevpn::VPNError{nevpn::kVPNErrorDomain, nevpn::connectionFailed, "no secret or connection"};
  } else {
    nevpn::StartOptions options{{"username", request->username}, {"password", *secret}};
    // The secret is wiped as soon as the start options hold their copy.
    wipe(*secret);
    refused = co_await current->startVPNTunnel(std::move(options));
  }
  // The disconnect that came during the start stops what it started.
  if (generation_ != g) co_return finishOperation(result, "request_cancelled");
  if (refused) {
    co_await deletePassword();
    // Only the service's otherUsersSession code is reported as another user; every other refusal,
    // including a missing secret or connection, is engine_failure.
    const bool otherUser = refused->domain == nevpn::kServiceErrorDomain && refused->code == nevpn::otherUsersSession;
    co_return finishOperation(result, otherUser ? "vpn_in_use_by_another_user" : "engine_failure");
  }
  // Marks a requested connection, so a later state read reports why it went down.
  connectionRequested_ = true;
  finishOperation(result, std::nullopt);
}

void KelvoraVpn::stopSequence(MethodResult result) {
  connectionRequested_ = false;
  // Moving the generation makes a running connect or state read give up at its next check.
  ++generation_;
  stopResults_.push_back(result);
  if (isOwnProfile()) {
    if (auto current = connection()) current->stopVPNTunnel();
  }
  // While a connect or runStop runs, this result only waits in stopResults_; the running runStop,
  // or the connect's finishOperation, answers it.
  if (pending_) return;
  pending_ = true;
  runStop();
}

QCoro::Task<void> KelvoraVpn::runStop() {
  auto self = shared_from_this();
  try {
    auto loadError = co_await loadManager();
    // An unavailable service means no tunnel is up, so only the item is deleted.
    if (loadError && nevpn::isServiceUnavailable(*loadError)) {
      // The service runs every session: without it nothing is up, only the item is left to go.
      const bool deleted = co_await deletePassword();
      co_return finishStops(deleted);
    }
    // Any other load error, or a foreign profile, answers all stops with stop_incomplete.
    if (loadError || (configuration_ && !isOwnProfile())) co_return finishStops(false);
    if (isOwnProfile()) {
      if (auto current = connection()) current->stopVPNTunnel();
    }
    // Polls every kStopPoll until idle, for at most kStopLimit: with 150 and 15 000 that is about
    // 100 polls.
    const auto deadline = clock_.now() + kStopLimit;
    for (;;) {
      if (nevpn::isIdle(status())) {
        const bool deleted = co_await deletePassword();
        if (!isOwnProfile()) co_return finishStops(deleted);
        // The own profile is saved disabled, with on-demand off and no password reference, so it
        // cannot start again without a new connect.
        Profile disabled = *configuration_;
        disabled.enabled = false;
        disabled.onDemandEnabled = false;
        disabled.onDemandRules.clear();
        if (auto* protocol = disabled.ikev2()) protocol->passwordReference.reset();
        auto saved = co_await env_.preferences->saveToPreferences(std::move(disabled));
        if (!saved.error) configuration_ = saved.profile;
        // Success needs both the saved profile and the deleted item.
        co_return finishStops(!saved.error && deleted);
      }
      if (clock_.now() >= deadline) co_return finishStops(false);
      co_await clock_.sleep(kStopPoll);
    }
  } catch (...) {
    finishStops(false);
  }
}

void KelvoraVpn::finishStops(bool succeeded) {
  pending_ = false;
  // The list is emptied before any answer, so only stops that arrive later remain in it.
  auto results = std::exchange(stopResults_, {});
  for (auto& result : results) {
    if (succeeded) {
      result.success();
    } else {
      result.error("stop_incomplete");
    }
  }
}

QCoro::Task<void> KelvoraVpn::stateSequence(MethodResult result) {
  auto self = shared_from_this();
  if (pending_) {
    // While busy, the answer comes without a load: disconnecting if stops are queued, otherwise
    // connecting.
    result.success(stateMap(stopResults_.empty() ? "connecting" : "disconnecting", ""));
    co_return;
  }
  const auto g = generation_;
  auto loadError = co_await loadManager();
  // A load error, a disconnect during the load or a foreign profile all give unknown.
  if (loadError || generation_ != g || (configuration_ && !isOwnProfile())) {
    result.success(stateMap("unknown", ""));
    co_return;
  }
  switch (status()) {
    case VPNStatus::invalid:
    case VPNStatus::disconnected: {
      // An idle own profile loses its item here, whatever the answer is.
      co_await deletePassword();
      if (!connectionRequested_) {
        result.success(stateMap("disconnected", "remote_disconnected"));
        co_return;
      }
      std::optional<nevpn::VPNError> last;
      if (auto current = connection()) last = co_await current->fetchLastDisconnectError();
      if (generation_ != g) {
        result.success(stateMap("unknown", ""));
        co_return;
      }
      // Only an authentication failure in the connection error domain is reported as such; any
      // other cause, or no fetched error, is remote_disconnected.
      const bool authentication = last && last->domain == nevpn::kVPNConnectionErrorDomain &&
                                  last->code == nevpn::authenticationFailed;
      result.success(stateMap("disconnected", authentication ? "authentication_failed" : "remote_disconnected"));
      co_return;
    }
    case VPNStatus::connecting:
    case VPNStatus::reasserting:
      // A tunnel seen coming up counts as requested, so a later drop reports its reason.
      connectionRequested_ = true;
      result.success(stateMap("connecting", ""));
      co_return;
    case VPNStatus::connected:
      connectionRequested_ = true;
      result.success(stateMap("connected", ""));
      co_return;
    case VPNStatus::disconnecting:
      result.success(stateMap("disconnecting", ""));
      co_return;
  }
  // Reached only for a status outside the listed cases.
  result.success(stateMap("unknown", ""));
}

}  // namespace kvr::host
