/*
 * Validates, copies, serialises and parses the user's settings while keeping the password's
 * working copies in wiped memory. parse bounds the text, decodes it into SecretJson, checks every
 * field, builds the settings and finally requires hasAccount. toJsonText goes the other way
 * through document<SecretJson>, and toJson builds the same object in ordinary Json. Assignment and
 * destruction together make sure a replaced or dropped password is overwritten.
 */
#include "client/client_settings.h"

#include <set>

#include "client/client_server.h"
#include "client/client_errors.h"
#include "platform/text/wipe.h"

namespace kvr::client {
namespace {

constexpr const char* kInvalidSettings = "invalid_settings";

[[noreturn]] void invalid() { throw formatError(kInvalidSettings); }

// Views a SecretJson string in place instead of copying it into unwiped memory; the caller checks
// is_string first, since get_ref throws on any other type.
std::string_view textOf(const SecretJson& value) {
  const auto& text = value.get_ref<const SecretJson::string_t&>();
  return std::string_view(text.data(), text.size());
}

// An application id needs 1 to 1024 UTF-16 units and no C0 control; unlike a credential, it may be
// blank and may hold C1 controls.
bool validApplicationId(const std::string& id) {
  const auto points = decodeUtf8(id);
  if (!points) {
    return false;
  }
  const std::size_t units = utf16Length(*points);
  return units >= 1 && units <= kMaxApplicationIdUnits && !containsInRange(*points, 0x00, 0x1F);
}

}  // namespace

bool validCredential(std::string_view text, bool username) {
  auto points = decodeUtf8(text);
  // Malformed UTF-8 returns here, before any decoded copy exists that would need wiping.
  if (!points) {
    return false;
  }
  // The text may be the password: its decoded copy goes wiped.
  struct Wipe {
    std::u32string& points;
    ~Wipe() { wipe(points); }
  } wipePoints{*points};
  const std::size_t units = utf16Length(*points);
  if (units < 1 || units > kMaxCredentialUnits) {
    return false;
  }
  // The blank check applies only to user names, so a password of three spaces passes.
  if (username && blankAfterTrim(*points)) {
    return false;
  }
  return !containsInRange(*points, 0x00, 0x1F) && !containsInRange(*points, 0x7F, 0x9F);
}

ClientSettings::ClientSettings(std::string username, std::string password, std::optional<std::string> server,
                               bool chinaBypass, bool automaticServer, std::vector<std::string> excludedApplications)
    : username_(std::move(username)),
      password_(std::move(password)),
      server_(std::move(server)),
      chinaBypass_(chinaBypass),
      automaticServer_(automaticServer),
      excludedApplications_(std::move(excludedApplications)) {}

// The parameter is taken by value and swapped with every field, so the old values leave with it
// and are wiped in its destructor; only swaps run, which is why noexcept holds.
ClientSettings& ClientSettings::operator=(ClientSettings other) noexcept {
  // The replaced values go with other, whose destructor wipes the password.
  username_.swap(other.username_);
  password_.swap(other.password_);
  server_.swap(other.server_);
  std::swap(chinaBypass_, other.chinaBypass_);
  std::swap(automaticServer_, other.automaticServer_);
  excludedApplications_.swap(other.excludedApplications_);
  return *this;
}

ClientSettings::~ClientSettings() { wipe(password_); }

bool ClientSettings::hasAccount() const {
  return validCredential(username_, true) && validCredential(password_);
}

// Each given field is moved in and the rest are copied; an unset server keeps the current one, so
// copyWith never turns a server into none.
ClientSettings ClientSettings::copyWith(Changes changes) const {
  return ClientSettings(changes.username ? std::move(*changes.username) : username_,
                        changes.password ? std::move(*changes.password) : password_,
                        changes.server ? std::move(changes.server) : server_,
                        changes.chinaBypass.value_or(chinaBypass_), changes.automaticServer.value_or(automaticServer_),
                        changes.excludedApplications ? std::move(*changes.excludedApplications)
                                                     : excludedApplications_);
}

// The JSON object of schema 1 in either kind of memory.
template <class J>
J ClientSettings::document() const {
  using Text = typename J::string_t;
  // The ordered JSON type keeps keys in insertion order, so the dump always lists schema,
  // username, password, server, chinaBypass, automaticServer, excludedApplications.
  J out = J::object();
  out["schema"] = 1;
  out["username"] = Text(username_.begin(), username_.end());
  out["password"] = Text(password_.begin(), password_.end());
  // No server is written as JSON null, which parse reads back as none.
  out["server"] = server_ ? J(Text(server_->begin(), server_->end())) : J(nullptr);
  out["chinaBypass"] = chinaBypass_;
  out["automaticServer"] = automaticServer_;
  J applications = J::array();
  for (const std::string& id : excludedApplications_) applications.push_back(Text(id.begin(), id.end()));
  out["excludedApplications"] = std::move(applications);
  return out;
}

Json ClientSettings::toJson() const { return document<Json>(); }

std::string ClientSettings::toJsonText() const {
  // The document and its text live in wiped memory: only the returned text
  // holds the password once this ends.
  try {
    const WipedString text = document<SecretJson>().dump();
    return std::string(text.begin(), text.end());
  } catch (const nlohmann::json::exception&) {
    // Only a text field that is not valid UTF-8 makes the encoder fail.
    invalid();
  }
}

ClientSettings ClientSettings::parse(std::string_view text) {
  // A cheap bound taken before decoding, which also works on malformed bytes; for example, 150001
  // ASCII bytes fail here without being parsed.
  if (utf16LengthUnchecked(text) > kMaxSettingsUnits) {
    invalid();
  }
  // The document (and what the decoder copied on the way) lives in wiped
  // memory: only the settings made here keep the password.
  const SecretJson doc = decodeSecretJson(text);
  if (!doc.is_object()) {
    invalid();
  }
  const auto field = [&doc](const char* key) -> const SecretJson* {
    const auto it = doc.find(key);
    return it == doc.end() ? nullptr : &*it;
  };
  const SecretJson* schema = field("schema");
  // Schema must be the number 1; 1.0 also passes, while "1" does not.
  if (!schema || !jsonNumberEquals(*schema, 1)) {
    invalid();
  }
  const SecretJson* username = field("username");
  const SecretJson* password = field("password");
  const SecretJson* chinaBypass = field("chinaBypass");
  const SecretJson* automatic = field("automaticServer");
  const SecretJson* excluded = field("excludedApplications");
  const SecretJson* server = field("server");
  if (!username || !username->is_string() || !password || !password->is_string() || !chinaBypass ||
      !chinaBypass->is_boolean()) {
    invalid();
  }
  // automaticServer may be missing or null; any other non-boolean fails.
  if (automatic && !automatic->is_null() && !automatic->is_boolean()) {
    invalid();
  }
  if (!excluded || !excluded->is_array()) {
    invalid();
  }
  std::optional<std::string> serverName;
  // A missing or null server means none; anything else must be a string that passes validServer.
  if (server && !server->is_null()) {
    if (!server->is_string() || !validServer(textOf(*server))) {
      invalid();
    }
    serverName = std::string(textOf(*server));
  }
  // The count is checked before any element is copied out.
  if (excluded->size() > kMaxExcludedApplications) {
    invalid();
  }
  std::vector<std::string> applications;
  std::set<std::string> seen;
  applications.reserve(excluded->size());
  for (const SecretJson& element : *excluded) {
    if (!element.is_string()) {
      invalid();
    }
    const std::string id(textOf(element));
    // The set rejects a repeated id, so ["a","a"] fails.
    if (!validApplicationId(id) || !seen.insert(id).second) {
      invalid();
    }
    applications.push_back(id);
  }
  // Without a boolean automaticServer, the choice is automatic exactly when no server is named: a
  // text giving a server and no automaticServer yields false.
  const bool automaticServer =
      (automatic && automatic->is_boolean()) ? automatic->get<bool>() : !serverName.has_value();
  ClientSettings settings(std::string(textOf(*username)), std::string(textOf(*password)), std::move(serverName),
                          chinaBypass->get<bool>(), automaticServer, std::move(applications));
  // Both credentials are checked only here, on the built value, so an empty or blank user name or
  // an empty password fails the whole parse.
  if (!settings.hasAccount()) {
    invalid();
  }
  return settings;
}

}  // namespace kvr::client
