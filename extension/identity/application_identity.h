// An installed application, named by its code signature, and its token: the
// opaque text under which the user's choice of an application travels between
// the client app, the host and the network extension.
//
// Shared by the host application and the network extension: depends on the
// code-signing layer only.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kvr::platform::codesign {
class RunningCode;
}

namespace kvr::identity {

struct ApplicationIdentity {
  std::string identifier;   // the signing identifier
  std::string requirement;  // the designated requirement, as text
  std::string path;         // absolute, resolved, standardized ".app" path
  std::string team;         // the signing team, or empty

  // Derives the identity of the bundle at applicationPath from its signature,
  // strictly validated. Nothing when any step fails.
  static std::optional<ApplicationIdentity> fromApplicationURL(std::string_view applicationPath);

  // Parses a "mac1:" token; touches no file. Nothing when the token breaks any
  // rule of its format or of the identity's invariants.
  static std::optional<ApplicationIdentity> fromToken(std::string_view token);

  // "mac1:" and the Base64 of the identity's JSON; nothing when the encoding
  // fails or the token would exceed 1024 characters.
  std::optional<std::string> token() const;

  // True when the process that the audit token names runs code of this
  // application: with the application's identifier, the full designated
  // requirement; otherwise a program inside the bundle signed by the same team.
  bool matchesFlow(std::span<const std::uint8_t> auditToken, std::string_view signingIdentifier) const;
  // The same for a process pinned already (RunningCode::fromAuditToken), so
  // that one flow checked against several applications pins it once.
  bool matchesCode(const platform::codesign::RunningCode& code, std::string_view signingIdentifier) const;

  friend bool operator==(const ApplicationIdentity&, const ApplicationIdentity&) = default;
};

// Limits of the token and of its identity.
inline constexpr std::size_t kMaxTokenLength = 1024;
inline constexpr std::size_t kMaxRequirementLength = 599;
inline constexpr std::string_view kTokenPrefix = "mac1:";

}  // namespace kvr::identity
