// Text checks shared by every deliverable.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kvr::text {

// True when bytes are well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF, no truncated sequence.
bool isValidUTF8(std::string_view bytes);

// The code points of well-formed UTF-8 (same rules as isValidUTF8); nothing
// otherwise.
std::optional<std::u32string> decodeUTF8(std::string_view bytes);

// Length of a text in UTF-16 code units (two for a code point above U+FFFF).
std::size_t utf16Length(std::u32string_view text);

// Length of well-formed UTF-8 in UTF-16 code units; nothing when malformed.
std::optional<std::size_t> utf16Length(std::string_view bytes);

}  // namespace kvr::text
