// Unicode properties of text, from ICU.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace kvr::text {

// Number of user-perceived characters (ICU's extended grapheme clusters) of
// UTF-8 text; nothing when it is not well-formed UTF-8.
std::optional<std::size_t> graphemeCount(std::string_view utf8);

// True for a code point of the general category Cc (control) or Cf (format).
bool isControlOrFormat(char32_t c);

}  // namespace kvr::text
