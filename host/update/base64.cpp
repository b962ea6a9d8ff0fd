/*
 * Decodes strict standard Base64 into exactly the requested number of bytes and returns an empty
 * string for any deviation.
 */
#include "host/update/base64.h"

#include <cstdint>

namespace kvr::update {

std::string decodeBase64Exactly(std::string_view text, std::size_t size) {
  static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // The text length must match the padded size: 64 bytes give (66/3)*3 = 66 bytes of groups, so
  // exactly 88 characters; 32 bytes need 44.
  if (text.empty() || text.size() % 4 != 0 || text.size() / 4 * 3 != ((size + 2) / 3) * 3) return {};
  std::size_t padding = 0;
  while (padding < 2 && text[text.size() - 1 - padding] == '=') ++padding;
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    const auto at = alphabet.find(text[i]);
    if (at == std::string_view::npos) return {};
    bits = (bits << 6) | static_cast<std::uint32_t>(at);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xff));
    }
  }
  // The bits left over must be zero, so one value has one text only.
  if ((bits & ((1u << count) - 1)) != 0 || out.size() != size) return {};
  return out;
}

}  // namespace kvr::update
