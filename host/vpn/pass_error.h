// The errors of the host's VPN engines, thrown out of their coroutines and
// turned into the channel's codes once, by the dispatcher's error map.
#pragma once

#include <exception>
#include <string>

#include "platform/nevpn/profile.h"

namespace kvr::host {

// The pass engine's own failures (the activation raises busy and approval too).
enum class PassError {
  configuration,  // a token or its application no longer checks out; two own profiles of one kind
  unavailable,    // the packet tunnel's connection cannot be started with options
  busy,           // something else runs, or an own profile is not stopped
  timeout,        // a connect or the profiles did not stop within 15 s
  approval,       // the extension's activation needs the user's approval or a restart
  otherUser,      // another user's VPN holds this machine
};

const char* toString(PassError error);

// A PassError, thrown.
class PassFailure : public std::exception {
 public:
  explicit PassFailure(PassError error) : error_(error) {}
  PassError error() const { return error_; }
  const char* what() const noexcept override;

 private:
  PassError error_;
};

// An operation that waited saw a newer stop or connect: it gave up.
class CancellationError : public std::exception {
 public:
  const char* what() const noexcept override { return "cancelled"; }
};

// The system's own error (preferences, start, activation), passed on unchanged.
class SystemFailure : public std::exception {
 public:
  explicit SystemFailure(nevpn::VPNError error) : error_(std::move(error)) {}
  const nevpn::VPNError& error() const { return error_; }
  const char* what() const noexcept override { return "system error"; }

 private:
  nevpn::VPNError error_;
};

}  // namespace kvr::host
