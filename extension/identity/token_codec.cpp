/*
 * Implements the encodings under the application token. They are Base64 with "=" padding, a strict
 * Base64 decoder limited to the standard alphabet and four-character groups, a JSON string-literal
 * encoder, and a character counter. All of them are pure functions over byte strings.
 * decodeBase64Strict and encodeJsonString return nothing rather than partial output when the input
 * breaks their rules.
 */
#include "extension/identity/token_codec.h"

#include "platform/text/unicode.h"
#include "platform/text/utf8.h"

#include <array>

namespace kvr::identity {
namespace {

// A character's index here is its 6-bit value; base64Value is the inverse mapping.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  // '=' and every character outside the alphabet give -1. The decoder handles '=' before calling
  // this.
  return -1;
}

}  // namespace

std::string encodeBase64(std::string_view bytes) {
  std::string out;
  // Four characters for every three bytes, rounded up; for example, 5 bytes reserve 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto b = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[k])); };
  // Whole three-byte groups first. The remaining 0, 1 or 2 bytes are handled after the loop.
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = b(i) << 16 | b(i + 1) << 8 | b(i + 2);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // Example: "ab" is 0x61 0x62, so v is 0x616200, which splits into 24, 22 and 8 and gives "YWI=".
  if (bytes.size() - i == 1) {
    unsigned v = b(i) << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (bytes.size() - i == 2) {
    unsigned v = b(i) << 16 | b(i + 1) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<std::string> decodeBase64Strict(std::string_view text) {
  // Empty text passes this check and decodes to an empty string.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + static_cast<std::size_t>(k)];
      if (c == '=') {
        // Padding only in the last group, only in its last two places, and
        // nothing but padding after it.
        if (!last || k < 2) return std::nullopt;
        ++pad;
        v[k] = 0;
        continue;
      }
      // A character other than padding after a '=' is refused; for example, "YQ=A".
      if (pad > 0) return std::nullopt;
      v[k] = base64Value(c);
      if (v[k] < 0) return std::nullopt;
    }
    unsigned triple = static_cast<unsigned>(v[0]) << 18 | static_cast<unsigned>(v[1]) << 12 |
                      static_cast<unsigned>(v[2]) << 6 | static_cast<unsigned>(v[3]);
    // Example: "YQ==" has pad 2, so only the first byte, 'a', is appended.
    out += static_cast<char>(triple >> 16);
    if (pad < 2) out += static_cast<char>((triple >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(triple & 0xFF);
  }
  return out;
}

std::optional<std::string> encodeJsonString(std::string_view value) {
  // Because the UTF-8 is validated first, the bytes of multi-byte sequences can pass through
  // unchanged in the default branch.
  if (!text::isValidUTF8(value)) return std::nullopt;
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '/': out += "\\/"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

// Everything is delegated to the text layer, including the refusal of invalid UTF-8.
std::optional<std::size_t> countCharacters(std::string_view utf8) { return text::graphemeCount(utf8); }

}  // namespace kvr::identity
