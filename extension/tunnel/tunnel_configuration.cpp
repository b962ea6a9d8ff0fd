#include "extension/tunnel/tunnel_configuration.h"

#include "platform/text/host_name.h"
#include "platform/text/unicode.h"
#include "platform/text/utf8.h"

namespace kvr::TunnelConfiguration {

bool validServerHostName(std::string_view text) { return text::isServerHostName(text); }

bool validCredential(std::string_view text) {
  if (text.empty()) return false;
  // Scalars: valid UTF-8, none of category Cc or Cf.
  const auto scalars = text::decodeUTF8(text);
  if (!scalars) return false;
  for (char32_t c : *scalars) {
    if (text::isControlOrFormat(c)) return false;
  }
  // At most 256 grapheme clusters.
  const auto count = text::graphemeCount(text);
  return count && *count >= 1 && *count <= 256;
}

}  // namespace kvr::TunnelConfiguration
