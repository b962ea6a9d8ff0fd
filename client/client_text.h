// Text rules shared by the settings and the server catalog: strict UTF-8
// decoding, counting in UTF-16 code units, the white-space set used for
// trimming, and the JSON decoder that the client's documents go through.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/text/wipe.h"

namespace kvr::client {

using Json = nlohmann::ordered_json;
// The same JSON in memory that is overwritten before it is given back, texts
// and containers alike (copies made while it grows too): for documents that
// hold a secret, such as the settings with the password.
using SecretJson = nlohmann::basic_json<nlohmann::ordered_map, std::vector, WipedString, bool, std::int64_t,
                                        std::uint64_t, double, WipingAllocator>;

// The code points of a UTF-8 text; none when the bytes are not well-formed
// UTF-8 (overlong forms, surrogates and values above U+10FFFF included).
std::optional<std::u32string> decodeUtf8(std::string_view bytes);

// True when the bytes are well-formed UTF-8 (same rules as decodeUtf8).
bool validUtf8(std::string_view bytes);

// Length of the text in UTF-16 code units.
std::size_t utf16Length(std::u32string_view text);

// Length in UTF-16 code units of UTF-8 bytes counted without validating them
// (every lead or stray byte counts one unit, a four-byte lead two).
std::size_t utf16LengthUnchecked(std::string_view bytes);

// True for the characters removed when a text is trimmed: the Unicode white
// space characters and U+FEFF.
bool isTrimmedSpace(char32_t c);

// True when nothing is left of the text once leading and trailing trimmed
// space is removed.
bool blankAfterTrim(std::u32string_view text);

// True when some code point lies in [first, last].
bool containsInRange(std::u32string_view text, char32_t first, char32_t last);

// Decodes a JSON text strictly: a byte-order mark, comments, malformed UTF-8
// or trailing content fail with the format error "invalid_json" (or
// "invalid_utf8" for malformed UTF-8). Duplicate keys keep the last value.
Json decodeJson(std::string_view text);
// decodeJson into memory that is wiped when given back.
SecretJson decodeSecretJson(std::string_view text);

// True when the value is a JSON number equal to n (1 and 1.0 both equal 1).
bool jsonNumberEquals(const Json& value, long long n);
bool jsonNumberEquals(const SecretJson& value, long long n);

}  // namespace kvr::client
