// Sessions belong to a login: a user's VPN sessions end when that user's
// last login session ends, so the next user at the machine does not send
// their traffic through the previous user's tunnel.
//
// The watch listens to logind on the system bus (org.freedesktop.login1:
// SessionNew, SessionRemoved, UserNew, UserRemoved) and looks again at a
// steady interval, since a session that is closing, with processes left,
// is removed only later. A user counts as logged in while one of their
// sessions is in any state but "closing". Root's sessions are left alone
// (root drives the service without a login), and without an answer from
// logind nothing is ended.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kvr::service {

struct LoginWatchOptions {
  // The D-Bus address of the system bus (empty: the system's).
  std::string busAddress;
  // The users who own running sessions, and the end of a user's sessions.
  std::function<std::vector<uid_t>()> owners;
  std::function<void(uid_t)> endSessionsOf;
  // How often the users are looked at without a signal.
  std::chrono::milliseconds recheck = std::chrono::seconds(30);
  // Called after each look (tests).
  std::function<void()> looked;
};

// The number of login sessions of uid that are not closing; none when
// logind cannot be asked. bus is an sd_bus*.
std::optional<int> liveLoginSessions(void* bus, uid_t uid);

class LoginWatch {
 public:
  explicit LoginWatch(LoginWatchOptions options);
  // Stops watching.
  ~LoginWatch();
  LoginWatch(const LoginWatch&) = delete;
  LoginWatch& operator=(const LoginWatch&) = delete;
  // Connects to the bus and starts watching; false when the bus cannot be reached.
  bool start();

 private:
  void run(void* bus);
  void look(void* bus);

  LoginWatchOptions options_;
  int wake_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace kvr::service
