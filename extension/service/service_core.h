// What the service does with requests, independent of the socket: the
// users' profiles, the sessions they own, one tunnel at a time, and status
// pushed to subscribed clients. Coroutine-free and thread-safe; the request
// handler never throws (the fuzzer drives it directly).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "extension/service/profile_store.h"
#include "extension/service/session.h"
#include "platform/nevpn/wire.h"

namespace kvr::service {

struct CoreOptions {
  // Where the users' profiles are kept.
  std::filesystem::path stateFolder = "/var/lib/kelvora";
  // The backend of each profile kind this service can run.
  std::map<nevpn::ProfileKind, SessionFactory> factories;
  // The version the service answers to "hello".
  std::string version;
  // Called each time backends that ended have been let go (their threads
  // joined, their buffers freed), outside every lock.
  std::function<void()> backendsReleased;
};

// One client connection as the core sees it.
struct Client {
  uid_t uid = 0;
  // Set once the client has subscribed to pushes.
  std::atomic<bool> subscribed{false};
  // Sends one pushed message; false when it could not be sent.
  std::function<bool(const std::string&)> push;
};

class ServiceCore {
 public:
  explicit ServiceCore(CoreOptions options);
  // Stops every session first (bounded).
  ~ServiceCore();
  ServiceCore(const ServiceCore&) = delete;
  ServiceCore& operator=(const ServiceCore&) = delete;

  // The answer to one request of client. text is wiped before it returns
  // (it may hold a password). Never throws.
  std::string handle(const std::shared_ptr<Client>& client, std::string& text);
  // The client's connection has closed: no more pushes (its sessions go on).
  void removeClient(const std::shared_ptr<Client>& client);
  // Stops every session and waits until each has ended or limit has passed;
  // true when all ended. Later starts are refused.
  bool stopAll(std::chrono::milliseconds limit);
  // Sessions that are not disconnected.
  std::size_t activeSessions();
  // The users who own a session that is not disconnected.
  std::vector<uid_t> sessionOwners();
  // Stops every session of uid (as its own stop requests would).
  void stopSessionsOf(uid_t uid);

 private:
  struct Entry {
    nevpn::ProfileKind kind = nevpn::ProfileKind::packetTunnel;
    nevpn::VPNStatus status = nevpn::VPNStatus::disconnected;
    std::optional<nevpn::VPNError> lastDisconnectError;
    std::shared_ptr<SessionBackend> backend;
    std::uint64_t generation = 0;
    // Being made and started, outside the lock; a stop meanwhile is kept
    // for the starter to carry out.
    bool starting = false;
    bool stopRequested = false;
  };
  using Key = std::pair<uid_t, std::string>;
  using Graveyard = std::vector<std::shared_ptr<SessionBackend>>;
  struct Report {
    Key key;
    std::uint64_t generation;
    nevpn::VPNStatus status;
    std::optional<nevpn::VPNError> reason;
  };
  // The core's lock. Reports that came while it was held are applied
  // before it is let go, by whoever held it.
  class Locked {
   public:
    explicit Locked(ServiceCore& core);
    ~Locked();
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    std::unique_lock<std::recursive_mutex>& lock() { return lock_; }

   private:
    ServiceCore& core_;
    std::unique_lock<std::recursive_mutex> lock_;
  };

  nlohmann::json dispatch(const std::shared_ptr<Client>& client, nlohmann::json& request, Graveyard& graveyard);
  nlohmann::json loadAll(uid_t uid, const nlohmann::json& request);
  nlohmann::json save(uid_t uid, const nlohmann::json& request);
  nlohmann::json status(uid_t uid, const nlohmann::json& request);
  nlohmann::json start(uid_t uid, nlohmann::json& request, Graveyard& graveyard);
  nlohmann::json stop(uid_t uid, const nlohmann::json& request);
  // A backend's report, from any thread: queued, and applied at once when
  // the core's lock is free, else by its holder. Never waits for the lock:
  // a tunnel's work thread reports, and its packets wait while it does.
  void report(const Key& key, std::uint64_t generation, nevpn::VPNStatus status, std::optional<nevpn::VPNError> reason);
  void applyReportsLocked();
  void applyReportsIfFree();
  // Hands an ended session's backend to the reaper, which lets it go (its
  // threads, devices and descriptors) off the lock and off the backend's
  // own threads.
  void releaseLocked(std::shared_ptr<SessionBackend> backend);
  void reap();
  // True for a session that is running or being started.
  static bool activeLocked(const Entry& entry);
  // Asks every active session that which picks to stop (refuseNew: and
  // refuses new starts from then on).
  void stopSessions(const std::function<bool(const Key&)>& which, bool refuseNew);
  void setStatusLocked(const Key& key, Entry& entry, nevpn::VPNStatus status);
  nevpn::VPNStatus statusLocked(const Key& key);

  CoreOptions options_;
  ProfileStore store_;
  std::recursive_mutex mutex_;
  std::mutex reportsMutex_;
  std::deque<Report> reports_;
  std::condition_variable_any ended_;
  std::map<Key, Entry> sessions_;
  std::vector<std::weak_ptr<Client>> subscribers_;
  std::uint64_t nextGeneration_ = 1;
  bool stopping_ = false;
  std::mutex reaperMutex_;
  std::condition_variable reaperWake_;
  std::vector<std::shared_ptr<SessionBackend>> released_;
  bool reaperStopping_ = false;
  // Last: started once everything it uses is there.
  std::thread reaper_;
};

}  // namespace kvr::service
