// The network extension's service: packet-tunnel sessions for its local
// driver over a Unix socket that only root may use.
//
// Protocol: SOCK_SEQPACKET, one JSON object per message, at most 64 KiB.
// One connection carries at most one session, which ends with the
// connection. Requests and answers:
//   {"op":"startTunnel","profile":{"serverAddress":..,"username":..,
//    "providerConfiguration":{..}},"options":{"password":..}}
//        -> {"ok":true} (the start goes on; poll "status")
//   {"op":"status"} -> {"status":"connecting"|"connected"|"reasserting"|
//        "disconnecting"|"disconnected","error":null|{"domain":..,"code":..}}
//   {"op":"stopTunnel"} -> {"ok":true} once the session has stopped
// Anything else -> {"ok":false,"error":"<reason>"}. The password travels
// only in the start message; the service wipes its copies once the provider
// has it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "extension/tunnel/packet_tunnel_provider.h"
#include "platform/ne/linux_tunnel.h"

namespace kvr::service {

inline constexpr const char* kDefaultSocketPath = "/run/kelvora/network.sock";
inline constexpr std::size_t kMaxMessage = 64 * 1024;

struct ServiceOptions {
  std::string socketPath = kDefaultSocketPath;
  // Only peers with this user id are served (root).
  std::uint32_t allowedUid = 0;
  // How sessions set up their tunnel and provider (tests replace parts).
  platform::LinuxTunnelOptions tunnel;
  std::function<PacketTunnelProvider::Environment()> environment;
};

// Serves until stop() is called (from another thread or a signal handler's
// thread). Returns 0, or 1 when the socket could not be set up.
class Service {
 public:
  explicit Service(ServiceOptions options);
  ~Service();
  // Binds the socket (mode 0600, folder 0700); false on failure.
  bool listen();
  // Accepts and serves connections until stop().
  void run();
  void stop();

 private:
  void serve(int fd);
  ServiceOptions options_;
  int listener_ = -1;
  int wake_ = -1;
  std::atomic<bool> stopping_{false};
};

// Client side of the protocol, for the driver and tests.
class ServiceClient {
 public:
  // Connects to the socket; check connected().
  explicit ServiceClient(const std::string& socketPath);
  ~ServiceClient();
  bool connected() const { return fd_ >= 0; }
  // Sends request and waits for the answer (nothing when the service
  // closed the connection). The request's text is wiped afterwards.
  std::optional<nlohmann::json> call(nlohmann::json request);

 private:
  int fd_ = -1;
};

// Overwrites a buffer of sensitive bytes.
void wipeBytes(std::vector<char>& bytes);

}  // namespace kvr::service
