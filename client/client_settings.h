// The user's settings: VPN account, server choice and pass options, kept as
// one JSON text (schema 1) in one item of the secure store.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/client_text.h"

namespace kvr::client {

// The key of the settings item in the secure store.
inline constexpr const char* kSettingsKey = "kelvora.client.settings.v1";

// Largest stored settings text, in UTF-16 code units.
inline constexpr std::size_t kMaxSettingsUnits = 150000;
// At most this many excluded applications, each id of 1 to 1024 units.
inline constexpr std::size_t kMaxExcludedApplications = 128;
inline constexpr std::size_t kMaxApplicationIdUnits = 1024;
// A user name or password holds 1 to 256 UTF-16 code units.
inline constexpr std::size_t kMaxCredentialUnits = 256;

// True when the text is a usable user name (username set) or password: 1 to
// 256 UTF-16 units, no unit in U+0000-U+001F or U+007F-U+009F, and for a user
// name not blank after trimming.
bool validCredential(std::string_view text, bool username = false);

// An immutable value; texts are UTF-8.
class ClientSettings {
 public:
  // Values to replace in copyWith; what is not given stays as it was.
  struct Changes {
    std::optional<std::string> username = std::nullopt;
    std::optional<std::string> password = std::nullopt;
    std::optional<std::string> server = std::nullopt;
    std::optional<bool> chinaBypass = std::nullopt;
    std::optional<bool> automaticServer = std::nullopt;
    std::optional<std::vector<std::string>> excludedApplications = std::nullopt;
  };

  // The empty settings: no account, no server, automatic server choice.
  ClientSettings() = default;
  ClientSettings(std::string username, std::string password, std::optional<std::string> server, bool chinaBypass,
                 bool automaticServer, std::vector<std::string> excludedApplications);
  // Copies and moves as any value; the password's memory is overwritten
  // before it is given back (when the settings go or are replaced).
  ClientSettings(const ClientSettings&) = default;
  ClientSettings(ClientSettings&&) noexcept = default;
  ClientSettings& operator=(ClientSettings other) noexcept;
  ~ClientSettings();

  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  const std::optional<std::string>& server() const { return server_; }
  bool chinaBypass() const { return chinaBypass_; }
  bool automaticServer() const { return automaticServer_; }
  const std::vector<std::string>& excludedApplications() const { return excludedApplications_; }

  // True when both the user name and the password pass validCredential.
  bool hasAccount() const;

  // The settings with the given values replaced.
  ClientSettings copyWith(Changes changes) const;

  // The JSON object of schema 1, keys in their fixed order.
  Json toJson() const;
  // toJson as compact JSON text; a text field that is not valid UTF-8 fails
  // with the format error "invalid_settings".
  std::string toJsonText() const;

  // Strict parse of a stored or about-to-be-stored text. Throws ClientError
  // (format): "invalid_settings", or the JSON decoder's "invalid_json".
  static ClientSettings parse(std::string_view text);

  friend bool operator==(const ClientSettings&, const ClientSettings&) = default;

 private:
  template <class J>
  J document() const;

  std::string username_;
  std::string password_;
  std::optional<std::string> server_;
  bool chinaBypass_ = false;
  bool automaticServer_ = true;
  std::vector<std::string> excludedApplications_;
};

}  // namespace kvr::client
