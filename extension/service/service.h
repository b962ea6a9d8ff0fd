// KelvoraNetwork's socket: serves the users of the group "kelvora" (and
// root), each with its own profiles and sessions (service_core.h).
//
// The socket (SOCK_SEQPACKET, messages as in platform/nevpn/wire.h) is
// root-owned, group "kelvora"; a peer is served when its uid is 0 or the
// group is among its groups (SO_PEERCRED, SO_PEERGROUPS). With an authority
// (polkit, peer_authority.h) the socket is open to every local user and any
// other peer is served when the authority grants its process; that question
// is asked on the connection's own thread, since an authentication the user
// types takes its time. A peer refused is answered accessDenied and let go.
// Connections are bounded in number (per user, and overall beyond a few kept
// for every user); one that has not subscribed and sends nothing for
// idleTimeout is closed. Sessions do not end with a connection.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "extension/service/peer_authority.h"
#include "extension/service/service_client.h"
#include "extension/service/service_core.h"

namespace kvr::service {

struct ServiceOptions {
  std::string socketPath = kDefaultSocketPath;
  // A socket already bound and listening (socket activation); else -1.
  int listenFd = -1;
  // The group whose members are served; its gid is looked up at listen().
  std::string groupName = "kelvora";
  // Overrides the group's gid (tests).
  std::optional<gid_t> groupId;
  // Asked for peers outside the group; null: only root and the group are served.
  std::function<bool(const PeerProcess&)> authorize;
  CoreOptions core;
  std::size_t maxConnections = 64;
  std::size_t maxConnectionsPerUser = 16;
  // Each user's first connections are admitted even when maxConnections
  // are taken: a few users cannot lock out the others (root included).
  std::size_t reservedPerUser = 2;
  std::chrono::milliseconds idleTimeout = std::chrono::minutes(5);
  // How long an answer waits for a reader that does not read; pushes never wait.
  std::chrono::milliseconds sendLimit = std::chrono::seconds(5);
  // How long SIGTERM waits for the sessions to end.
  std::chrono::milliseconds stopLimit = std::chrono::seconds(30);
  // Run once before serving: removes what an earlier instance left behind.
  std::function<void()> cleanUpLeftovers;
  // Starts the thread that serves one connection (tests make it fail); a
  // start that throws costs that connection only.
  std::function<void(std::function<void()>)> startThread = [](std::function<void()> serve) {
    std::thread(std::move(serve)).detach();
  };
};

class Service {
 public:
  explicit Service(ServiceOptions options);
  ~Service();
  // Sets up the socket (unless one was handed over) and cleans up; false on failure.
  bool listen();
  // Accepts and serves connections until stop(); then stops every session
  // (the gateway told, devices and routes removed) and closes every connection.
  void run();
  // Makes run() return; safe from any thread.
  void stop();
  ServiceCore& core() { return *core_; }

 private:
  struct Connection;
  void serve(std::shared_ptr<Connection> connection);
  enum class Admission { granted, askAuthority, refused };
  Admission admission(int fd, PeerProcess& peer);

  ServiceOptions options_;
  std::unique_ptr<ServiceCore> core_;
  int listener_ = -1;
  int wake_ = -1;
  bool ownsSocket_ = false;
  gid_t group_ = static_cast<gid_t>(-1);
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::condition_variable idle_;
  std::vector<std::shared_ptr<Connection>> connections_;
};

}  // namespace kvr::service
