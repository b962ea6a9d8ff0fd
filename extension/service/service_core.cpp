#include "extension/service/service_core.h"

#include <algorithm>

#include "platform/ne/provider.h"
#include "platform/text/host_name.h"

namespace kvr::service {

namespace {

using nevpn::VPNError;
using nevpn::VPNStatus;
using nlohmann::json;

constexpr std::size_t kMaxIdentifier = 64;
constexpr std::size_t kMaxOptions = 8;
constexpr std::size_t kMaxOptionText = 4096;

// A refusal of the request; carried out of the handlers as an exception of
// our own and turned into an answer at one place.
struct Refusal {
  VPNError error;
};

[[noreturn]] void refuse(const char* domain, int code, std::string message) {
  throw Refusal{VPNError{domain, code, std::move(message)}};
}

// The system's IKEv2 client runs as root and trusts whatever its store
// trusts: a profile may only name one of the service's VPN servers, the same
// rule the packet tunnel keeps.
void refuseForeignIkeServer(const nevpn::Profile& profile) {
  const auto* ikev2 = profile.ikev2();
  if (ikev2 && !text::isServerHostName(ikev2->serverAddress)) {
    refuse(nevpn::kVPNErrorDomain, nevpn::configurationInvalid, "the server is not one of the service's VPN servers");
  }
}

[[noreturn]] void invalid(std::string message) {
  refuse(nevpn::kServiceErrorDomain, nevpn::invalidRequest, std::move(message));
}

const std::string& textField(const json& request, const char* key, std::size_t limit) {
  auto it = request.find(key);
  if (it == request.end() || !it->is_string()) invalid(std::string("\"") + key + "\" must be a text");
  const auto& text = it->get_ref<const std::string&>();
  if (text.size() > limit) invalid(std::string("\"") + key + "\" is too long");
  return text;
}

std::string identifierField(const json& request) {
  const auto& identifier = textField(request, "identifier", kMaxIdentifier);
  if (identifier.empty()) invalid("\"identifier\" is empty");
  return identifier;
}

}  // namespace

ServiceCore::ServiceCore(CoreOptions options) : options_(std::move(options)), store_(options_.stateFolder) {}

ServiceCore::~ServiceCore() { stopAll(std::chrono::seconds(30)); }

std::string ServiceCore::handle(const std::shared_ptr<Client>& client, std::string& text) {
  json answer;
  json id = nullptr;
  Graveyard graveyard;
  try {
    json request = json::parse(text, nullptr, false);
    platform::wipe(text);
    if (request.is_discarded()) {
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
  graveyard.clear();
  answer["id"] = id;
  try {
    return answer.dump();
  } catch (...) {
    return R"({"ok":false,"error":{"domain":"KelvoraNetworkServiceErrorDomain","code":4,"message":""},"id":null})";
  }
}

json ServiceCore::dispatch(const std::shared_ptr<Client>& client, json& request, Graveyard& graveyard) {
  const auto& op = textField(request, "op", 32);
  if (op == "hello") return {{"version", options_.version}, {"uid", client->uid}};
  if (op == "loadAll") return loadAll(client->uid, request);
  if (op == "save") return save(client->uid, request);
  if (op == "status") return status(client->uid, request);
  if (op == "start") return start(client->uid, request, graveyard);
  if (op == "stop") return stop(client->uid, request);
  if (op == "subscribe") {
    std::lock_guard lock(mutex_);
    bool known = std::any_of(subscribers_.begin(), subscribers_.end(),
                             [&](const std::weak_ptr<Client>& s) { return s.lock() == client; });
    if (!known) subscribers_.push_back(client);
    client->subscribed.store(true);
    return json::object();
  }
  invalid("unknown request");
}

json ServiceCore::loadAll(uid_t uid, const json& request) {
  auto kind = nevpn::kindFromName(textField(request, "kind", 32));
  if (!kind) invalid("unknown profile kind");
  auto loaded = store_.load(uid);
  if (loaded.error) throw Refusal{*loaded.error};
  json profiles = json::array();
  std::lock_guard lock(mutex_);
  for (const auto& profile : loaded.profiles) {
    if (profile.kind != *kind) continue;
    profiles.push_back({{"profile", nevpn::profileToJson(profile)},
                        {"status", nevpn::statusName(statusLocked({uid, profile.identifier}))}});
  }
  return {{"profiles", std::move(profiles)}};
}

json ServiceCore::save(uid_t uid, const json& request) {
  auto it = request.find("profile");
  if (it == request.end()) invalid("\"profile\" is missing");
  auto profile = nevpn::profileFromJson(*it);
  if (!profile) refuse(nevpn::kVPNErrorDomain, nevpn::configurationInvalid, "the profile is malformed");
  refuseForeignIkeServer(*profile);
  auto saved = store_.save(uid, std::move(*profile));
  if (saved.error) throw Refusal{*saved.error};
  return {{"profile", nevpn::profileToJson(saved.profile)}};
}

json ServiceCore::status(uid_t uid, const json& request) {
  auto identifier = identifierField(request);
  bool saved = store_.find(uid, identifier).has_value();
  std::lock_guard lock(mutex_);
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
  if (auto it = request.find("options"); it != request.end() && !it->is_null()) {
    if (!it->is_object() || it->size() > kMaxOptions) invalid("\"options\" must be a small object");
    for (auto& [key, value] : it->items()) {
      if (!value.is_string() || value.get_ref<const std::string&>().size() > kMaxOptionText) {
        invalid("every start option must be a text");
      }
    }
    options = std::move(*it);
    *it = nullptr;
  }
  struct Wipe {
    json& value;
    ~Wipe() { nevpn::wire::wipeTexts(value); }
  } wipeOptions{options};

  auto profile = store_.find(uid, identifier);
  if (!profile) refuse(nevpn::kVPNErrorDomain, nevpn::configurationUnknown, "no saved profile has this identifier");
  if (!profile->enabled) refuse(nevpn::kVPNErrorDomain, nevpn::configurationDisabled, "the profile is disabled");
  if (std::holds_alternative<std::monostate>(profile->protocolConfiguration)) {
    refuse(nevpn::kVPNErrorDomain, nevpn::configurationInvalid, "the profile has no protocol");
  }
  // Also for a profile stored before the rule held.
  refuseForeignIkeServer(*profile);
  auto factory = options_.factories.find(profile->kind);
  if (factory == options_.factories.end() || !factory->second) {
    refuse(nevpn::kServiceErrorDomain, nevpn::unsupportedKind, "this service cannot run profiles of this kind");
  }

  std::lock_guard lock(mutex_);
  if (stopping_) refuse(nevpn::kServiceErrorDomain, nevpn::serviceUnavailable, "the service is stopping");
  Key key{uid, identifier};
  if (auto it = sessions_.find(key); it != sessions_.end() && !nevpn::isIdle(it->second.status)) {
    // Already running: the session goes on untouched.
    return json::object();
  }
  for (const auto& [other, entry] : sessions_) {
    if (other == key || nevpn::isIdle(entry.status)) continue;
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
  std::shared_ptr<SessionBackend> backend;
  try {
    backend = factory->second(*profile, uid);
  } catch (...) {
  }
  if (!backend) refuse(nevpn::kVPNErrorDomain, nevpn::connectionFailed, "the session could not be made");
  auto& entry = sessions_[key];
  if (entry.backend) graveyard.push_back(std::move(entry.backend));
  entry.kind = profile->kind;
  entry.backend = backend;
  entry.generation = nextGeneration_++;
  entry.lastDisconnectError.reset();
  setStatusLocked(key, entry, VPNStatus::connecting);
  auto generation = entry.generation;
  try {
    backend->start(std::move(options), [this, key, generation](VPNStatus status, std::optional<VPNError> reason) {
      report(key, generation, status, std::move(reason));
    });
  } catch (...) {
    report(key, generation, VPNStatus::disconnected, VPNError{nevpn::kVPNErrorDomain, nevpn::connectionFailed, ""});
  }
  return json::object();
}

json ServiceCore::stop(uid_t uid, const json& request) {
  auto identifier = identifierField(request);
  std::lock_guard lock(mutex_);
  auto it = sessions_.find({uid, identifier});
  if (it == sessions_.end() || nevpn::isIdle(it->second.status) || !it->second.backend) return json::object();
  auto backend = it->second.backend;
  try {
    backend->stop();
  } catch (...) {
  }
  return json::object();
}

void ServiceCore::report(const Key& key, std::uint64_t generation, VPNStatus status, std::optional<VPNError> reason) {
  try {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(key);
    if (it == sessions_.end() || it->second.generation != generation || it->second.status == VPNStatus::disconnected) {
      return;
    }
    if (status == VPNStatus::disconnected) it->second.lastDisconnectError = std::move(reason);
    setStatusLocked(key, it->second, status);
    if (status == VPNStatus::disconnected) ended_.notify_all();
  } catch (...) {
    // A push that failed to build must not end the backend's thread.
  }
}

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
  std::lock_guard lock(mutex_);
  std::erase_if(subscribers_, [&](const std::weak_ptr<Client>& s) {
    auto locked = s.lock();
    return !locked || locked == client;
  });
}

bool ServiceCore::stopAll(std::chrono::milliseconds limit) {
  std::vector<std::shared_ptr<SessionBackend>> running;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (auto& [key, entry] : sessions_) {
      if (!nevpn::isIdle(entry.status) && entry.backend) running.push_back(entry.backend);
    }
  }
  for (auto& backend : running) {
    try {
      backend->stop();
    } catch (...) {
    }
  }
  bool all;
  {
    std::unique_lock lock(mutex_);
    all = ended_.wait_for(lock, limit, [&] {
      return std::all_of(sessions_.begin(), sessions_.end(), [](const auto& item) { return nevpn::isIdle(item.second.status); });
    });
  }
  // Let the backends go (outside the lock); each removes what it set up.
  Graveyard graveyard;
  {
    std::lock_guard lock(mutex_);
    for (auto& [key, entry] : sessions_) {
      if (nevpn::isIdle(entry.status) && entry.backend) graveyard.push_back(std::move(entry.backend));
    }
  }
  return all;
}

std::vector<uid_t> ServiceCore::sessionOwners() {
  std::lock_guard lock(mutex_);
  std::vector<uid_t> owners;
  for (const auto& [key, entry] : sessions_) {
    if (!nevpn::isIdle(entry.status) && std::find(owners.begin(), owners.end(), key.first) == owners.end()) {
      owners.push_back(key.first);
    }
  }
  return owners;
}

void ServiceCore::stopSessionsOf(uid_t uid) {
  std::lock_guard lock(mutex_);
  for (auto& [key, entry] : sessions_) {
    if (key.first != uid || nevpn::isIdle(entry.status) || !entry.backend) continue;
    auto backend = entry.backend;
    try {
      backend->stop();
    } catch (...) {
    }
  }
}

std::size_t ServiceCore::activeSessions() {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(sessions_.begin(), sessions_.end(),
                                                [](const auto& item) { return !nevpn::isIdle(item.second.status); }));
}

}  // namespace kvr::service
