// The system IKEv2 engine: a plain connection (no pass option) through the
// system's own IKEv2 client, on the one IKEv2 profile "Kelvora IKEv2" of the
// network-extension preferences. The user name goes into the profile, the
// password into a Secret Service item that the profile names by its
// reference; the service's IKEv2 session (charon over vici) gets the
// password only in the start message.
//
// The engine answers method calls of the channel itself ("state", "connect",
// "disconnect", "ping", not-implemented for the rest), always on a later turn
// of the Qt main loop than the caller's (enqueue). A busy flag (pending) and a
// generation counter order overlapping calls: a second connect is refused,
// disconnects wait and are answered together, and a connect or state read
// that a disconnect overtook answers "request_cancelled" or "unknown".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "platform/clock/clock.h"
#include "platform/nevpn/nevpn.h"
#include "platform/secretitem/password_item.h"
#include "platform/toolkit/method_channel.h"

namespace kvr::host {

inline constexpr const char* kSystemProfileName = "Kelvora IKEv2";

class KelvoraVpn : public std::enable_shared_from_this<KelvoraVpn> {
 public:
  struct Environment {
    std::shared_ptr<nevpn::VPNPreferences> preferences;
    std::shared_ptr<secretitem::PasswordItems> passwords;
    Clock* clock = nullptr;  // nullptr: the system clock
  };
  static constexpr Clock::Duration kStopPoll{150};
  static constexpr Clock::Duration kStopLimit{15'000};

  // The engine; it starts watching its profile's status at once.
  static std::shared_ptr<KelvoraVpn> create(Environment environment);
  ~KelvoraVpn();

  // Hands a call over: handle() runs on a later turn of the main loop.
  void enqueue(toolkit::MethodCall call, toolkit::MethodResult result);
  // Answers call through result exactly once.
  QCoro::Task<void> handle(toolkit::MethodCall call, toolkit::MethodResult result);

  // For tests: what runs now.
  std::int64_t generation() const { return generation_; }
  bool pending() const { return pending_; }
  bool connectionRequested() const { return connectionRequested_; }

 private:
  explicit KelvoraVpn(Environment environment);

  QCoro::Task<void> connectSequence(toolkit::EncodableValue arguments, toolkit::MethodResult result);
  void stopSequence(toolkit::MethodResult result);
  QCoro::Task<void> runStop();
  QCoro::Task<void> stateSequence(toolkit::MethodResult result);
  void finishOperation(toolkit::MethodResult result, std::optional<std::string> code);
  void finishStops(bool succeeded);
  QCoro::Task<std::optional<nevpn::VPNError>> loadManager();
  QCoro::Task<bool> deletePassword();
  QCoro::Task<std::optional<secretitem::Reference>> storePassword(std::string password);
  toolkit::EncodableMap stateMap(const std::string& state, const std::string& error) const;
  bool isOwnProfile() const;
  nevpn::VPNStatus status() const;
  std::shared_ptr<nevpn::VPNConnection> connection() const;
  void observe();
  void statusChanged(nevpn::VPNStatus status);

  Environment env_;
  Clock& clock_;
  std::optional<nevpn::Profile> configuration_;  // the manager's present configuration
  std::int64_t generation_ = 0;
  bool pending_ = false;
  bool connectionRequested_ = false;
  std::vector<toolkit::MethodResult> stopResults_;
  std::shared_ptr<nevpn::VPNConnection> observed_;
  int observerToken_ = 0;
};

}  // namespace kvr::host
