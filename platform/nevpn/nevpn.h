// The host's view of the network-extension service: VPN profiles kept per
// user by KelvoraNetwork, and the connection of each saved profile.
//
// VPNPreferences loads and saves the calling user's profiles; connection()
// gives the live connection of a saved profile (status, last disconnect
// error, start, stop, status notifications). Every asynchronous answer and
// every status notification arrives on a later turn of the Qt event loop,
// never inside the call that asked for it.
//
// Implementations: ServiceVPNPreferences (service_preferences.h) speaks to
// the service's socket; FakeVPNPreferences (fake_nevpn.h) is the test double
// with a control surface.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "platform/nevpn/profile.h"

namespace kvr::nevpn {

// The connection of one saved profile. Its status is kept current by the
// preferences that made it (pushed by the service); an unsaved or unknown
// profile's connection stays invalid.
class VPNConnection {
 public:
  using StatusObserver = std::function<void(VPNStatus)>;
  virtual ~VPNConnection() = default;
  // The identifier of the profile this connection belongs to.
  virtual const std::string& identifier() const = 0;
  // The last status known to this process (as of the last load or notification).
  virtual VPNStatus status() const = 0;
  // Why the last session of this profile ended (nothing after a stop by a client or before any session).
  virtual QCoro::Task<std::optional<VPNError>> fetchLastDisconnectError() = 0;
  // Asks the service to start the profile's session with options; nothing when
  // the start was accepted (not when the tunnel is up), else the refusal.
  virtual QCoro::Task<std::optional<VPNError>> startVPNTunnel(StartOptions options) = 0;
  // Asks the service to stop the profile's session; returns at once, the
  // status notifications tell the rest.
  virtual void stopVPNTunnel() = 0;
  // Calls observer with every new status, on a later turn of the event loop;
  // returns a token for removeStatusObserver.
  virtual int addStatusObserver(StatusObserver observer) = 0;
  virtual void removeStatusObserver(int token) = 0;
};

// The calling user's network-extension preferences.
class VPNPreferences {
 public:
  virtual ~VPNPreferences() = default;
  // Loads every profile of kind, as fresh copies, with each connection's status brought up to date.
  virtual QCoro::Task<LoadResult> loadAllFromPreferences(ProfileKind kind) = 0;
  // Validates and saves profile (a new one when its identifier is empty); the saved copy or the error.
  virtual QCoro::Task<SaveResult> saveToPreferences(Profile profile) = 0;
  // The connection of the profile with this identifier; the same object for the same identifier.
  virtual std::shared_ptr<VPNConnection> connection(const std::string& identifier) = 0;
};

}  // namespace kvr::nevpn
