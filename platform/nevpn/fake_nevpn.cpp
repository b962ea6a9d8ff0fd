/*
 * Implements the in-memory test double. FakeVPNPreferences holds the profiles, a session per
 * identifier and one FakeVPNConnection per identifier; each connection reaches back through a weak
 * pointer, so it never keeps the preferences alive. Loads, saves and starts take their one-shot
 * failure and hold flags at call time, then answer through an Answer, which resumes the awaiting
 * coroutine on a later event-loop turn. setStatus records a session's status at once and posts the
 * notification to observers for a later turn, while loads refresh connection statuses silently.
 */
#include "platform/nevpn/fake_nevpn.h"

#include "platform/nevpn/wire.h"

#include <utility>

namespace kvr::nevpn {

namespace {

// Used whenever the preferences are gone or marked unreachable.
VPNError unreachableError() { return {kServiceErrorDomain, serviceUnavailable, "the service cannot be reached"}; }

}  // namespace

class FakeVPNConnection final : public VPNConnection {
 public:
  FakeVPNConnection(std::weak_ptr<FakeVPNPreferences> preferences, std::string identifier)
      : preferences_(std::move(preferences)), identifier_(std::move(identifier)) {}

  const std::string& identifier() const override { return identifier_; }
  VPNStatus status() const override { return status_; }

  // A gone or unreachable service, and an identifier with no session, all give no error rather
  // than a failure. The answer is set before it is awaited, so the resume is still posted to a
  // later turn.
  QCoro::Task<std::optional<VPNError>> fetchLastDisconnectError() override {
    std::optional<VPNError> error;
    if (auto preferences = preferences_.lock(); preferences && !preferences->unreachable) {
      if (auto it = preferences->sessions_.find(identifier_); it != preferences->sessions_.end()) {
        error = it->second.lastDisconnectError;
      }
    }
    Answer<std::optional<VPNError>> answer;
    answer.set(std::move(error));
    co_return co_await answer;
  }

  QCoro::Task<std::optional<VPNError>> startVPNTunnel(StartOptions options) override {
    auto preferences = preferences_.lock();
    Answer<std::optional<VPNError>> answer;
    if (!preferences || preferences->unreachable) {
      answer.set(unreachableError());
      co_return co_await answer;
    }
    // Counted only once the service is reachable, and before any failure or hold is applied, so
    // refused starts are counted too.
    ++preferences->starts;
    auto identifier = identifier_;
    // The failure is taken now, even when the start is held, so a failure set after a held start
    // does not affect it.
    auto failure = std::exchange(preferences->failNextStart, std::nullopt);
    // The options carry the password: a start that does not take them wipes them.
    auto reply = [preferences, identifier, failure, options = std::move(options), answer]() mutable {
      if (failure) wire::wipeTexts(options);
      answer.set(failure ? failure : preferences->startSession(identifier, std::move(options)));
    };
    // A held reply runs from releaseHeld; otherwise it runs now, but the awaiting coroutine still
    // resumes on a later turn.
    if (std::exchange(preferences->holdNextStart, false)) {
      preferences->held_.push_back(std::move(reply));
    } else {
      reply();
    }
    co_return co_await answer;
  }

  // Stops are counted only while the service is reachable.
  void stopVPNTunnel() override {
    if (auto preferences = preferences_.lock(); preferences && !preferences->unreachable) {
      ++preferences->stops;
      preferences->stopSession(identifier_);
    }
  }

  // Tokens start at 1 and increase on every call, so a token is never handed out twice.
  int addStatusObserver(StatusObserver observer) override {
    observers_.emplace(++nextToken_, std::move(observer));
    return nextToken_;
  }
  void removeStatusObserver(int token) override { observers_.erase(token); }

