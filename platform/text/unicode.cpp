#include "platform/text/unicode.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <climits>
#include <memory>

#include "platform/text/utf8.h"

namespace kvr::text {

std::optional<std::size_t> graphemeCount(std::string_view utf8) {
  if (utf8.size() > static_cast<std::size_t>(INT32_MAX) || !isValidUTF8(utf8)) return std::nullopt;
  const auto text = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> clusters(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !clusters) return std::nullopt;
  clusters->setText(text);
  std::size_t count = 0;
  clusters->first();
  while (clusters->next() != icu::BreakIterator::DONE) ++count;
  return count;
}

bool isControlOrFormat(char32_t c) {
  const auto type = u_charType(static_cast<UChar32>(c));
  return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR;
}

}  // namespace kvr::text
