/*
 * Checks the channel's connect map and its user name and password before a request is built.
 * validHostCredential decodes the UTF-8, rejects control and format code points and counts
 * user-perceived characters. validHostUsername adds a non-blank test on top of that, and init
 * applies both, with the server host-name rule, to a map of exactly five string keys.
 */
#include "host/vpn/kelvora_request.h"

#include <unicode/uchar.h>

#include "host/vpn/secret.h"
#include "platform/text/host_name.h"
#include "platform/text/unicode.h"
#include "platform/text/utf8.h"

namespace kvr::host {

namespace {

// Bounds the grapheme count, not bytes or code points, for both credentials: 256 user-perceived
// characters pass and 257 fail.
constexpr std::size_t kMaxCharacters = 256;

// Tab and any Unicode space separator (Zs) count as blank; other whitespace such as a newline
// never gets here, because the credential rule rejects it as a control character.
bool isTrimmed(char32_t c) { return c == U'\t' || u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR; }

}  // namespace

bool validHostCredential(std::string_view text) {
  // Invalid UTF-8 and the empty text fail here, so the grapheme count below always sees at least
  // one code point.
  auto scalars = text::decodeUTF8(text);
  if (!scalars || scalars->empty()) return false;
  // The text may be a password: its decoded copy goes wiped.
  WipeOnExit wipeScalars(*scalars);
  for (char32_t c : *scalars) {
    if (text::isControlOrFormat(c)) return false;
  }
  // The count runs on the original UTF-8 text, and a failed count rejects the credential.
  auto count = text::graphemeCount(text);
  return count && *count >= 1 && *count <= kMaxCharacters;
}

bool validHostUsername(std::string_view text) {
  if (!validHostCredential(text)) return false;
  auto scalars = text::decodeUTF8(text);
  // validHostCredential has already decoded this same text successfully, so scalars holds a value
  // here; a name made only of spaces and tabs, such as three spaces, falls through to false.
  for (char32_t c : *scalars) {
    if (!isTrimmed(c)) return true;
  }
  return false;
}

std::optional<KelvoraRequest> KelvoraRequest::init(const toolkit::EncodableValue& arguments) {
  const auto* map = arguments.ifMap();
  // Exactly five entries with the five required keys below leave no room for an extra key; a
  // non-string key rejects the map before any lookup.
  if (!map || map->size() != 5) return std::nullopt;
  for (const auto& entry : *map) {
    if (!entry.key.ifString()) return std::nullopt;
  }
  const auto* server = map->find("server");
  const auto* username = map->find("username");
  const auto* password = map->find("password");
  const auto* chinaBypass = map->find("chinaBypass");
  const auto* excluded = map->find("excludedApplications");
  if (!server || !username || !password || !chinaBypass || !excluded) return std::nullopt;

  if (!server->ifString() || !text::isServerHostName(*server->ifString())) return std::nullopt;
  if (!username->ifString() || !validHostUsername(*username->ifString())) return std::nullopt;
  if (!password->ifString() || !validHostCredential(*password->ifString())) return std::nullopt;
  // Only the boolean false passes; true or a value of another type rejects the whole request.
  if (!chinaBypass->ifBool() || *chinaBypass->ifBool()) return std::nullopt;
  // An empty list of any element type passes.
  const bool emptyList = (excluded->ifList() && excluded->ifList()->empty()) ||
                         (excluded->ifInt32List() && excluded->ifInt32List()->empty()) ||
                         (excluded->ifInt64List() && excluded->ifInt64List()->empty()) ||
                         (excluded->ifFloat32List() && excluded->ifFloat32List()->empty()) ||
                         (excluded->ifFloat64List() && excluded->ifFloat64List()->empty());
  if (!emptyList) return std::nullopt;
  // The strings are stored as received: the blank test trims only for checking.
  return KelvoraRequest{*server->ifString(), *username->ifString(), *password->ifString()};
}

}  // namespace kvr::host
