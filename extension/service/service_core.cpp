/*
 * Turns each request text from a client into one answer text: handle() parses and checks it,
 * dispatch() picks a handler by "op", and a handler refuses by throwing a Refusal that handle()
 * turns into an answer. Sessions live in sessions_, keyed by (uid, identifier) and guarded by
 * mutex_. Backends report statuses from their own threads through report(), which only queues
 * them; whoever holds or next takes mutex_ applies the queue, and every Locked applies it both on
 * entry and before it unlocks. Backends that are no longer needed are destroyed outside mutex_,
 * either in a request's Graveyard or on the reaper thread. start() takes the lock three times
 * (claim the place, install the backend, settle after its start), and a stop that arrives in
 * between is recorded as stopRequested.
 */
#include "extension/service/service_core.h"

#include <algorithm>
#include <limits>

#include "platform/ne/provider.h"
#include "platform/text/host_name.h"

namespace kvr::service {

namespace {

using nevpn::VPNError;
using nevpn::VPNStatus;
using nlohmann::json;

// An identifier may be up to 64 bytes; start options may have at most 8 entries, each a text of up
// to 4096 bytes.
constexpr std::size_t kMaxIdentifier = 64;
constexpr std::size_t kMaxOptions = 8;
constexpr std::size_t kMaxOptionText = 4096;

// A refusal of the request; carried out of the handlers as an exception of
// our own and turned into an answer at one place.
struct Refusal {
  VPNError error;
};

// Never returns: whatever follows a refuse() in a handler does not run, and handle() catches the
// Refusal.
[[noreturn]] void refuse(const char* domain, int code, std::string message) {
  throw Refusal{VPNError{domain, code, std::move(message)}};
}

// The system's IKEv2 client runs as root and trusts whatever its store
// trusts: a profile may only name one of the service's VPN servers, the same
// rule the packet tunnel keeps.
void refuseForeignIkeServer(const nevpn::Profile& profile) {
  // Only IKEv2 profiles are checked; profiles of any other kind pass whatever server they name.
  const auto* ikev2 = profile.ikev2();
  if (ikev2 && !text::isServerHostName(ikev2->serverAddress)) {
    refuse(nevpn::kVPNErrorDomain, nevpn::configurationInvalid, "the server is not one of the service's VPN servers");
  }
}

[[noreturn]] void invalid(std::string message) {
  refuse(nevpn::kServiceErrorDomain, nevpn::invalidRequest, std::move(message));
}

// Returns a reference into request, so it is valid only while request is unchanged. A missing key
// and a non-text value are refused alike, and limit counts bytes: for "op" with limit 32, a
// 33-byte text is refused as too long.
const std::string& textField(const json& request, const char* key, std::size_t limit) {
  auto it = request.find(key);
  if (it == request.end() || !it->is_string()) invalid(std::string("\"") + key + "\" must be a text");
  const auto& text = it->get_ref<const std::string&>();
  if (text.size() > limit) invalid(std::string("\"") + key + "\" is too long");
  return text;
}

// Copies the text. An empty identifier is refused, and so is one of 65 bytes or more.
std::string identifierField(const json& request) {
  const auto& identifier = textField(request, "identifier", kMaxIdentifier);
  if (identifier.empty()) invalid("\"identifier\" is empty");
  return identifier;
}

}  // namespace

// Applies the queued reports right after taking mutex_, so the holder reads current statuses.
ServiceCore::Locked::Locked(ServiceCore& core) : core_(core), lock_(core.mutex_) { core_.applyReportsLocked(); }

ServiceCore::Locked::~Locked() {
  core_.applyReportsLocked();
  lock_.unlock();
  // A report queued after the last look, while this still held the lock.
  core_.applyReportsIfFree();
}

// The reaper thread starts here and runs reap() until the destructor stops it.
ServiceCore::ServiceCore(CoreOptions options)
    : options_(std::move(options)), store_(options_.stateFolder), reaper_([this] { reap(); }) {}

// Sessions are stopped before the reaper is told to stop, and reap() drains released_ before it
// returns, so backends released during stopAll are still destroyed.
ServiceCore::~ServiceCore() {
  stopAll(std::chrono::seconds(30));
  {
    std::lock_guard lock(reaperMutex_);
    reaperStopping_ = true;
  }
  reaperWake_.notify_all();
  reaper_.join();
}

// Called under mutex_: the backend is only handed to the reaper, so the last reference is dropped
// on the reaper thread and not while mutex_ is held. A null backend is ignored.
void ServiceCore::releaseLocked(std::shared_ptr<SessionBackend> backend) {
  if (!backend) return;
  {
    std::lock_guard lock(reaperMutex_);
    released_.push_back(std::move(backend));
  }
  reaperWake_.notify_one();
}

void ServiceCore::reap() {
  std::unique_lock lock(reaperMutex_);
  for (;;) {
    // The wait returns false after each quiet second; that case is used to apply reports that no
    // one else picked up.
    if (!reaperWake_.wait_for(lock, std::chrono::seconds(1), [&] { return reaperStopping_ || !released_.empty(); })) {
      // A report whose look at the lock failed while nobody held it (a
      // try_lock may fail spuriously) is applied here at the latest.
      lock.unlock();
      applyReportsIfFree();
      lock.lock();
      continue;
    }
    // A true predicate with an empty list means the reaper is stopping; pending releases are
    // destroyed first, and the return comes on the next pass.
    if (released_.empty()) return;
    // The batch is moved out, so backends released while it is being destroyed go into a fresh
    // list, and releaseLocked() is not held up by reaperMutex_.
    auto ended = std::move(released_);
    released_.clear();
    lock.unlock();
    try {
      ended.clear();
      // A throwing callback is swallowed so that the reaper thread keeps running.
      if (options_.backendsReleased) options_.backendsReleased();
    } catch (...) {
    }
    lock.lock();
  }
}

// text is wiped right after parsing, on every path. The answer always carries "ok" and "id", and
// the id is echoed only when the request is an object with an unsigned "id"; otherwise it is null.
std::string ServiceCore::handle(const std::shared_ptr<Client>& client, std::string& text) {
  json answer;
  json id = nullptr;
  Graveyard graveyard;
  try {
    // Nesting depth is checked before parsing, so text that nests too deeply is never parsed.
    const bool shallow = nevpn::wire::nestsWithin(text);
    json request = shallow ? nevpn::wire::parse(text) : json(json::value_t::discarded);
    platform::wipe(text);
    if (!shallow) {
      answer = {{"ok", false}, {"error", nevpn::wire::errorToJson({nevpn::kServiceErrorDomain, nevpn::invalidRequest,
                                                                      "the request nests too deeply"})}};
    } else if (request.is_discarded()) {
      answer = {{"ok", false}, {"error", nevpn::wire::errorToJson({nevpn::kServiceErrorDomain, nevpn::invalidRequest,
                                                                      "the request is not JSON"})}};
    } else {
      try {
        if (!request.is_object()) invalid("the request is not an object");
        if (auto it = request.find("id"); it != request.end()) {
          if (!it->is_number_unsigned()) invalid("\"id\" must be an unsigned integer");
          id = *it;
        }
        answer = dispatch(client, request, graveyard);
        answer["ok"] = true;
      } catch (const Refusal& refusal) {
        answer = {{"ok", false}, {"error", nevpn::wire::errorToJson(refusal.error)}};
      }
      // The request's texts are wiped after a refusal as well as after success.
      nevpn::wire::wipeTexts(request);
    }
  } catch (...) {
    platform::wipe(text);
    answer = {{"ok", false},
              {"error", nevpn::wire::errorToJson({nevpn::kServiceErrorDomain, nevpn::invalidRequest,
                                                  "the request could not be handled"})}};
  }
  // Backends that ended are let go here, outside the lock: their threads
  // may still be on their way out through report().
  if (!graveyard.empty()) {
    // The backends are destroyed here, once every Locked of the request has let mutex_ go.
    graveyard.clear();
    try {
      if (options_.backendsReleased) options_.backendsReleased();
    } catch (...) {
    }
  }
  // Set last, so it replaces any "id" that a handler put into the answer.
  answer["id"] = id;
  try {
    return answer.dump();
  } catch (...) {
    // A fixed answer with an empty message and a null id, used when dump() throws (nlohmann's dump
    // throws on a string that is not valid UTF-8).
    return R"({"ok":false,"error":{"domain":"KelvoraNetworkServiceErrorDomain","code":4,"message":""},"id":null})";
  }
}

json ServiceCore::dispatch(const std::shared_ptr<Client>& client, json& request, Graveyard& graveyard) {
  // "op" may be up to 32 bytes; any op not matched below is refused as unknown.
  const auto& op = textField(request, "op", 32);
  if (op == "hello") return {{"version", options_.version}, {"uid", client->uid}};
  if (op == "loadAll") return loadAll(client->uid, request);
  if (op == "save") return save(client->uid, request);
  if (op == "status") return status(client->uid, request);
  if (op == "start") return start(client->uid, request, graveyard);
  if (op == "stop") return stop(client->uid, request);
  if (op == "subscribe") {
    Locked lock(*this);
    // Subscribing twice adds no second entry; every subscriber gets status pushes for its own uid
    // only.
    bool known = std::any_of(subscribers_.begin(), subscribers_.end(),
                             [&](const std::weak_ptr<Client>& s) { return s.lock() == client; });
    if (!known) subscribers_.push_back(client);
    client->subscribed.store(true);
    return json::object();
  }
  invalid("unknown request");
}

namespace {

// The answer to a loadAll of kind over profiles, each with status.
json loadAllAnswer(const std::vector<nevpn::Profile>& profiles, nevpn::ProfileKind kind,
                   const std::function<VPNStatus(const nevpn::Profile&)>& status) {
  // Lists only profiles of the requested kind, in the order the store gives them.
  json list = json::array();
  for (const auto& profile : profiles) {
    if (profile.kind != kind) continue;
    list.push_back({{"profile", nevpn::profileToJson(profile)}, {"status", nevpn::statusName(status(profile))}});
  }
  return {{"profiles", std::move(list)}};
}

// Refuses profiles whose loadAll could not be answered in one message,
// whatever their statuses and the request's id.
std::optional<VPNError> loadableInOneMessage(const std::vector<nevpn::Profile>& profiles, nevpn::ProfileKind kind) {
  auto answer = loadAllAnswer(profiles, kind, [](const nevpn::Profile&) { return VPNStatus::disconnecting; });
  answer["ok"] = true;
  // The largest id has the most digits an id can print, so the size bound holds for any id.
  answer["id"] = std::numeric_limits<std::uint64_t>::max();
  if (answer.dump().size() <= nevpn::wire::kMaxMessage) return std::nullopt;
  return VPNError{nevpn::kVPNErrorDomain, nevpn::configurationInvalid, "the profiles would be too large to load"};
}

}  // namespace

json ServiceCore::loadAll(uid_t uid, const json& request) {
  auto kind = nevpn::kindFromName(textField(request, "kind", 32));
  if (!kind) invalid("unknown profile kind");
  // The store is read without mutex_; a read failure or damaged file refuses the whole request.
  auto loaded = store_.load(uid);
  if (loaded.error) throw Refusal{*loaded.error};
  Locked lock(*this);
  // A profile with no session entry reads as disconnected.
  return loadAllAnswer(loaded.profiles, *kind,
                       [&](const nevpn::Profile& profile) { return statusLocked({uid, profile.identifier}); });
}

json ServiceCore::save(uid_t uid, const json& request) {
  auto it = request.find("profile");
  if (it == request.end()) invalid("\"profile\" is missing");
  // A malformed profile gives nothing and is refused as configurationInvalid.
  auto profile = nevpn::profileFromJson(*it);
  if (!profile) refuse(nevpn::kVPNErrorDomain, nevpn::configurationInvalid, "the profile is malformed");
  refuseForeignIkeServer(*profile);
  auto kind = profile->kind;
  // The check sees the user's profiles as they would be after this save, limited to the saved
  // profile's kind, so a save that would push that kind's loadAll answer past kMaxMessage is
  // refused.
  auto saved = store_.save(uid, std::move(*profile), [kind](const std::vector<nevpn::Profile>& profiles) {
    return loadableInOneMessage(profiles, kind);
  });
  if (saved.error) throw Refusal{*saved.error};
  return {{"profile", nevpn::profileToJson(saved.profile)}};
}

json ServiceCore::status(uid_t uid, const json& request) {
  auto identifier = identifierField(request);
  // A session entry whose profile is no longer saved answers invalid, while still giving its
  // lastDisconnectError.
  bool saved = store_.find(uid, identifier).has_value();
  Locked lock(*this);
  auto it = sessions_.find({uid, identifier});
  json error = nullptr;
  if (it != sessions_.end() && it->second.lastDisconnectError) {
    error = nevpn::wire::errorToJson(*it->second.lastDisconnectError);
  }
  auto current = saved ? statusLocked({uid, identifier}) : VPNStatus::invalid;
  return {{"status", nevpn::statusName(current)}, {"lastDisconnectError", std::move(error)}};
}

json ServiceCore::start(uid_t uid, json& request, Graveyard& graveyard) {
  auto identifier = identifierField(request);
  json options = json::object();
  // An absent or null "options" counts as an empty object.
  if (auto it = request.find("options"); it != request.end() && !it->is_null()) {
    if (!it->is_object() || it->size() > kMaxOptions) invalid("\"options\" must be a small object");
    for (auto& [key, value] : it->items()) {
      if (!value.is_string() || value.get_ref<const std::string&>().size() > kMaxOptionText) {
        invalid("every start option must be a text");
      }
    }
    // The texts now live only in options; the request's slot is nulled, and the Wipe guard below
    // wipes options on every way out, refusals included.
    options = std::move(*it);
    *it = nullptr;
  }
  struct Wipe {
    json& value;
    ~Wipe() { nevpn::wire::wipeTexts(value); }
  } wipeOptions{options};

  // The profile is read from the store at each start, so the last saved version is the one that
  // runs.
  auto profile = store_.find(uid, identifier);
  if (!profile) refuse(nevpn::kVPNErrorDomain, nevpn::configurationUnknown, "no saved profile has this identifier");
  if (!profile->enabled) refuse(nevpn::kVPNErrorDomain, nevpn::configurationDisabled, "the profile is disabled");
  if (std::holds_alternative<std::monostate>(profile->protocolConfiguration)) {
    refuse(nevpn::kVPNErrorDomain, nevpn::configurationInvalid, "the profile has no protocol");
  }
  // Also for a profile stored before the rule held.
  refuseForeignIkeServer(*profile);
  // A factory that is registered but empty counts as missing.
  auto factory = options_.factories.find(profile->kind);
  if (factory == options_.factories.end() || !factory->second) {
    refuse(nevpn::kServiceErrorDomain, nevpn::unsupportedKind, "this service cannot run profiles of this kind");
  }

  // The decision and the session's place are taken under the lock; making
  // and starting the backend (which may read the user's files) are not.
  Key key{uid, identifier};
  {
    Locked lock(*this);
    // stopping_ is set by stopAll(), so no session starts once the service is shutting down.
    if (stopping_) refuse(nevpn::kServiceErrorDomain, nevpn::serviceUnavailable, "the service is stopping");
    if (auto it = sessions_.find(key); it != sessions_.end() && activeLocked(it->second)) {
      // Already running (or on its way): the session goes on untouched.
      return json::object();
    }
    // One session per category: a tunnel is refused while another tunnel runs, but it may run next
    // to an app proxy. The error depends on the owner: tunnelBusy when the same user owns the
    // running session, otherUsersSession when another user does.
    for (const auto& [other, entry] : sessions_) {
      if (other == key || !activeLocked(entry)) continue;
      if (holdsRoutes(entry.kind) == holdsRoutes(profile->kind)) {
        // Another user's session can only be ended by that user (or their logout).
        if (other.first != uid) {
          refuse(nevpn::kServiceErrorDomain, nevpn::otherUsersSession,
                 holdsRoutes(profile->kind) ? "another user's tunnel is running on this machine"
                                            : "another user's app proxy is running on this machine");
        }
        refuse(nevpn::kServiceErrorDomain, nevpn::tunnelBusy,
               holdsRoutes(profile->kind) ? "another tunnel is running on this machine"
                                          : "another app proxy is running on this machine");
      }
    }
    // Marked starting, so concurrent starts and stops see the session as active while the backend
    // is made outside the lock.
    auto& entry = sessions_[key];
    entry.kind = profile->kind;
    entry.starting = true;
    entry.stopRequested = false;
  }
  std::shared_ptr<SessionBackend> backend;
  try {
    // A factory that throws counts as giving no backend.
    backend = factory->second(*profile, uid);
  } catch (...) {
  }
  std::uint64_t generation;
  {
    Locked lock(*this);
    auto& entry = sessions_[key];
    if (!backend || entry.stopRequested) {
      entry.starting = false;
      ended_.notify_all();
      // starting is cleared and waiters are notified before the refusal, so stopAll does not wait
      // on an entry that will never start.
      if (!backend) refuse(nevpn::kVPNErrorDomain, nevpn::connectionFailed, "the session could not be made");
      // Stopped before it started: it never does.
      graveyard.push_back(std::move(backend));
      return json::object();
    }
    // A backend left over from an earlier run of this key is destroyed with this request.
    if (entry.backend) graveyard.push_back(std::move(entry.backend));
    // Each start gets a new generation, and applyReportsLocked drops reports carrying an older
    // one, so a previous backend cannot change the new session's status.
    entry.generation = nextGeneration_++;
    entry.lastDisconnectError.reset();
    setStatusLocked(key, entry, VPNStatus::connecting);
    generation = entry.generation;
  }
  try {
    // The callback captures the key and the generation, not the entry, and may run on any thread,
    // even inside start().
    backend->start(std::move(options), [this, key, generation](VPNStatus status, std::optional<VPNError> reason) {
      report(key, generation, status, std::move(reason));
    });
  } catch (...) {
    // A start that throws is reported as a disconnection with connectionFailed.
    report(key, generation, VPNStatus::disconnected, VPNError{nevpn::kVPNErrorDomain, nevpn::connectionFailed, ""});
  }
  bool stopNow;
  {
    Locked lock(*this);
    auto& entry = sessions_[key];
    entry.starting = false;
    // The stop requested during start is carried out only when the session has not already ended.
    stopNow = std::exchange(entry.stopRequested, false) && !nevpn::isIdle(entry.status);
    // One that ended inside its start is let go with this request.
    if (nevpn::isIdle(entry.status)) {
      // When the session ended inside start(), applyReportsLocked already released the entry's
      // backend, so this one goes to the graveyard instead of being installed.
      graveyard.push_back(backend);
    } else {
      entry.backend = backend;
    }
    ended_.notify_all();
  }
  if (stopNow) {
    try {
      backend->stop();
    } catch (...) {
    }
  }
  return json::object();
}

bool ServiceCore::activeLocked(const Entry& entry) { return entry.starting || !nevpn::isIdle(entry.status); }

json ServiceCore::stop(uid_t uid, const json& request) {
  auto identifier = identifierField(request);
  std::shared_ptr<SessionBackend> backend;
  {
    Locked lock(*this);
    Key key{uid, identifier};
    auto it = sessions_.find(key);
    // Stopping an unknown or idle session answers success and does nothing.
    if (it == sessions_.end() || !activeLocked(it->second)) return json::object();
    if (it->second.starting) {
      // Its starter stops it once it has started (or never starts it).
      it->second.stopRequested = true;
      return json::object();
    }
    if (!it->second.backend) return json::object();
    backend = it->second.backend;
  }
  // Outside the lock: a backend may report from inside its stop.
  try {
    backend->stop();
  } catch (...) {
  }
  return json::object();
}

// Never waits for mutex_: the report is queued and then applied at once if the lock is free;
// otherwise the current holder applies it as its Locked lets go.
void ServiceCore::report(const Key& key, std::uint64_t generation, VPNStatus status, std::optional<VPNError> reason) {
  try {
    {
      std::lock_guard lock(reportsMutex_);
      reports_.push_back({key, generation, status, std::move(reason)});
    }
    applyReportsIfFree();
  } catch (...) {
    // A report that could not be queued or pushed must not end the backend's thread.
  }
}

void ServiceCore::applyReportsIfFree() {
  // Loops because more reports may arrive between applying and unlocking.
  for (;;) {
    {
      std::lock_guard lock(reportsMutex_);
      if (reports_.empty()) return;
    }
    std::unique_lock lock(mutex_, std::try_to_lock);
    // The holder applies them as it lets go.
    if (!lock.owns_lock()) return;
    applyReportsLocked();
  }
}

void ServiceCore::applyReportsLocked() {
  for (;;) {
    Report next;
    {
      std::lock_guard lock(reportsMutex_);
      if (reports_.empty()) return;
      next = std::move(reports_.front());
      reports_.pop_front();
    }
    try {
      auto it = sessions_.find(next.key);
      // A report is dropped when its key is gone, its generation is stale, or the session is
      // already disconnected, so disconnected is final for a generation.
      if (it == sessions_.end() || it->second.generation != next.generation ||
          it->second.status == VPNStatus::disconnected) {
        continue;
      }
      // A reason is kept only with a disconnection, and it replaces the previous one, even with
      // nothing.
      if (next.status == VPNStatus::disconnected) it->second.lastDisconnectError = std::move(next.reason);
      setStatusLocked(next.key, it->second, next.status);
      if (next.status == VPNStatus::disconnected) {
        // Ended: nothing of it stays until the profile starts again.
        releaseLocked(std::move(it->second.backend));
        ended_.notify_all();
      }
    } catch (...) {
      // A push that failed to build loses that push only.
    }
  }
}

// Only an actual change is pushed. Expired subscribers are pruned on each push, and the event goes
// only to clients of the session's uid, under mutex_.
void ServiceCore::setStatusLocked(const Key& key, Entry& entry, VPNStatus status) {
  if (entry.status == status) return;
  entry.status = status;
  auto text = json{{"event", "status"}, {"identifier", key.second}, {"status", nevpn::statusName(status)}}.dump();
  std::erase_if(subscribers_, [](const std::weak_ptr<Client>& s) { return s.expired(); });
  for (const auto& weak : subscribers_) {
    auto client = weak.lock();
    if (client && client->uid == key.first && client->push) client->push(text);
  }
}

VPNStatus ServiceCore::statusLocked(const Key& key) {
  auto it = sessions_.find(key);
  return it == sessions_.end() ? VPNStatus::disconnected : it->second.status;
}

void ServiceCore::removeClient(const std::shared_ptr<Client>& client) {
  Locked lock(*this);
  std::erase_if(subscribers_, [&](const std::weak_ptr<Client>& s) {
    auto locked = s.lock();
    return !locked || locked == client;
  });
}

// which selects the keys to stop; with refuseNew, later starts are refused as the service is
// stopping.
void ServiceCore::stopSessions(const std::function<bool(const Key&)>& which, bool refuseNew) {
  std::vector<std::shared_ptr<SessionBackend>> running;
  {
    Locked lock(*this);
    if (refuseNew) stopping_ = true;
    for (auto& [key, entry] : sessions_) {
      if (!activeLocked(entry) || !which(key)) continue;
      if (entry.starting) {
        entry.stopRequested = true;  // its starter stops it once it has started
      } else if (entry.backend) {
        running.push_back(entry.backend);
      }
    }
  }
  // Outside the lock: a backend may report from inside its stop.
  for (auto& backend : running) {
    try {
      backend->stop();
    } catch (...) {
    }
  }
}

// Returns whether every session ended within limit.
bool ServiceCore::stopAll(std::chrono::milliseconds limit) {
  stopSessions([](const Key&) { return true; }, true);
  bool all;
  {
    Locked locked(*this);
    // The predicate applies queued reports on each wakeup, including any whose try_lock failed
    // while this thread was waiting.
    all = ended_.wait_for(locked.lock(), limit, [&] {
      applyReportsLocked();
      return std::none_of(sessions_.begin(), sessions_.end(), [](const auto& item) { return activeLocked(item.second); });
    });
  }
  // Let the backends go (outside the lock); each removes what it set up.
  Graveyard graveyard;
  {
    Locked lock(*this);
    for (auto& [key, entry] : sessions_) {
      // Only sessions that ended give up their backends; any still active after limit keep them.
      // The graveyard destroys the released ones when it goes out of scope, after the lock is let
      // go.
      if (nevpn::isIdle(entry.status) && entry.backend) graveyard.push_back(std::move(entry.backend));
    }
  }
  return all;
}

// Each uid that owns an active session, counted once, in key order.
std::vector<uid_t> ServiceCore::sessionOwners() {
  Locked lock(*this);
  std::vector<uid_t> owners;
  for (const auto& [key, entry] : sessions_) {
    if (activeLocked(entry) && std::find(owners.begin(), owners.end(), key.first) == owners.end()) {
      owners.push_back(key.first);
    }
  }
  return owners;
}

void ServiceCore::stopSessionsOf(uid_t uid) {
  stopSessions([uid](const Key& key) { return key.first == uid; }, false);
}

// Unlike activeLocked(), an entry that is still starting with an idle status is not counted.
std::size_t ServiceCore::activeSessions() {
  Locked lock(*this);
  return static_cast<std::size_t>(std::count_if(sessions_.begin(), sessions_.end(),
                                                [](const auto& item) { return !nevpn::isIdle(item.second.status); }));
}

}  // namespace kvr::service
