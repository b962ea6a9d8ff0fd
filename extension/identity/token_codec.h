// The encodings under the application token: strict Base64 and the compact
// JSON text with sorted keys and escaped solidus.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvr::identity {

// Standard alphabet, "=" padding, one line.
std::string encodeBase64(std::string_view bytes);
// Strict: only the 64 alphabet characters, padding to a multiple of four, no
// whitespace; unused bits of the last group must be zero. Nothing otherwise.
std::optional<std::string> decodeBase64Strict(std::string_view text);

// A JSON string literal: '"' and '\' escaped, '/' as "\/", \b \t \n \f \r, other
// controls as \u00xx, everything else as its UTF-8 bytes. Nothing when value is
// not valid UTF-8.
std::optional<std::string> encodeJsonString(std::string_view value);

// Number of user-perceived characters (extended grapheme clusters) of UTF-8
// text; nothing when it is not valid UTF-8.
std::optional<std::size_t> countCharacters(std::string_view utf8);

}  // namespace kvr::identity
