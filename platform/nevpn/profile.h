// Network-extension profiles as plain values, and their JSON form on the
// service's socket and in its store. No Qt: the service links this too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace kvr::nevpn {

// The status of a profile's connection, with the platform's numbers.
enum class VPNStatus : int {
  invalid = 0,
  disconnected = 1,
  connecting = 2,
  connected = 3,
  reasserting = 4,
  disconnecting = 5,
};

// The three kinds of profile the preferences keep.
enum class ProfileKind {
  packetTunnel,  // a tunnel served by our packet-tunnel provider
  appProxy,      // a transparent app proxy served by our bypass provider
  ikev2,         // the system's own IKEv2 client
};

// An error as the system reports it: a domain and a code in that domain
// (the message is for people and never carries a secret).
struct VPNError {
  std::string domain;
  int code = 0;
  std::string message;
  bool operator==(const VPNError& other) const { return domain == other.domain && code == other.code; }
};

// The platform's domain of configuration and start errors, and its codes.
inline constexpr const char* kVPNErrorDomain = "NEVPNErrorDomain";
enum VPNErrorCode : int {
  configurationInvalid = 1,        // the profile is incomplete or malformed
  configurationDisabled = 2,       // a start of a profile that is not enabled
  connectionFailed = 3,            // the connection could not be started
  configurationStale = 4,          // the profile changed since it was loaded
  configurationReadWriteFailed = 5,  // the preferences could not be read or written
  configurationUnknown = 6,        // no saved profile has this identifier
};

// The platform's domain of disconnect reasons (lastDisconnectError), and
// the codes the service reports.
inline constexpr const char* kVPNConnectionErrorDomain = "NEVPNConnectionErrorDomain";
enum VPNConnectionErrorCode : int {
  noNetworkAvailable = 2,
  unrecoverableNetworkChange = 3,
  configurationFailed = 4,
  serverAddressResolutionFailed = 5,
  serverNotResponding = 6,
  serverDead = 7,
  authenticationFailed = 8,
  pluginFailed = 12,
  negotiationFailed = 15,
  serverDisconnected = 16,
  serverCertificateInvalid = 17,
};

// The service's own refusals, in the service's domain.
inline constexpr const char* kServiceErrorDomain = "KelvoraNetworkServiceErrorDomain";
enum ServiceErrorCode : int {
  serviceUnavailable = 1,  // no service answers on its socket
  accessDenied = 2,        // the caller is neither root nor in the kelvora group, and polkit did not authorize it
  tunnelBusy = 3,          // another profile's tunnel holds the machine's routes
  invalidRequest = 4,      // the service refused a malformed request
  profileStoreDamaged = 5,  // the user's stored profiles could not be read back
  unsupportedKind = 6,     // this service cannot start profiles of this kind
  otherUsersSession = 7,   // another user's tunnel (or app proxy) holds the machine's routes
};

// True for the error that tells the service cannot be reached (its socket is
// absent or refuses the connection, or the service went away). The service
// owns every session, so then none of them is running.
inline bool isServiceUnavailable(const VPNError& error) {
  return error.domain == kServiceErrorDomain && error.code == serviceUnavailable;
}

// The protocol of a packet-tunnel or app-proxy profile.
struct TunnelProviderProtocol {
  std::string providerBundleIdentifier;
  std::string serverAddress;
  std::optional<std::string> username;
  // An object of typed values (booleans, integers and texts stay distinct),
  // or null.
  nlohmann::json providerConfiguration;
  bool includeAllNetworks = false;
  bool enforceRoutes = false;
  bool operator==(const TunnelProviderProtocol&) const = default;
};

// The protocol of a profile of the system's IKEv2 client.
struct IKEv2Protocol {
  std::string serverAddress;
  std::string remoteIdentifier;
  int authenticationMethod = 0;  // 0: none (extended authentication only)
  bool useExtendedAuthentication = false;
  std::string username;
  // The persistent reference of the password item in the user's secure
  // store; never the password itself.
  std::optional<std::vector<std::uint8_t>> passwordReference;
  bool disableMOBIKE = false;
  int deadPeerDetectionRate = 2;  // 0 none, 1 low, 2 medium, 3 high
  bool disconnectOnSleep = false;
  bool includeAllNetworks = false;
  bool excludeLocalNetworks = false;
  bool operator==(const IKEv2Protocol&) const = default;
};

using ProtocolConfiguration = std::variant<std::monostate, TunnelProviderProtocol, IKEv2Protocol>;

// One profile as the preferences keep it. A plain value: a load hands out
// fresh copies, a save replaces the stored profile with the given one.
struct Profile {
  ProfileKind kind = ProfileKind::packetTunnel;
  // Given by the preferences on the first save; empty while unsaved.
  std::string identifier;
  std::string localizedDescription;
  bool enabled = false;
  bool onDemandEnabled = false;
  std::vector<nlohmann::json> onDemandRules;
  ProtocolConfiguration protocolConfiguration;
  bool operator==(const Profile&) const = default;

  // The tunnel-provider protocol, or null for another protocol or none.
  const TunnelProviderProtocol* tunnelProvider() const { return std::get_if<TunnelProviderProtocol>(&protocolConfiguration); }
  TunnelProviderProtocol* tunnelProvider() { return std::get_if<TunnelProviderProtocol>(&protocolConfiguration); }
  // The IKEv2 protocol, or null for another protocol or none.
  const IKEv2Protocol* ikev2() const { return std::get_if<IKEv2Protocol>(&protocolConfiguration); }
  IKEv2Protocol* ikev2() { return std::get_if<IKEv2Protocol>(&protocolConfiguration); }
};

// The answer of a load: the profiles of the asked kind, or the error.
struct LoadResult {
  std::optional<VPNError> error;
  std::vector<Profile> profiles;
};

// The answer of a save: the profile as saved (with its identifier), or the error.
struct SaveResult {
  std::optional<VPNError> error;
  Profile profile;
};

// The options of one start: an object of texts, e.g. {"password": ...}.
// Callers wipe their copies after the start; the service never stores them.
using StartOptions = nlohmann::json;

// True for the statuses in which a profile counts as stopped.
inline bool isIdle(VPNStatus status) { return status == VPNStatus::invalid || status == VPNStatus::disconnected; }

// The names the service's messages use for kinds and statuses.
const char* kindName(ProfileKind kind);
std::optional<ProfileKind> kindFromName(const std::string& name);
const char* statusName(VPNStatus status);
std::optional<VPNStatus> statusFromName(const std::string& name);

// The JSON form of a profile, and the strict reading back: every field of
// the right kind, the protocol matching the kind; nothing on the first
// violation.
nlohmann::json profileToJson(const Profile& profile);
std::optional<Profile> profileFromJson(const nlohmann::json& value);

}  // namespace kvr::nevpn
