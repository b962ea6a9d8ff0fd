/*
 * Turns an installed application bundle into a checked identity and back. fromApplicationURL
 * resolves the path and reads the bundle's static signature. It keeps four strings: the
 * identifier, the designated requirement, the resolved path and the team. token() writes those
 * four as JSON inside a prefixed Base64 text, and fromToken parses such a text and re-checks every
 * field without touching the file system. matchesFlow and matchesCode decide whether a running
 * process belongs to the identity, either by the full designated requirement or by lying inside
 * the bundle under the same team's signature.
 */
#include "extension/identity/application_identity.h"

#include <kelvora/build_settings.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>

#include "extension/identity/token_codec.h"
#include "platform/codesign/requirement.h"
#include "platform/codesign/running_code.h"
#include "platform/codesign/static_code.h"

namespace kvr::identity {
namespace codesign = kvr::platform::codesign;
namespace {

// Both derivation and parsing reject identifiers that begin with the build's reverse-domain prefix
// plus a dot, so no identity ever carries one.
bool hasOwnPrefix(std::string_view identifier) {
  const std::string_view prefix = KVR_REVERSE_DOMAIN_PREFIX ".";
  return identifier.substr(0, prefix.size()) == prefix;
}

// The extension of the last component is exactly "app" (and there is a name
// in front of it).
bool hasAppExtension(std::string_view path) {
  // Example: "/Applications/Foo.app" gives last "Foo.app" with its dot at 3, true. ".app" has its
  // dot at 0, and "Foo.app/" has an empty last component; both give false.
  auto slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = last.rfind('.');
  return dot != std::string_view::npos && dot > 0 && last.substr(dot + 1) == "app";
}

// Absolute, no empty, "." or ".." component, no trailing solidus.
bool isStandardizedPath(std::string_view path) {
  // A lone "/" is refused, so every accepted path has at least one component. Example: "/a//b"
  // fails on the empty part between the slashes, and "/a/./b" fails on ".".
  if (path.empty() || path.front() != '/' || path.size() == 1 || path.back() == '/') return false;
  std::size_t start = 1;
  // start moves to one past each slash. The last component ends at path.size(), which puts start
  // beyond the size and ends the loop.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

bool isTeam(std::string_view team) {
  // An empty team is accepted. Any other team must be exactly ten characters, each an ASCII
  // uppercase letter or a digit.
  if (team.empty()) return true;
  if (team.size() != 10) return false;
  for (char c : team) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

std::optional<std::string> resolvePath(std::string_view path) {
  // An embedded NUL would end c_str() early and resolve a different path. realpath needs the file
  // to exist and follows symbolic links, and the unique_ptr frees its allocated result.
  if (path.empty() || path.find('\0') != std::string_view::npos) return std::nullopt;
  std::string copy(path);
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(copy.c_str(), nullptr), &std::free);
  if (!real) return std::nullopt;
  return std::string(real.get());
}

}  // namespace

std::optional<ApplicationIdentity> ApplicationIdentity::fromApplicationURL(std::string_view applicationPath) {
  auto resolved = resolvePath(applicationPath);
  // The extension is checked on the resolved path, so a link named like a bundle whose target is
  // not one fails.
  if (!resolved || !hasAppExtension(*resolved)) return std::nullopt;
  auto signature = codesign::checkStaticValidity(*resolved);
  if (!signature) return std::nullopt;
  if (hasOwnPrefix(signature->identifier)) return std::nullopt;
  ApplicationIdentity identity{signature->identifier, signature->designatedRequirement, *resolved, signature->team};
  // Building the token here means any identity returned can also be serialized within
  // kMaxTokenLength.
  if (!identity.token()) return std::nullopt;
  return identity;
}

std::optional<std::string> ApplicationIdentity::token() const {
  // A field that is not valid UTF-8 makes the whole token fail. The keys are written in sorted
  // order.
  auto id = encodeJsonString(identifier);
  auto p = encodeJsonString(path);
  auto req = encodeJsonString(requirement);
  auto t = encodeJsonString(team);
  if (!id || !p || !req || !t) return std::nullopt;
  const std::string json =
      "{\"identifier\":" + *id + ",\"path\":" + *p + ",\"requirement\":" + *req + ",\"team\":" + *t + "}";
  std::string out = std::string(kTokenPrefix) + encodeBase64(json);
  // The limit counts the whole text, prefix included.
  if (out.size() > kMaxTokenLength) return std::nullopt;
  return out;
}

std::optional<ApplicationIdentity> ApplicationIdentity::fromToken(std::string_view token) {
  // The length is checked before decoding, so oversized input is refused before any work is done.
  if (token.substr(0, kTokenPrefix.size()) != kTokenPrefix || token.size() > kMaxTokenLength) return std::nullopt;
  auto bytes = decodeBase64Strict(token.substr(kTokenPrefix.size()));
  if (!bytes) return std::nullopt;
  // With exceptions off, a parse failure yields a discarded value, which is not an object.
  auto json = nlohmann::json::parse(*bytes, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  ApplicationIdentity identity;
  // Each of the four keys must be present with a string value; other keys are ignored.
  for (auto [key, field] : {std::pair{"identifier", &identity.identifier}, std::pair{"requirement", &identity.requirement},
                            std::pair{"path", &identity.path}, std::pair{"team", &identity.team}}) {
    auto member = json.find(key);
    if (member == json.end() || !member->is_string()) return std::nullopt;
    *field = member->get<std::string>();
  }
  // A NUL would cut the path short where the file system is asked.
  if (identity.path.find('\0') != std::string::npos) return std::nullopt;
  // These checks repeat the rules that fromApplicationURL gets from resolving the path, so a
  // parsed identity keeps the same invariants.
  if (identity.path.empty() || identity.path.front() != '/') return std::nullopt;
  if (!hasAppExtension(identity.path)) return std::nullopt;
  if (!isStandardizedPath(identity.path)) return std::nullopt;
  if (identity.identifier.empty() || hasOwnPrefix(identity.identifier)) return std::nullopt;
  auto characters = countCharacters(identity.requirement);
  // The requirement is measured in grapheme clusters and must be 1 to kMaxRequirementLength.
  // Invalid UTF-8 fails as well.
  if (!characters || *characters == 0 || *characters > kMaxRequirementLength) return std::nullopt;
  if (!isTeam(identity.team)) return std::nullopt;
  return identity;
}

bool ApplicationIdentity::matchesFlow(std::span<const std::uint8_t> auditToken, std::string_view signingIdentifier) const {
  // A buffer of any other size cannot be an audit token, so no process is looked up for it.
  if (auditToken.size() != codesign::AuditToken::kSize) return false;
  auto code = codesign::RunningCode::fromAuditToken(auditToken);
  return code && matchesCode(*code, signingIdentifier);
}

bool ApplicationIdentity::matchesCode(const codesign::RunningCode& code, std::string_view signingIdentifier) const {
  std::optional<codesign::Requirement> requirementToCheck;
  // The application's own main program must meet its complete designated requirement.
  if (signingIdentifier == identifier) {
    requirementToCheck = codesign::Requirement::compile(requirement);
  } else {
    // Another program of the application: it must live inside the bundle and
    // be signed by the same team.
    auto staticCode = code.staticCode();
    if (!staticCode) return false;
    auto executable = resolvePath(staticCode->mainExecutable);
    // Comparing against path plus "/" stops a sibling such as "/A/Foo.app2/x" from matching
    // "/A/Foo.app".
    if (!executable || executable->compare(0, path.size() + 1, path + "/") != 0) return false;
    // With no team, the requirement is plain "anchor apple". Otherwise the leaf certificate's
    // subject OU must equal the quoted team.
    const std::string text = team.empty()
                                 ? std::string("anchor apple")
                                 : "anchor apple generic and certificate leaf[subject.OU] = " +
                                       codesign::quoteRequirementString(team);
    requirementToCheck = codesign::Requirement::compile(text);
  }
  // A requirement that fails to compile counts as no match.
  if (!requirementToCheck) return false;
  return code.checkValidity(*requirementToCheck);
}

}  // namespace kvr::identity
