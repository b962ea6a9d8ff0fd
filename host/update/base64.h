// Strict standard Base64 for the update path's keys and signatures, shared by
// the feed reader (Qt) and root's installation helper (no Qt).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kvr::update {

// Exactly size bytes in standard Base64 (padding required, no white space,
// the unused bits zero, so that a value has one text only); empty otherwise.
std::string decodeBase64Exactly(std::string_view text, std::size_t size);

}  // namespace kvr::update
