// A session of one saved profile, as the service runs it. Each profile kind
// has a factory that makes the session's backend: the packet tunnel
// (tunnel_session.h), the app proxy and the system IKEv2 client plug in
// the same way.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "platform/nevpn/profile.h"

namespace kvr::service {

// How a backend tells the service about its session: each new status, and
// with the final disconnected the reason it ended (nothing: stopped as asked).
// May be called from any thread; never after disconnected was reported.
using SessionReport = std::function<void(nevpn::VPNStatus status, std::optional<nevpn::VPNError> reason)>;

class SessionBackend {
 public:
  virtual ~SessionBackend() = default;
  // Starts the session with the start's options (the caller wipes its copy
  // afterwards). The backend reports connecting, then connected,
  // reasserting ..., and finally disconnected exactly once.
  virtual void start(nlohmann::json options, SessionReport report) = 0;
  // Asks the session to end; it reports disconnecting and then disconnected.
  virtual void stop() = 0;
};

// The backend of a session object that its own callbacks hold weakly: it
// owns the session and forwards start and stop to it.
template <typename Session>
class SharedSessionBackend final : public SessionBackend {
 public:
  explicit SharedSessionBackend(std::shared_ptr<Session> session) : session_(std::move(session)) {}
  void start(nlohmann::json options, SessionReport report) override {
    session_->start(std::move(options), std::move(report));
  }
  void stop() override { session_->stop(); }

 private:
  std::shared_ptr<Session> session_;
};

// Makes the backend for a saved profile of the user uid.
using SessionFactory = std::function<std::unique_ptr<SessionBackend>(const nevpn::Profile& profile, uid_t uid)>;

// True for the kinds whose sessions hold the machine's routes (one at a time).
inline bool holdsRoutes(nevpn::ProfileKind kind) { return kind != nevpn::ProfileKind::appProxy; }

}  // namespace kvr::service
