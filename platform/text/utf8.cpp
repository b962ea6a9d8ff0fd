/*
 * Validates and decodes UTF-8 with one lead-byte table: the lead byte fixes the sequence length
 * and the allowed range of the second byte, and the later bytes must be continuation bytes.
 * decodeUTF8 and both utf16Length overloads share forEachCodePoint, which also assembles each code
 * point; isValidUTF8 only checks, with an eight-byte ASCII fast path.
 */
#include "platform/text/utf8.h"

#include <cstdint>
#include <cstring>

namespace kvr::text {

bool isValidUTF8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // Eight ASCII bytes at a time: most text is ASCII.
    if (n - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, s + i, 8);
      // No byte of the word has its high bit set, so all eight are ASCII; memcpy reads them
      // without alignment demands.
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // Lead bytes 0x80 to 0xC1 fall to the else: these are continuation bytes and the overlong
    // two-byte leads C0 and C1.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;  // overlong
      if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;  // overlong
      if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    // Since i < n, n - i cannot underflow; a sequence cut short by the end of the text is
    // malformed.
    if (n - i < len) return false;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    // The second byte was already range-checked, so only bytes from the third on are tested.
    for (std::size_t k = 2; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

namespace {

// Calls emit with each code point of well-formed UTF-8; false at the first
// malformed sequence.
template <class Emit>
bool forEachCodePoint(std::string_view bytes, Emit&& emit) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      emit(static_cast<char32_t>(c));
      ++i;
      continue;
    }
    std::size_t len;
    char32_t cp;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3, cp = c & 0x0F;
      if (c == 0xE0) lo = 0xA0;  // overlong
      if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4, cp = c & 0x07;
      if (c == 0xF0) lo = 0x90;  // overlong
      if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    if (n - i < len) return false;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    // Unlike the checker, k starts at 1 so the second byte also joins cp; for E2 82 AC: 0x2, then
    // 0x2<<6|0x02 = 0x82, then 0x82<<6|0x2C = 0x20AC.
    for (std::size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    emit(cp);
    i += len;
  }
  return true;
}

}  // namespace

std::optional<std::u32string> decodeUTF8(std::string_view bytes) {
  std::u32string out;
  // Each code point takes at least one byte, so reserving the byte count means push_back never
  // reallocates.
  out.reserve(bytes.size());
  if (!forEachCodePoint(bytes, [&out](char32_t c) { out.push_back(c); })) return std::nullopt;
  return out;
}

std::size_t utf16Length(std::u32string_view text) {
  std::size_t units = 0;
  // A code point above U+FFFF needs a surrogate pair.
  for (char32_t c : text) units += c > 0xFFFF ? 2 : 1;
  return units;
}

std::optional<std::size_t> utf16Length(std::string_view bytes) {
  std::size_t units = 0;
  if (!forEachCodePoint(bytes, [&units](char32_t c) { units += c > 0xFFFF ? 2 : 1; })) return std::nullopt;
  return units;
}

}  // namespace kvr::text
