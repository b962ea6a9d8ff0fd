#include "client/client_settings.h"

#include <set>

#include "client/client_server.h"
#include "client/client_errors.h"
#include "platform/text/wipe.h"

namespace kvr::client {
namespace {

constexpr const char* kInvalidSettings = "invalid_settings";

[[noreturn]] void invalid() { throw formatError(kInvalidSettings); }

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
  const auto points = decodeUtf8(text);
  if (!points) {
    return false;
  }
  const std::size_t units = utf16Length(*points);
  if (units < 1 || units > kMaxCredentialUnits) {
    return false;
  }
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

bool ClientSettings::hasAccount() const {
  return validCredential(username_, true) && validCredential(password_);
}

ClientSettings ClientSettings::copyWith(Changes changes) const {
  return ClientSettings(changes.username ? std::move(*changes.username) : username_,
                        changes.password ? std::move(*changes.password) : password_,
                        changes.server ? std::move(changes.server) : server_,
                        changes.chinaBypass.value_or(chinaBypass_), changes.automaticServer.value_or(automaticServer_),
                        changes.excludedApplications ? std::move(*changes.excludedApplications)
                                                     : excludedApplications_);
}

Json ClientSettings::toJson() const {
  Json out = Json::object();
  out["schema"] = 1;
  out["username"] = username_;
  out["password"] = password_;
  out["server"] = server_ ? Json(*server_) : Json(nullptr);
  out["chinaBypass"] = chinaBypass_;
  out["automaticServer"] = automaticServer_;
  out["excludedApplications"] = excludedApplications_;
  return out;
}

std::string ClientSettings::toJsonText() const {
  // The document holds a copy of the password: wiped however this ends.
  Json document = toJson();
  struct WipePassword {
    Json& document;
    ~WipePassword() { wipe(document["password"].get_ref<std::string&>()); }
  } wipeCopy{document};
  try {
    return document.dump();
  } catch (const nlohmann::json::exception&) {
    // Only a text field that is not valid UTF-8 makes the encoder fail.
    invalid();
  }
}

ClientSettings ClientSettings::parse(std::string_view text) {
  if (utf16LengthUnchecked(text) > kMaxSettingsUnits) {
    invalid();
  }
  Json doc = decodeJson(text);
  if (!doc.is_object()) {
    invalid();
  }
  // The document's copy of the password is wiped however the parse ends.
  struct WipePassword {
    Json& doc;
    ~WipePassword() {
      if (auto it = doc.find("password"); it != doc.end() && it->is_string()) wipe(it->get_ref<std::string&>());
    }
  } wipeCopy{doc};
  const auto field = [&doc](const char* key) -> const Json* {
    const auto it = doc.find(key);
    return it == doc.end() ? nullptr : &*it;
  };
  const Json* schema = field("schema");
  if (!schema || !jsonNumberEquals(*schema, 1)) {
    invalid();
  }
  const Json* username = field("username");
  const Json* password = field("password");
  const Json* chinaBypass = field("chinaBypass");
  const Json* automatic = field("automaticServer");
  const Json* excluded = field("excludedApplications");
  const Json* server = field("server");
  if (!username || !username->is_string() || !password || !password->is_string() || !chinaBypass ||
      !chinaBypass->is_boolean()) {
    invalid();
  }
  if (automatic && !automatic->is_null() && !automatic->is_boolean()) {
    invalid();
  }
  if (!excluded || !excluded->is_array()) {
    invalid();
  }
  std::optional<std::string> serverName;
  if (server && !server->is_null()) {
    if (!server->is_string() || !validServer(server->get_ref<const std::string&>())) {
      invalid();
    }
    serverName = server->get<std::string>();
  }
  if (excluded->size() > kMaxExcludedApplications) {
    invalid();
  }
  std::vector<std::string> applications;
  std::set<std::string> seen;
  applications.reserve(excluded->size());
  for (const Json& element : *excluded) {
    if (!element.is_string()) {
      invalid();
    }
    const auto& id = element.get_ref<const std::string&>();
    if (!validApplicationId(id) || !seen.insert(id).second) {
      invalid();
    }
    applications.push_back(id);
  }
  const bool automaticServer =
      (automatic && automatic->is_boolean()) ? automatic->get<bool>() : !serverName.has_value();
  ClientSettings settings(username->get<std::string>(), password->get<std::string>(), std::move(serverName),
                          chinaBypass->get<bool>(), automaticServer, std::move(applications));
  if (!settings.hasAccount()) {
    invalid();
  }
  return settings;
}

}  // namespace kvr::client
