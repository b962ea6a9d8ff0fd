/*
 * Wraps ICU. Grapheme clusters are counted by a root-locale character break iterator run over a
 * UTF-16 copy, and the general category comes from u_charType.
 */
#include "platform/text/unicode.h"

#include <unicode/brkiter.h>
#include <unicode/ustring.h>
#include <unicode/utext.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <climits>
#include <memory>
#include <vector>

#include "platform/text/utf8.h"

namespace kvr::text {

std::optional<std::size_t> graphemeCount(std::string_view utf8) {
  // The cap keeps the int32_t lengths passed to ICU, including the extra unit, from overflowing.
  // Malformed UTF-8 is refused before ICU sees it.
  if (utf8.size() > static_cast<std::size_t>(INT32_MAX - 1) || !isValidUTF8(utf8)) return std::nullopt;
  // The clusters are counted over a UTF-16 copy of our own, wiped before it
  // is freed: the text may be a password.
  std::vector<UChar> units(utf8.size() + 1);
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8(units.data(), static_cast<int32_t>(units.size()), &length, utf8.data(),
                static_cast<int32_t>(utf8.size()), &status);
  std::optional<std::size_t> count;
  UText* view = U_SUCCESS(status) ? utext_openUChars(nullptr, units.data(), length, &status) : nullptr;
  if (view && U_SUCCESS(status)) {
    std::unique_ptr<icu::BreakIterator> clusters(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_SUCCESS(status) && clusters) clusters->setText(view, status);
    if (U_SUCCESS(status) && clusters) {
      // Each boundary after the first ends one cluster, so empty text gives 0.
      std::size_t n = 0;
      clusters->first();
      while (clusters->next() != icu::BreakIterator::DONE) ++n;
      count = n;
    }
  }
  if (view) utext_close(view);
  // Writing through a volatile pointer keeps the zeroing from being dropped as a dead store before
  // the vector frees its buffer.
  volatile UChar* wipe = units.data();
  for (std::size_t i = 0; i < units.size(); ++i) wipe[i] = 0;
  return count;
}

bool isControlOrFormat(char32_t c) {
  const auto type = u_charType(static_cast<UChar32>(c));
  return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR;
}

}  // namespace kvr::text
