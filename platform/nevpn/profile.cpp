/*
 * Converts profiles, and the names of their kinds and statuses, to and from JSON. Name tables map
 * enums to wire text; password references travel as lowercase hex; and field readers reject values
 * that are missing, of the wrong type, out of range or too long. profileFromJson returns nothing
 * at the first problem, so a partly read profile never escapes, while profileToJson writes every
 * field the reader requires, with null for absent optional values. Caps on text, rule count,
 * identifier and reference length bound what input can make the reader allocate.
 */
#include "platform/nevpn/profile.h"

#include <array>
#include <utility>

namespace kvr::nevpn {

namespace {

// kindName and kindFromName scan this table in both directions; the strings are the wire names.
constexpr std::array<std::pair<ProfileKind, const char*>, 3> kKinds{{
    {ProfileKind::packetTunnel, "packetTunnel"},
    {ProfileKind::appProxy, "appProxy"},
    {ProfileKind::ikev2, "ikev2"},
}};

// statusName and statusFromName use this table the same way.
constexpr std::array<std::pair<VPNStatus, const char*>, 6> kStatuses{{
    {VPNStatus::invalid, "invalid"},
    {VPNStatus::disconnected, "disconnected"},
    {VPNStatus::connecting, "connecting"},
    {VPNStatus::connected, "connected"},
    {VPNStatus::reasserting, "reasserting"},
    {VPNStatus::disconnecting, "disconnecting"},
}};

// kMaxReference counts decoded bytes, so fromHex accepts up to 2048 hex characters.
constexpr std::size_t kMaxText = 1024;
constexpr std::size_t kMaxRules = 64;
constexpr std::size_t kMaxIdentifier = 64;
constexpr std::size_t kMaxReference = 1024;

// Two lowercase digits per byte, high nibble first: byte 0x3c gives "3c", and an empty vector
// gives "".
std::string toHex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (auto byte : bytes) {
    text.push_back(digits[byte >> 4]);
    text.push_back(digits[byte & 15]);
  }
  return text;
}

// Accepts lowercase digits only, so "A0" fails. Odd length or more than 2048 characters is
// refused, and empty text gives an empty vector, not nothing.
std::optional<std::vector<std::uint8_t>> fromHex(const std::string& text) {
  if (text.size() % 2 != 0 || text.size() > 2 * kMaxReference) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int high = digit(text[i]), low = digit(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  return bytes;
}

// Field readers: each gives false when the field is missing or of another kind.
bool readText(const nlohmann::json& object, const char* key, std::string& out) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return false;
  const auto& text = it->get_ref<const std::string&>();
  if (text.size() > kMaxText) return false;
  out = text;
  return true;
}

bool readBool(const nlohmann::json& object, const char* key, bool& out) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

// Non-integers such as 1.5 are refused. The value is read as 64-bit before the inclusive range
// check, so a large number cannot wrap into range.
bool readInt(const nlohmann::json& object, const char* key, int low, int high, int& out) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return false;
  auto value = it->get<std::int64_t>();
  if (value < low || value > high) return false;
  out = static_cast<int>(value);
  return true;
}

// ASCII letters, digits and '-', at most 64 characters; an empty identifier passes.
bool validIdentifier(const std::string& identifier) {
  if (identifier.size() > kMaxIdentifier) return false;
  for (char c : identifier) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The four fields are required. username must be present but may be null, which leaves the
// optional empty; a string goes through readText again for its length cap.
std::optional<TunnelProviderProtocol> tunnelFromJson(const nlohmann::json& value) {
  TunnelProviderProtocol protocol;
  if (!readText(value, "providerBundleIdentifier", protocol.providerBundleIdentifier) ||
      !readText(value, "serverAddress", protocol.serverAddress) ||
      !readBool(value, "includeAllNetworks", protocol.includeAllNetworks) ||
      !readBool(value, "enforceRoutes", protocol.enforceRoutes)) {
    return std::nullopt;
  }
  auto username = value.find("username");
  if (username == value.end()) return std::nullopt;
  if (username->is_string()) {
    std::string text;
    if (!readText(value, "username", text)) return std::nullopt;
    protocol.username = std::move(text);
  } else if (!username->is_null()) {
    return std::nullopt;
  }
  auto configuration = value.find("providerConfiguration");
  // Must be present as an object or null. profileToJson writes null for anything but an object, so
  // both read back.
  if (configuration == value.end() || !(configuration->is_object() || configuration->is_null())) return std::nullopt;
  protocol.providerConfiguration = *configuration;
  return protocol;
}

// All ten fields are required; authenticationMethod must be 0 to 2 and deadPeerDetectionRate 0 to
// 3.
std::optional<IKEv2Protocol> ikev2FromJson(const nlohmann::json& value) {
  IKEv2Protocol protocol;
  if (!readText(value, "serverAddress", protocol.serverAddress) ||
      !readText(value, "remoteIdentifier", protocol.remoteIdentifier) ||
      !readInt(value, "authenticationMethod", 0, 2, protocol.authenticationMethod) ||
      !readBool(value, "useExtendedAuthentication", protocol.useExtendedAuthentication) ||
      !readText(value, "username", protocol.username) ||
      !readBool(value, "disableMOBIKE", protocol.disableMOBIKE) ||
      !readInt(value, "deadPeerDetectionRate", 0, 3, protocol.deadPeerDetectionRate) ||
      !readBool(value, "disconnectOnSleep", protocol.disconnectOnSleep) ||
      !readBool(value, "includeAllNetworks", protocol.includeAllNetworks) ||
      !readBool(value, "excludeLocalNetworks", protocol.excludeLocalNetworks)) {
    return std::nullopt;
  }
  // passwordReference must be present, either as hex text or as null for no reference.
  auto reference = value.find("passwordReference");
  if (reference == value.end()) return std::nullopt;
  if (reference->is_string()) {
    auto bytes = fromHex(reference->get_ref<const std::string&>());
    if (!bytes) return std::nullopt;
    protocol.passwordReference = std::move(*bytes);
  } else if (!reference->is_null()) {
    return std::nullopt;
  }
  return protocol;
}

}  // namespace

