/*
 * Runs the pass engine by managing two system VPN profiles that the network extension serves.
 * connect checks the excluded applications, loads the own profiles and activates the extension. It
 * then saves and starts the app proxy when there are exclusions, and finally the packet tunnel.
 * stop raises the epoch, waits for a running connect to give up, then runs cleanup, which stops
 * both profiles and saves them disabled. state maps the stored profiles' statuses to channel state
 * names. load and save keep packet_ and proxy_ as what the service last confirmed, and a deadline
 * armed after each connect cleans up a pair that has not fully connected in time.
 */
#include "host/vpn/apple_pass_vpn.h"

#include <kelvora/build_settings.h>

#include <exception>
#include <utility>

#include "host/vpn/secret.h"

namespace kvr::host {

namespace {

using nevpn::Profile;
using nevpn::ProfileKind;
using nevpn::VPNStatus;

// Every engine-level refusal leaves through here as PassFailure.
[[noreturn]] void fail(PassError error) { throw PassFailure(error); }

// A failure of the network service. Its refusal of a user it does not admit
// asks for the user's approval; it is not an engine failure.
[[noreturn]] void failWith(const nevpn::VPNError& error) {
  // For example, the service's accessDenied becomes PassError::approval, which the dispatcher
  // reports as system_extension_approval_required. Any other domain or code is thrown unchanged as
  // SystemFailure.
  if (error.domain == nevpn::kServiceErrorDomain && error.code == nevpn::accessDenied) fail(PassError::approval);
  if (error.domain == nevpn::kServiceErrorDomain && error.code == nevpn::otherUsersSession) fail(PassError::otherUser);
  throw SystemFailure(error);
}

}  // namespace

std::string extensionBundleIdentifier() { return std::string(KVR_REVERSE_DOMAIN_PREFIX) + ".kelvoraClient.Network"; }

// For example, chinaBypass true gives {"schema":1,"chinaBypass":true}.
nlohmann::json packetProviderConfiguration(bool chinaBypass) {
  nlohmann::json configuration = nlohmann::json::object();
  configuration["schema"] = 1;
  configuration["chinaBypass"] = chinaBypass;
  return configuration;
}

nlohmann::json proxyProviderConfiguration(const std::vector<std::string>& tokens) {
  nlohmann::json configuration = nlohmann::json::object();
  configuration["schema"] = 1;
  configuration["excludedApplications"] = nlohmann::json::array();
  // An empty token list still writes an empty array rather than leaving the key out.
  for (const auto& token : tokens) configuration["excludedApplications"].push_back(token);
  return configuration;
}

std::shared_ptr<ApplePassVpn> ApplePassVpn::create(Environment environment) {
  // The constructor is private, so every instance lives in a shared_ptr. This is what the
  // coroutines' shared_from_this and the deadline's weak_from_this require.
  return std::shared_ptr<ApplePassVpn>(new ApplePassVpn(std::move(environment)));
}

ApplePassVpn::ApplePassVpn(Environment environment)
    : env_(std::move(environment)), clock_(env_.clock ? *env_.clock : systemClock()) {
  if (env_.extensionIdentifier.empty()) env_.extensionIdentifier = extensionBundleIdentifier();
  if (!env_.deriveIdentity) {
    env_.deriveIdentity = [](const std::string& path) { return identity::ApplicationIdentity::fromApplicationURL(path); };
  }
}

// Cancelling here keeps a pending deadline from firing after destruction; its callback also holds
// only a weak pointer.
ApplePassVpn::~ApplePassVpn() { cancelDeadline(); }

bool ApplePassVpn::isOwn(const Profile& profile, const char* name) const {
  const auto* protocol = profile.tunnelProvider();
  // Both the provider bundle identifier and the description must match, so a foreign profile with
  // the same name is ignored.
  return protocol && protocol->providerBundleIdentifier == env_.extensionIdentifier &&
         profile.localizedDescription == name;
}

std::shared_ptr<nevpn::VPNConnection> ApplePassVpn::connectionOf(const Profile& profile) const {
  // A profile with no identifier has never been saved, so it has no connection.
  if (profile.identifier.empty()) return nullptr;
  return env_.preferences->connection(profile.identifier);
}

VPNStatus ApplePassVpn::statusOf(const std::optional<Profile>& profile) const {
  // An absent profile and an absent connection both read as invalid.
  if (!profile) return VPNStatus::invalid;
  auto connection = connectionOf(*profile);
  return connection ? connection->status() : VPNStatus::invalid;
}

bool ApplePassVpn::isStopped(const std::optional<Profile>& profile) const { return nevpn::isIdle(statusOf(profile)); }

bool ApplePassVpn::isFullyConnected() const {
  if (!packet_ || statusOf(packet_) != VPNStatus::connected) return false;
  // Fully connected means the packet tunnel is connected and the proxy is absent, disabled or
  // connected too.
  return !proxy_ || !proxy_->enabled || statusOf(proxy_) == VPNStatus::connected;
}

void ApplePassVpn::cancelDeadline() {
  if (deadline_) deadline_->cancel();
}

namespace {

// Several own profiles of one kind (a save whose answer was lost, then saved
// again) are not fatal: the one whose session runs is ours, else an enabled
// one, else the first. Sessions of the others are stopped.
std::optional<Profile> resolveOwn(std::vector<Profile> own, nevpn::VPNPreferences& preferences) {
  if (own.empty()) return std::nullopt;
  auto running = [&preferences](const Profile& profile) {
    auto connection = preferences.connection(profile.identifier);
    return connection && !nevpn::isIdle(connection->status());
  };
  // For example, with no profile running and enabled flags [false,true,true], keep moves to 1 and
  // stays there, because own[keep] is then enabled. A running profile at any index ends the search
  // and is kept even when disabled.
  std::size_t keep = 0;
  for (std::size_t i = 0; i < own.size(); ++i) {
    if (running(own[i])) {
      keep = i;
      break;
    }
    if (own[i].enabled && !own[keep].enabled) keep = i;
  }
  for (std::size_t i = 0; i < own.size(); ++i) {
    // Stops are requested without waiting; the duplicate profiles themselves stay saved.
    if (i != keep && running(own[i])) preferences.connection(own[i].identifier)->stopVPNTunnel();
  }
  return std::move(own[keep]);
}

}  // namespace

QCoro::Task<void> ApplePassVpn::load() {
  auto self = shared_from_this();
  // Both kinds are read before anything is assigned. If a stop ran during the reads, the epoch
  // check throws, so packet_ and proxy_ are never overwritten with a read that predates a stop.
  const auto taken = epoch_;
  auto packets = co_await env_.preferences->loadAllFromPreferences(ProfileKind::packetTunnel);
  // A load error leaves packet_ and proxy_ as they were.
  if (packets.error) failWith(*packets.error);
  std::vector<Profile> ownPackets;
  for (auto& profile : packets.profiles) {
    if (isOwn(profile, kPacketProfileName)) ownPackets.push_back(std::move(profile));
  }
  auto proxies = co_await env_.preferences->loadAllFromPreferences(ProfileKind::appProxy);
  if (proxies.error) failWith(*proxies.error);
  std::vector<Profile> ownProxies;
  for (auto& profile : proxies.profiles) {
    if (isOwn(profile, kProxyProfileName)) ownProxies.push_back(std::move(profile));
  }
  if (epoch_ != taken) throw CancellationError();
  proxy_ = resolveOwn(std::move(ownProxies), *env_.preferences);
  packet_ = resolveOwn(std::move(ownPackets), *env_.preferences);
}

QCoro::Task<Profile> ApplePassVpn::save(Profile profile) {
  auto self = shared_from_this();
  // The profile returned is the one the service lists after the save, matched by identifier, not
  // the copy that was sent.
  auto saved = co_await env_.preferences->saveToPreferences(std::move(profile));
  if (saved.error) failWith(*saved.error);
  // Read back what the preferences now hold for it.
  auto loaded = co_await env_.preferences->loadAllFromPreferences(saved.profile.kind);
  if (loaded.error) failWith(*loaded.error);
  for (auto& candidate : loaded.profiles) {
    if (candidate.identifier == saved.profile.identifier) co_return std::move(candidate);
  }
  // A saved profile that is missing from the reload is reported as a configurationUnknown system
  // failure.
  throw SystemFailure(nevpn::VPNError{nevpn::kVPNErrorDomain, nevpn::configurationUnknown, "saved profile not found"});
}

QCoro::Task<void> ApplePassVpn::connect(std::string server, std::string username, std::string password,
                                        bool chinaBypass, std::vector<std::string> excludedApplications) {
  auto self = shared_from_this();
  WipeOnExit wipePassword(password);

  // The flags are checked before any await, so two overlapping operations cannot both pass.
  if (preparing_ || cleaning_ || cancelling_) fail(PassError::busy);

  // Every excluded application must still be the one its token names.
  std::vector<identity::ApplicationIdentity> identities;
  // Every token is parsed and verified before preparing_ is set, so a refusal here leaves no flag
  // to reset.
  for (const auto& token : excludedApplications) {
    auto parsed = identity::ApplicationIdentity::fromToken(token);
    if (!parsed) fail(PassError::configuration);
    identities.push_back(std::move(*parsed));
  }
  for (const auto& parsed : identities) {
    // Each bundle is re-derived from its path. Any difference in identifier, requirement or team
    // refuses the whole connect.
    auto derived = env_.deriveIdentity(parsed.path);
    if (!derived || derived->identifier != parsed.identifier || derived->requirement != parsed.requirement ||
        derived->team != parsed.team) {
      fail(PassError::configuration);
    }
  }

  // From here on, every exit must clear preparing_, which each failure branch does before it
  // throws.
  preparing_ = true;
  auto epoch = epoch_;
  std::exception_ptr failure;
  try {
    co_await load();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    preparing_ = false;
    std::rethrow_exception(failure);
  }
  // For example, a stop during load raised epoch_ from 4 to 5, so this connect, which holds 4,
  // gives up.
  if (epoch_ != epoch) {
    preparing_ = false;
    throw CancellationError();
  }
  // Nothing is written while either own profile still has a session that is not idle.
  if ((packet_ && !isStopped(packet_)) || (proxy_ && !isStopped(proxy_))) {
    preparing_ = false;
    fail(PassError::busy);
  }

  ActivationResult activation;
  try {
    activation = co_await env_.activation->activate(env_.extensionIdentifier);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    preparing_ = false;
    std::rethrow_exception(failure);
  }
  // fail never returns, so the busy and approval cases need no break.
  switch (activation.outcome) {
    case ActivationResult::Outcome::completed:
      break;
    case ActivationResult::Outcome::busy:
      preparing_ = false;
      fail(PassError::busy);
    case ActivationResult::Outcome::approval:
      preparing_ = false;
      fail(PassError::approval);
    case ActivationResult::Outcome::failed:
      preparing_ = false;
      throw SystemFailure(activation.error.value_or(
          nevpn::VPNError{sysext::kSystemExtensionErrorDomain, sysext::unknown, "activation failed"}));
  }
  if (epoch_ != epoch) {
    preparing_ = false;
    throw CancellationError();
  }

  // From here on this connect holds the newest epoch.
  epoch = ++epoch_;
  try {
    // An own packet profile that already exists is rewritten, keeping its identity; otherwise a
    // new profile is created.
    Profile packet = packet_.value_or(Profile{});
    packet.kind = ProfileKind::packetTunnel;
    nevpn::TunnelProviderProtocol protocol;
    protocol.providerBundleIdentifier = env_.extensionIdentifier;
    protocol.serverAddress = server;
    protocol.username = username;
    protocol.providerConfiguration = packetProviderConfiguration(chinaBypass);
    protocol.includeAllNetworks = false;
    protocol.enforceRoutes = true;
    packet.protocolConfiguration = std::move(protocol);
    packet.localizedDescription = kPacketProfileName;
    packet.enabled = true;
    packet.onDemandEnabled = false;
    packet.onDemandRules.clear();
    // Only what the service confirmed is kept: an unsaved copy saved again
    // after a lost answer would become a second profile.
    packet_ = co_await save(std::move(packet));
    // A stop during the save took the epoch, so this connect gives up and leaves cleanup to that
    // stop.
    if (epoch_ != epoch) throw CancellationError();

    // With exclusions, the proxy is saved and started before the packet tunnel. Without them, an
    // existing proxy is stopped and saved disabled so no stale exclusions stay active.
    if (!excludedApplications.empty()) {
      Profile proxy = proxy_.value_or(Profile{});
      proxy.kind = ProfileKind::appProxy;
      // A proxy session that is up again refuses with busy before anything is saved.
      if (proxy_ && !isStopped(proxy_)) fail(PassError::busy);
      nevpn::TunnelProviderProtocol proxyProtocol;
      proxyProtocol.providerBundleIdentifier = env_.extensionIdentifier;
      proxyProtocol.serverAddress = kProxyProfileName;
      proxyProtocol.providerConfiguration = proxyProviderConfiguration(excludedApplications);
      proxy.protocolConfiguration = std::move(proxyProtocol);
      proxy.localizedDescription = kProxyProfileName;
      proxy.enabled = true;
      proxy.onDemandEnabled = false;
      proxy_ = co_await save(std::move(proxy));
      if (epoch_ != epoch) throw CancellationError();
      auto connection = connectionOf(*proxy_);
      if (!connection) fail(PassError::unavailable);
      auto refused = co_await connection->startVPNTunnel(nevpn::StartOptions::object());
      if (refused) failWith(*refused);
    } else if (proxy_) {
      if (auto connection = connectionOf(*proxy_)) connection->stopVPNTunnel();
      Profile proxy = *proxy_;
      proxy.enabled = false;
      proxy_ = co_await save(std::move(proxy));
      if (epoch_ != epoch) throw CancellationError();
    }

    auto connection = connectionOf(*packet_);
    if (!connection) fail(PassError::unavailable);
    nevpn::StartOptions options = nevpn::StartOptions::object();
    // The password goes only into the start options, and the local string is wiped before the
    // await.
    options["password"] = password;
    wipe(password);
    auto refused = co_await connection->startVPNTunnel(std::move(options));
    if (refused) failWith(*refused);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // The stop that moved the epoch cleans up by itself. The cleanup reads
    // anew what the service holds: a save may have reached it even though
    // its answer was lost.
    if (epoch_ == epoch) {
      // The stored profiles are cleared so that cleanup's fresh load decides what to stop.
      packet_.reset();
      proxy_.reset();
      try {
        // Cleanup errors are dropped, so the caller sees the connect's own failure.
        co_await cleanup(false);
      } catch (...) {
      }
    }
    preparing_ = false;
    std::rethrow_exception(failure);
  }

  // requested_ marks that a session was asked for, so a later disconnected read reports an error.
  // The new deadline, tied to this epoch, replaces any earlier one.
  requested_ = true;
  cancelDeadline();
  armDeadline(epoch);
  preparing_ = false;
}

void ApplePassVpn::armDeadline(std::int64_t epoch) {
  std::weak_ptr<ApplePassVpn> weak = weak_from_this();
  deadline_ = clock_.after(kDeadline, [weak, epoch] {
    auto self = weak.lock();
    // The callback does nothing if the engine is gone, the epoch has moved, or both tunnels
    // connected in time.
    if (!self || self->epoch_ != epoch || self->isFullyConnected()) return;
    // The handle is dropped before cleanup, which cancels the deadline again.
    self->deadline_.reset();
    self->deadlineCleanup();
  });
}

QCoro::Task<void> ApplePassVpn::deadlineCleanup() {
  auto self = shared_from_this();
  // Nobody awaits this task: it drops every error itself. requested stays
  // set, so the next state read tells "remote_disconnected".
  try {
    co_await cleanup(false);
  } catch (...) {
  }
}

QCoro::Task<void> ApplePassVpn::stop() {
  auto self = shared_from_this();
  // Only one stop runs at a time; a second stop is refused with busy.
  if (cancelling_) fail(PassError::busy);
  cancelling_ = true;
  // The epoch is raised first, so a running connect or load gives up at its next check.
  ++epoch_;
  requested_ = false;
  cancelDeadline();

  const auto start = clock_.now();
  // This polls every kConnectPoll until the connect clears preparing_. Past kStopLimit, the stop
  // fails with timeout and cleanup never runs.
  while (preparing_) {
    if (clock_.now() - start >= kStopLimit) {
      cancelling_ = false;
      fail(PassError::timeout);
    }
    co_await clock_.sleep(kConnectPoll);
  }
  std::exception_ptr failure;
  try {
    co_await cleanup(true);
  } catch (...) {
    failure = std::current_exception();
  }
  cancelling_ = false;
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> ApplePassVpn::cleanup(bool userRequested) {
  auto self = shared_from_this();
  // Cleanups from a failed connect, the deadline and a stop cannot overlap; a second one is
  // refused with busy.
  if (cleaning_) fail(PassError::busy);
  cleaning_ = true;
  cancelDeadline();
  if (userRequested) requested_ = false;

  // What the service holds now. Without the service nothing of ours is up;
  // when it cannot be read otherwise, what was read last is stopped.
  std::exception_ptr failure;
  bool unreachable = false;
  try {
    co_await load();
  } catch (const SystemFailure& system) {
    unreachable = nevpn::isServiceUnavailable(system.error());
    // A load that fails with another system error still proceeds when an earlier read left packet_
    // or proxy_, and those are stopped. With nothing known, the failure is rethrown.
    if (!unreachable && !packet_ && !proxy_) failure = std::current_exception();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    cleaning_ = false;
    std::rethrow_exception(failure);
  }
  if (unreachable) {
    // The cached profiles are dropped and the cleanup counts as successful.
    packet_.reset();
    proxy_.reset();
    cleaning_ = false;
    co_return;
  }

  // The packet profile first, then the app proxy.
  std::vector<ProfileKind> list;
  if (packet_) list.push_back(ProfileKind::packetTunnel);
  if (proxy_) list.push_back(ProfileKind::appProxy);
  // slot returns a reference, so the result of save replaces the stored profile of that kind.
  auto slot = [this](ProfileKind kind) -> std::optional<Profile>& {
    return kind == ProfileKind::packetTunnel ? packet_ : proxy_;
  };
  for (auto kind : list) {
    // Both stop requests go out before polling, so the two sessions wind down together.
    if (auto connection = connectionOf(*slot(kind))) connection->stopVPNTunnel();
  }
  const auto start = clock_.now();
  // This polls every kProfilePoll until each listed profile is idle. After kStopLimit it throws
  // timeout with the profiles still enabled.
  for (;;) {
    bool allStopped = true;
    for (auto kind : list) {
      if (!isStopped(slot(kind))) {
        allStopped = false;
        break;
      }
    }
    if (allStopped) break;
    if (clock_.now() - start >= kStopLimit) {
      cleaning_ = false;
      fail(PassError::timeout);
    }
    co_await clock_.sleep(kProfilePoll);
  }
  try {
    for (auto kind : list) {
      if (!slot(kind)) continue;
      // The profiles are saved disabled one after another, so a failed packet save leaves the
      // proxy enabled.
      Profile profile = *slot(kind);
      profile.enabled = false;
      slot(kind) = co_await save(std::move(profile));
    }
  } catch (const SystemFailure& system) {
    // A service that went away meanwhile took every session with it.
    if (!nevpn::isServiceUnavailable(system.error())) failure = std::current_exception();
  } catch (...) {
    failure = std::current_exception();
  }
  cleaning_ = false;
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<toolkit::EncodableMap> ApplePassVpn::state() {
  auto self = shared_from_this();
  using toolkit::EncodableMap;
  // While an operation holds a flag, the answer comes from the flag without touching the service;
  // cancelling is checked first.
  if (cancelling_) co_return EncodableMap{{"state", "disconnecting"}};
  if (preparing_) co_return EncodableMap{{"state", "connecting"}};
  if (cleaning_) co_return EncodableMap{{"state", "disconnecting"}};

  // Load failures propagate to the caller, which maps them with errorCode.
  co_await load();
  if (!packet_) co_return EncodableMap{{"state", "disconnected"}};

  const auto packetStatus = statusOf(packet_);
  std::string state;
  switch (packetStatus) {
    case VPNStatus::invalid:
    case VPNStatus::disconnected:
      state = "disconnected";
      break;
    case VPNStatus::connecting:
    case VPNStatus::reasserting:
      state = "connecting";
      break;
    case VPNStatus::connected:
      state = "connected";
      // A connected read sets requested_, so even a tunnel that this instance did not start later
      // reports why it ended.
      requested_ = true;
      break;
    case VPNStatus::disconnecting:
      state = "disconnecting";
      break;
    default:
      // Any status outside the cases above reads as unknown.
      state = "unknown";
  }

  // A pair of which only one half is up is torn down here, one read at a time.
  if (proxy_ && proxy_->enabled) {
    const auto proxyStatus = statusOf(proxy_);
    if (!nevpn::isIdle(packetStatus)) {
      if (proxyStatus == VPNStatus::connected) {
      } else if (nevpn::isIdle(proxyStatus)) {
        if (auto connection = connectionOf(*packet_)) connection->stopVPNTunnel();
        state = "disconnecting";
      } else {
        state = "connecting";
      }
    } else if (!nevpn::isIdle(proxyStatus)) {
      if (auto connection = connectionOf(*proxy_)) connection->stopVPNTunnel();
      state = "disconnecting";
    }
  }

  // Once both tunnels are up, the deadline is no longer needed and is dropped.
  if (isFullyConnected()) {
    cancelDeadline();
    deadline_.reset();
  }

  EncodableMap answer{{"state", state}};
  if (const auto* protocol = packet_->tunnelProvider(); protocol && !protocol->serverAddress.empty()) {
    answer.set("server", protocol->serverAddress);
  }
  if (state == "disconnected" && requested_) {
    // Why the packet tunnel ended: a gateway that refused the user is told
    // apart, so that the window can say the password is wrong.
    bool refused = false;
    if (auto connection = connectionOf(*packet_)) {
      auto last = co_await connection->fetchLastDisconnectError();
      // For example, a last error of authenticationFailed in the connection domain gives
      // authentication_failed; any other error, or none, gives remote_disconnected.
      refused = last && last->domain == nevpn::kVPNConnectionErrorDomain && last->code == nevpn::authenticationFailed;
    }
    // A stop or a connect that came meanwhile is what the answer tells.
    if (cancelling_) co_return EncodableMap{{"state", "disconnecting"}};
    if (preparing_) co_return EncodableMap{{"state", "connecting"}};
    if (cleaning_) co_return EncodableMap{{"state", "disconnecting"}};
    // requested_ is read again because a stop during the fetch clears it.
    if (requested_) answer.set("error", refused ? "authentication_failed" : "remote_disconnected");
  }
  co_return answer;
}

}  // namespace kvr::host
