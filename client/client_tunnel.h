// The host's answers as the client app keeps them: the tunnel state, the
// host's capabilities and the entries of the application list. Each parser
// checks a value that arrived over the channel before anything else sees it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "platform/toolkit/encodable_value.h"

namespace kvr::client {

// The state texts the host may report.
inline constexpr const char* kStateDisconnected = "disconnected";
inline constexpr const char* kStateConnecting = "connecting";
inline constexpr const char* kStateConnected = "connected";
inline constexpr const char* kStateDisconnecting = "disconnecting";
inline constexpr const char* kStateFailed = "failed";
inline constexpr const char* kStateUnknown = "unknown";

// The only tunnel errors the client app keeps.
inline constexpr const char* kErrorRemoteDisconnected = "remote_disconnected";
inline constexpr const char* kErrorAuthenticationFailed = "authentication_failed";

// The host's answer to "state". An immutable value.
struct TunnelState {
  std::string state = kStateUnknown;
  std::optional<std::string> server;  // passes validServer when present
  std::optional<std::string> detail;  // label of the connection stage
  std::optional<std::string> error;   // remote_disconnected or authentication_failed

  // State "unknown" and nothing else.
  static TunnelState blank() { return {}; }
  // What is shown while a server is chosen automatically: "connecting", nothing else.
  static TunnelState automaticPlaceholder() { return TunnelState{kStateConnecting, {}, {}, {}}; }

  // Checks a state map. Throws the format error "invalid_state" for a state
  // outside the six texts or a server that breaks the host-name rule; an
  // unknown error is dropped, other keys are ignored.
  static TunnelState parse(const toolkit::EncodableMap& map);

  bool is(const char* name) const { return state == name; }
  friend bool operator==(const TunnelState&, const TunnelState&) = default;
};

// The host's answer to "capabilities". An immutable value.
struct Capabilities {
  bool ikev2 = false;
  bool chinaBypass = false;
  bool applicationBypass = false;
  std::string reason;

  // A flag is on only when the map holds the boolean true under its key; a
  // missing or non-text reason becomes the generic sentence. Never fails.
  static Capabilities parse(const toolkit::EncodableMap& map);

  friend bool operator==(const Capabilities&, const Capabilities&) = default;
};

// Largest application list the host may answer.
inline constexpr std::size_t kMaxApplications = 4096;
// Largest icon kept with an application entry, in bytes.
inline constexpr std::size_t kMaxIconBytes = 131072;

// One installed application as the host lists it. The id is opaque.
struct ApplicationEntry {
  std::string id;
  std::string name;
  std::optional<std::string> path;
  std::optional<std::string> icon;  // standard, padded Base64 of the icon bytes

  // Checks one element of the host's answer. Throws the format error
  // "invalid_apps" unless it is a map with text "id" and "name"; a path that
  // is not a text and an icon that is not bytes or too long are left out.
  static ApplicationEntry parse(const toolkit::EncodableValue& element);

  friend bool operator==(const ApplicationEntry&, const ApplicationEntry&) = default;
};

}  // namespace kvr::client