  // The service told a new status: kept and passed to the observers.
  void deliver(VPNStatus status) {
    // The copy keeps the loop valid if an observer adds or removes observers; the count check
    // skips any that an earlier observer removed.
    status_ = status;
    auto observers = observers_;
    for (auto& [token, observer] : observers) {
      if (observers_.count(token)) observer(status);
    }
  }
  // Updates the status without notifying observers; used by loads and when a connection is first
  // made.
  void refresh(VPNStatus status) { status_ = status; }

 private:
  std::weak_ptr<FakeVPNPreferences> preferences_;
  std::string identifier_;
  VPNStatus status_ = VPNStatus::invalid;
  std::map<int, StatusObserver> observers_;
  int nextToken_ = 0;
};

// The constructor is private, so create is the only way to build one, and every instance is owned
// by a shared_ptr, as shared_from_this and weak_from_this need.
std::shared_ptr<FakeVPNPreferences> FakeVPNPreferences::create() {
  return std::shared_ptr<FakeVPNPreferences>(new FakeVPNPreferences());
}

QCoro::Task<LoadResult> FakeVPNPreferences::loadAllFromPreferences(ProfileKind kind) {
  auto self = shared_from_this();
  const int number = ++loads;
  // While unreachable, failNextLoad is left in place for a later load.
  auto failure = unreachable ? unreachableError() : std::exchange(failNextLoad, std::nullopt);
  Answer<bool> go;
  if (std::exchange(holdNextLoad, false)) {
    held_.push_back([go] { go.set(true); });
  } else {
    go.set(true);
  }
  // Awaited even when not held: set() has already run, so await_suspend posts the resume, and the
  // answer still lands on a later turn.
  co_await go;
  LoadResult result;
  if (failure) {
    result.error = failure;
    co_return result;
  }
  for (const auto& [identifier, profile] : self->profiles) {
    if (profile.kind != kind) continue;
    result.profiles.push_back(profile);
    // refresh rather than deliver, so a load updates statuses without notifying observers.
    self->connectionFor(identifier)->refresh(self->status(identifier));
  }
  // The load has already happened and statuses are refreshed; only the answer is replaced.
  // Counting starts at 1, so the default 0 never matches; with loseAnswerOfLoad = 2, the second
  // load is lost.
  if (number == loseAnswerOfLoad) {
    result.profiles.clear();
    result.error = lostAnswerError();
  }
  co_return result;
}

QCoro::Task<SaveResult> FakeVPNPreferences::saveToPreferences(Profile profile) {
  auto self = shared_from_this();
  const int number = ++saves;
  auto failure = unreachable ? unreachableError() : std::exchange(failNextSave, std::nullopt);
  Answer<bool> go;
  if (std::exchange(holdNextSave, false)) {
    held_.push_back([go] { go.set(true); });
  } else {
    go.set(true);
  }
  co_await go;
  SaveResult result;
  if (failure) {
    result.error = failure;
    co_return result;
  }
  // A profile with no protocol always matches. An ikev2 profile needs an IKEv2 configuration, and
  // every other kind needs a tunnel provider.
  bool protocolMatches = std::holds_alternative<std::monostate>(profile.protocolConfiguration) ||
                         (profile.kind == ProfileKind::ikev2 ? profile.ikev2() != nullptr
                                                             : profile.tunnelProvider() != nullptr);
  // The code depends only on whether the identifier is empty: empty gives configurationInvalid
  // (only a protocol mismatch gets here), non-empty gives configurationStale even when the cause
  // was a protocol mismatch.
  if (!protocolMatches || (!profile.identifier.empty() && !self->profiles.count(profile.identifier))) {
    result.error = VPNError{kVPNErrorDomain, profile.identifier.empty() ? configurationInvalid : configurationStale,
                            "the profile cannot be saved"};
    co_return result;
  }
  // New identifiers run "fake-1", "fake-2", and so on, and numbers are never reused.
  if (profile.identifier.empty()) profile.identifier = "fake-" + std::to_string(self->nextIdentifier_++);
  self->profiles[profile.identifier] = profile;
  // The profile is already stored when the answer is lost.
  if (number == loseAnswerOfSave) {
    result.error = lostAnswerError();
    co_return result;
  }
  result.profile = std::move(profile);
  co_return result;
}

std::shared_ptr<VPNConnection> FakeVPNPreferences::connection(const std::string& identifier) {
  return connectionFor(identifier);
}

// Made on first request and seeded with the current status; later calls return the same object.
std::shared_ptr<FakeVPNConnection> FakeVPNPreferences::connectionFor(const std::string& identifier) {
  auto& connection = connections_[identifier];
  if (!connection) {
    connection = std::make_shared<FakeVPNConnection>(weak_from_this(), identifier);
    connection->refresh(status(identifier));
  }
  return connection;
}

// The list is swapped out first, so anything held while these replies run waits for the next
// release.
void FakeVPNPreferences::releaseHeld() {
  auto held = std::exchange(held_, {});
  for (auto& reply : held) reply();
}

// An unsaved identifier is invalid; a saved profile with no session yet is disconnected.
VPNStatus FakeVPNPreferences::status(const std::string& identifier) const {
  if (!profiles.count(identifier)) return VPNStatus::invalid;
  auto it = sessions_.find(identifier);
  return it == sessions_.end() ? VPNStatus::disconnected : it->second.status;
}

// The session changes now; the notification is posted, and is dropped if the preferences are gone
// by then. connect posts connecting and then connected, so observers hear both on later turns.
void FakeVPNPreferences::setStatus(const std::string& identifier, VPNStatus status) {
  sessions_[identifier].status = status;
  std::weak_ptr<FakeVPNPreferences> weak = weak_from_this();
  postLater([weak, identifier, status] {
    if (auto self = weak.lock()) self->connectionFor(identifier)->deliver(status);
  });
}

// The error is stored before the status changes, so a reader reacting to the disconnected
// notification sees it.
void FakeVPNPreferences::endSession(const std::string& identifier, std::optional<VPNError> error) {
  sessions_[identifier].lastDisconnectError = std::move(error);
  setStatus(identifier, VPNStatus::disconnected);
}

// The guard wipes the options on every return, including refusals and the not-idle case; on
// acceptance it runs on the moved-from value.
std::optional<VPNError> FakeVPNPreferences::startSession(const std::string& identifier, StartOptions options) {
  struct Wipe {
    StartOptions& options;
    ~Wipe() { wire::wipeTexts(options); }
  } wipeRefused{options};
  auto profile = profiles.find(identifier);
  if (profile == profiles.end()) return VPNError{kVPNErrorDomain, configurationUnknown, "no saved profile"};
  if (!profile->second.enabled) return VPNError{kVPNErrorDomain, configurationDisabled, "the profile is disabled"};
  // When isIdle is false for the current status, the start answers no error and changes nothing.
  if (!isIdle(status(identifier))) return std::nullopt;
  // The options of the previous accepted start are wiped before they are replaced.
  if (lastStartOptions) wire::wipeTexts(*lastStartOptions);
  lastStartOptions = std::move(options);
  sessions_[identifier].lastDisconnectError.reset();
  setStatus(identifier, VPNStatus::connecting);
  if (startBehaviour == StartBehaviour::connect) setStatus(identifier, VPNStatus::connected);
  return std::nullopt;
}

void FakeVPNPreferences::stopSession(const std::string& identifier) {
  // With ignore, or when already idle, nothing changes, though the caller has already counted the
  // stop.
  if (stopBehaviour == StopBehaviour::ignore || isIdle(status(identifier))) return;
  sessions_[identifier].lastDisconnectError.reset();
  setStatus(identifier, VPNStatus::disconnecting);
  if (stopBehaviour == StopBehaviour::disconnect) setStatus(identifier, VPNStatus::disconnected);
}

}  // namespace kvr::nevpn
