/*
 * Wraps the platform's UTF-8 helpers and adds the counting, trimming and range checks that the
 * settings and the catalog share. It also decodes JSON strictly into either ordinary or wiped
 * memory, mapping every decoder failure to the "invalid_json" format error, and compares JSON
 * numbers with integers whether they arrive as signed, unsigned or floating values.
 */
#include "client/client_text.h"

#include "client/client_errors.h"
#include "platform/text/utf8.h"

namespace kvr::client {

std::optional<std::u32string> decodeUtf8(std::string_view bytes) { return text::decodeUTF8(bytes); }

bool validUtf8(std::string_view bytes) { return text::isValidUTF8(bytes); }

std::size_t utf16Length(std::u32string_view text) { return text::utf16Length(text); }

std::size_t utf16LengthUnchecked(std::string_view bytes) {
  std::size_t units = 0;
  for (char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    // Every byte that is not a continuation byte (10xxxxxx) starts a code point; a four-byte lead
    // counts two for its surrogate pair. For "a€😀", the bytes 61, E2 and F0 give 1 + 1 + 2 = 4
    // units.
    if ((b & 0xC0) != 0x80) {
      units += b >= 0xF0 ? 2 : 1;
    }
  }
  return units;
}

bool isTrimmedSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000 || c == 0xFEFF;
}

// An empty text has nothing left after trimming, so it counts as blank.
bool blankAfterTrim(std::u32string_view text) {
  for (char32_t c : text) {
    if (!isTrimmedSpace(c)) {
      return false;
    }
  }
  return true;
}

bool containsInRange(std::u32string_view text, char32_t first, char32_t last) {
  for (char32_t c : text) {
    if (c >= first && c <= last) {
      return true;
    }
  }
  return false;
}

namespace {

template <class J>
J decodeAs(std::string_view text) {
  // The JSON library skips a leading UTF-8 byte-order mark; a text that
  // starts with one is not JSON here.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") {
    throw formatError(kInvalidJson);
  }
  try {
    // No callback, exceptions on, comments not ignored: comments and trailing content make the
    // library throw, and each of its errors is reported as invalid_json.
    return J::parse(text.begin(), text.end(), nullptr, true, false);
  } catch (const nlohmann::json::exception&) {
    throw formatError(kInvalidJson);
  }
}

template <class J>
bool numberEquals(const J& value, long long n) {
  if (value.is_number_integer()) {
    // An unsigned value can equal only a non-negative n; checking the sign first keeps a negative
    // n from being cast to a huge unsigned value.
    if (value.is_number_unsigned()) {
      return n >= 0 && value.template get<unsigned long long>() == static_cast<unsigned long long>(n);
    }
    return value.template get<long long>() == n;
  }
  if (value.is_number_float()) {
    // Floats are compared exactly, so 1.0 equals 1 but 1.5 equals nothing.
    return value.template get<double>() == static_cast<double>(n);
  }
  return false;
}

}  // namespace

Json decodeJson(std::string_view text) { return decodeAs<Json>(text); }
SecretJson decodeSecretJson(std::string_view text) { return decodeAs<SecretJson>(text); }

bool jsonNumberEquals(const Json& value, long long n) { return numberEquals(value, n); }
bool jsonNumberEquals(const SecretJson& value, long long n) { return numberEquals(value, n); }

}  // namespace kvr::client
