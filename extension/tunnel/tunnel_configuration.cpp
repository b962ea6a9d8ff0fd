#include "extension/tunnel/tunnel_configuration.h"

#include <kelvora/build_settings.h>
#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <memory>

namespace kvr::TunnelConfiguration {

bool validServerHostName(std::string_view text) {
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits < 1 || digits > 6 || text[0] == '0') return false;
  if (digits >= text.size() || text[digits] != '.') return false;
  return text.substr(digits + 1) == std::string_view(KVR_VPN_DOMAIN);
}

bool validCredential(std::string_view text) {
  if (text.empty()) return false;
  // Scalars: valid UTF-8, none of category Cc or Cf.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  if (static_cast<std::size_t>(length) != text.size()) return false;
  for (std::int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) return false;
    auto type = u_charType(c);
    if (type == U_CONTROL_CHAR || type == U_FORMAT_CHAR) return false;
  }
  // At most 256 grapheme clusters.
  auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), length));
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> clusters(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !clusters) return false;
  clusters->setText(unicode);
  int count = 0;
  clusters->first();
  while (clusters->next() != icu::BreakIterator::DONE) {
    if (++count > 256) return false;
  }
  return count >= 1;
}

}  // namespace kvr::TunnelConfiguration
