#include "client/client_text.h"

#include "client/client_errors.h"
#include "platform/text/utf8.h"

namespace kvr::client {

namespace {

// Calls emit with each code point of well-formed UTF-8; false at the first
// malformed sequence (overlong forms, surrogates, values above U+10FFFF).
template <class Emit>
bool forEachCodePoint(std::string_view bytes, Emit&& emit) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    if (b0 < 0x80) {
      emit(static_cast<char32_t>(b0));
      ++i;
      continue;
    }
    std::size_t len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
      return false;
    }
    if (n - i < len) {
      return false;
    }
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(bytes[i + k]);
      if ((b & 0xC0) != 0x80) {
        return false;
      }
      cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    emit(cp);
    i += len;
  }
  return true;
}

}  // namespace

std::optional<std::u32string> decodeUtf8(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  if (!forEachCodePoint(bytes, [&out](char32_t c) { out.push_back(c); })) {
    return std::nullopt;
  }
  return out;
}

bool validUtf8(std::string_view bytes) {
  return text::isValidUTF8(bytes);
}

std::size_t utf16Length(std::u32string_view text) {
  std::size_t units = 0;
  for (char32_t c : text) {
    units += c > 0xFFFF ? 2 : 1;
  }
  return units;
}

std::size_t utf16LengthUnchecked(std::string_view bytes) {
  std::size_t units = 0;
  for (char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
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

Json decodeJson(std::string_view text) {
  // The JSON library skips a leading UTF-8 byte-order mark; a text that
  // starts with one is not JSON here.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") {
    throw formatError(kInvalidJson);
  }
  try {
    return Json::parse(text.begin(), text.end(), nullptr, true, false);
  } catch (const nlohmann::json::exception&) {
    throw formatError(kInvalidJson);
  }
}

bool jsonNumberEquals(const Json& value, long long n) {
  if (value.is_number_integer()) {
    if (value.is_number_unsigned()) {
      return n >= 0 && value.get<unsigned long long>() == static_cast<unsigned long long>(n);
    }
    return value.get<long long>() == n;
  }
  if (value.is_number_float()) {
    return value.get<double>() == static_cast<double>(n);
  }
  return false;
}

}  // namespace kvr::client