// A value outside the table gives "", which kindFromName does not accept back.
const char* kindName(ProfileKind kind) {
  for (const auto& [value, name] : kKinds) {
    if (value == kind) return name;
  }
  return "";
}

std::optional<ProfileKind> kindFromName(const std::string& name) {
  for (const auto& [value, text] : kKinds) {
    if (name == text) return value;
  }
  return std::nullopt;
}

// A value outside the table is written as "invalid", which still reads back, as invalid.
const char* statusName(VPNStatus status) {
  for (const auto& [value, name] : kStatuses) {
    if (value == status) return name;
  }
  return "invalid";
}

std::optional<VPNStatus> statusFromName(const std::string& name) {
  for (const auto& [value, text] : kStatuses) {
    if (name == text) return value;
  }
  return std::nullopt;
}

// protocol stays null when the profile has neither configuration; "type" tells the reader which
// one follows.
nlohmann::json profileToJson(const Profile& profile) {
  nlohmann::json protocol = nullptr;
  if (const auto* tunnel = profile.tunnelProvider()) {
    protocol = {{"type", "tunnelProvider"},
                {"providerBundleIdentifier", tunnel->providerBundleIdentifier},
                {"serverAddress", tunnel->serverAddress},
                {"username", tunnel->username ? nlohmann::json(*tunnel->username) : nlohmann::json(nullptr)},
                {"providerConfiguration", tunnel->providerConfiguration.is_object() ? tunnel->providerConfiguration
                                                                                    : nlohmann::json(nullptr)},
                {"includeAllNetworks", tunnel->includeAllNetworks},
                {"enforceRoutes", tunnel->enforceRoutes}};
  } else if (const auto* ikev2 = profile.ikev2()) {
    protocol = {{"type", "ikev2"},
                {"serverAddress", ikev2->serverAddress},
                {"remoteIdentifier", ikev2->remoteIdentifier},
                {"authenticationMethod", ikev2->authenticationMethod},
                {"useExtendedAuthentication", ikev2->useExtendedAuthentication},
                {"username", ikev2->username},
                {"passwordReference", ikev2->passwordReference ? nlohmann::json(toHex(*ikev2->passwordReference))
                                                               : nlohmann::json(nullptr)},
                {"disableMOBIKE", ikev2->disableMOBIKE},
                {"deadPeerDetectionRate", ikev2->deadPeerDetectionRate},
                {"disconnectOnSleep", ikev2->disconnectOnSleep},
                {"includeAllNetworks", ikev2->includeAllNetworks},
                {"excludeLocalNetworks", ikev2->excludeLocalNetworks}};
  }
  // onDemandRules are written as stored, with no check of their contents.
  return {{"kind", kindName(profile.kind)},
          {"identifier", profile.identifier},
          {"localizedDescription", profile.localizedDescription},
          {"enabled", profile.enabled},
          {"onDemandEnabled", profile.onDemandEnabled},
          {"onDemandRules", profile.onDemandRules},
          {"protocol", std::move(protocol)}};
}

std::optional<Profile> profileFromJson(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  Profile profile;
  std::string kind;
  if (!readText(value, "kind", kind)) return std::nullopt;
  auto parsedKind = kindFromName(kind);
  if (!parsedKind) return std::nullopt;
  profile.kind = *parsedKind;
  // The identifier's character set and length are checked only here, on reading.
  if (!readText(value, "identifier", profile.identifier) || !validIdentifier(profile.identifier) ||
      !readText(value, "localizedDescription", profile.localizedDescription) ||
      !readBool(value, "enabled", profile.enabled) || !readBool(value, "onDemandEnabled", profile.onDemandEnabled)) {
    return std::nullopt;
  }
  auto rules = value.find("onDemandRules");
  // More than kMaxRules rules, or any rule that is not an object, rejects the whole profile.
  if (rules == value.end() || !rules->is_array() || rules->size() > kMaxRules) return std::nullopt;
  for (const auto& rule : *rules) {
    if (!rule.is_object()) return std::nullopt;
    profile.onDemandRules.push_back(rule);
  }
  auto protocol = value.find("protocol");
  if (protocol == value.end()) return std::nullopt;
  // A null protocol is accepted for any kind and leaves no configuration.
  if (protocol->is_null()) return profile;
  if (!protocol->is_object()) return std::nullopt;
  std::string type;
  if (!readText(*protocol, "type", type)) return std::nullopt;
  // tunnelProvider is accepted for every kind but ikev2, and ikev2 only for the ikev2 kind; any
  // other pairing or type is refused.
  if (type == "tunnelProvider" && profile.kind != ProfileKind::ikev2) {
    auto tunnel = tunnelFromJson(*protocol);
    if (!tunnel) return std::nullopt;
    profile.protocolConfiguration = std::move(*tunnel);
  } else if (type == "ikev2" && profile.kind == ProfileKind::ikev2) {
    auto ikev2 = ikev2FromJson(*protocol);
    if (!ikev2) return std::nullopt;
    profile.protocolConfiguration = std::move(*ikev2);
  } else {
    return std::nullopt;
  }
  return profile;
}

}  // namespace kvr::nevpn
