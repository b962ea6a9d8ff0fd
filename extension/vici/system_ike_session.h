// A system IKEv2 connection run by the machine's own IKEv2 service (strongSwan's
// charon, controlled over its vici socket).
//
// The vici conversation runs in a helper process of its own ("kelvora-vici",
// built from vici_helper_main.cpp): libvici needs a libstrongswan library
// instance, and a process holds only one, shared by reference count with
// whatever else runs strongSwan there (the in-process IKE engine). The helper
// loads the connection and the EAP shared key into charon, initiates, watches
// ike-updown/child-updown and, when stopped (or when its session object or
// the whole service goes away: its stdin closes), terminates the IKE_SA and
// unloads the connection and the shared key. Nothing else of charon's
// configuration is touched; the server's certificate is checked against
// charon's own trust (its CA certificates) and the server's host name.
//
// The password travels only through the helper's stdin pipe; neither argv,
// the environment nor a file ever carries it, and both processes wipe their
// copies once it has been handed on.
//
// Usage (from any thread of the service):
//   kvr::vici::SystemIkeProfile profile{.connectionName = "kelvora-1000",
//       .serverAddress = "1.vpn.example", .username = "alice"};
//   auto session = kvr::vici::SystemIkeSession::start({}, profile, password,
//       [](kvr::vici::SessionStatus s, kvr::vici::DisconnectReason r) { ... });
//   ... session->status() ...
//   session->stop();   // blocks until charon has torn down and unloaded
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <thread>

namespace kvr::vici {

// Debian's charon (charon-systemd and the vici plugin's default).
inline constexpr const char* kDefaultViciUri = "unix:///var/run/charon.vici";

// What the service's system IKEv2 profile asks charon to do.
struct SystemIkeProfile {
  // Name of the connection (and its child) in charon; unique per profile.
  // Letters, digits, '-', '_' and '.', 1 to 64 characters.
  std::string connectionName;
  // Remote address and the identity the server's certificate must carry.
  std::string serverAddress;
  // The EAP-MSCHAPv2 identity; the shared key is owned by it.
  std::string username;
  // MOBIKE on or off.
  bool mobike = true;
  // Dead-peer detection interval in seconds; 0 turns it off.
  std::uint32_t deadPeerDetectionSeconds = 30;
  // Remote traffic selector 0.0.0.0/0 (all IPv4 through the tunnel); when
  // off, only the gateway's own address.
  bool includeAllNetworks = true;
};

enum class SessionStatus { connecting, connected, disconnecting, disconnected };

// Why a session ended. The values follow the platform's VPN connection error
// codes, so the service can report them as the last disconnect error.
enum class DisconnectReason : int {
  none = 0,                      // stopped by its owner
  configurationInvalid = 4,      // charon refused the connection or the key
  serverNotResponding = 6,       // retransmits gave up, or the IKEv2 service is unreachable
  authenticationFailed = 8,      // EAP refused by the server
  negotiationFailed = 15,        // any other failure while connecting
  serverDisconnected = 16,       // the gateway deleted the SA, or it died (DPD)
  serverCertificateInvalid = 17, // the server's certificate or identity was refused
};

// Short English name ("authentication_failed", ...), for tests and the service's messages.
const char* toString(DisconnectReason reason);
const char* toString(SessionStatus status);

// Called on a thread of the session (never while the caller holds its
// lock inside start() or stop()); once per change, ending with
// disconnected. Must not call stop() of the same session.
using StatusHandler = std::function<void(SessionStatus status, DisconnectReason reason)>;

struct SessionOptions {
  // charon's vici socket.
  std::string viciUri = kDefaultViciUri;
  // The helper program; empty: "kelvora-vici" beside the running program,
  // else in the installed libexec folder.
  std::string helperPath;
  // How long one exchange with charon may take, and the initiate (charon
  // gives up at its limit; an exchange past its own ends the session as
  // serverNotResponding).
  std::chrono::milliseconds exchangeLimit = std::chrono::seconds(10);
  std::chrono::milliseconds initiateLimit = std::chrono::seconds(45);
};

// True when name is usable as a connection name (see SystemIkeProfile).
bool validConnectionName(std::string_view name);

// One status line of the helper, {"status": ..., "reason": ...} with names
// this side knows; nothing for anything else (never an exception).
std::optional<std::pair<SessionStatus, DisconnectReason>> parseHelperLine(std::string_view line);

class SystemIkeSession {
 public:
  // Starts the helper and hands it the profile and the password (the
  // caller's string is left to the caller to wipe). Nothing when the profile
  // is invalid or the helper cannot be started. The session reports
  // connecting, then connected or disconnected with a reason.
  static std::unique_ptr<SystemIkeSession> start(SessionOptions options, SystemIkeProfile profile,
                                                 std::string_view password, StatusHandler handler);
  // Stops (as stop()) and releases everything.
  ~SystemIkeSession();
  SystemIkeSession(const SystemIkeSession&) = delete;
  SystemIkeSession& operator=(const SystemIkeSession&) = delete;

  // The last status reported.
  SessionStatus status() const;
  // The reason of the last disconnect (none while the session runs).
  DisconnectReason reason() const;
  // Asks charon to terminate the IKE_SA, unloads the connection and the
  // shared key, and returns once the helper has ended (bounded: a helper
  // that does not end within 30 s is killed). Idempotent. A session stopped
  // while it was coming up or up ends with the reason none.
  void stop();

 private:
  SystemIkeSession() = default;
  void readLoop();
  void report(SessionStatus status, DisconnectReason reason);

  StatusHandler handler_;
  mutable std::mutex lock_;
  std::mutex stopLock_;
  SessionStatus status_ = SessionStatus::connecting;
  DisconnectReason reason_ = DisconnectReason::none;
  int pid_ = -1;
  int toHelper_ = -1;
  int fromHelper_ = -1;
  bool reaped_ = false;
  bool reported_ = false;
  // The owner stopped it while it was coming up or up.
  bool stoppedByOwner_ = false;
  std::thread reader_;
};

// What a killed service left: helper processes whose service is gone are
// ended, and charon's connections, IKE_SAs and shared keys whose names start
// with prefix are terminated and unloaded (through the helper; bounded).
// The service calls it when it starts, before any session of its own.
void removeLeftovers(const SessionOptions& options, const std::string& prefix = "kelvora-");

// The helper's classification of what charon logged while a connection
// failed to come up; exposed for tests.
DisconnectReason classifyFailure(std::string_view charonLog);

// The reason that one of charon's alerts (its "type", as "ALERT_...") gives
// a start that failed; nothing for alerts that name no reason.
std::optional<DisconnectReason> alertReason(std::string_view type);

}  // namespace kvr::vici
