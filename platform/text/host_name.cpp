/*
 * Recognizes server host names by counting leading digits, then requiring a dot and the build's
 * domain.
 */
#include "platform/text/host_name.h"

#include <kelvora/build_settings.h>

namespace kvr::text {

bool isServerHostName(std::string_view text) {
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  // For example, "07." or a seven-digit number fails here.
  if (digits < 1 || digits > 6 || text[0] == '0') return false;
  if (digits >= text.size() || text[digits] != '.') return false;
  return text.substr(digits + 1) == std::string_view(KVR_VPN_DOMAIN);
}

}  // namespace kvr::text
