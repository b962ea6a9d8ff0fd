// Errors of the client app's own operations.
//
// Each failure carries a short snake_case code ("invalid_settings",
// "invalid_catalog", "no_server", ...). The codes are never shown: the
// controller turns every failure into one Korean sentence. The kind tells
// the controller which failures are format errors (refused input) and which
// are state, time-out, network or secure-store failures.
#pragma once

#include <exception>
#include <string>

namespace kvr::client {

class ClientError : public std::exception {
 public:
  enum class Kind {
    format,   // an input document or answer broke a rule
    state,    // the operation cannot run in the present state
    timeout,  // a network operation ran out of time
    network,  // connection, TLS or transfer failure
    store,    // the secure store refused or is locked
  };

  ClientError(Kind kind, std::string code) : kind_(kind), code_(std::move(code)) {}

  Kind kind() const noexcept { return kind_; }
  const std::string& code() const noexcept { return code_; }
  const char* what() const noexcept override { return code_.c_str(); }

 private:
  Kind kind_;
  std::string code_;
};

// Codes of the format errors raised by the JSON and UTF-8 decoders.
inline constexpr const char* kInvalidJson = "invalid_json";
inline constexpr const char* kInvalidUtf8 = "invalid_utf8";

inline ClientError formatError(std::string code) { return {ClientError::Kind::format, std::move(code)}; }
inline ClientError stateError(std::string code) { return {ClientError::Kind::state, std::move(code)}; }

}  // namespace kvr::client
