// Text checks shared by every deliverable.
#pragma once

#include <string_view>

namespace kvr::text {

// True when bytes are well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF, no truncated sequence.
bool isValidUTF8(std::string_view bytes);

}  // namespace kvr::text
