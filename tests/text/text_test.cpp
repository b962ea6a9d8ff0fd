/*
 * Table-driven tests for the text helpers: UTF-8 validation, decoding and UTF-16 length; grapheme
 * counting; the control-or-format check; server host-name syntax; and IPv4 prefix masks. Each
 * table lists inputs with their expected results, and a failure names its input through
 * SCOPED_TRACE or a streamed message.
 */
#include <gtest/gtest.h>

#include <kelvora/build_settings.h>

#include <string>

#include "platform/text/host_name.h"
#include "platform/text/prefix_mask.h"
#include "platform/text/unicode.h"
#include "platform/text/utf8.h"

namespace kvr::text {
namespace {

// Every case is checked four ways that must agree: isValidUTF8, decodeUTF8, utf16Length of the
// bytes, and utf16Length of the decoded code points.
TEST(UTF8, DecodeValidateAndCountTable) {
  struct Case {
    std::string bytes;
    std::optional<std::u32string> points;  // nothing: malformed
    // Counted in UTF-16 code units: one per code point below U+10000 and two above, so "a😀가" gives
    // 1 + 2 + 1 = 4.
    std::size_t units;
  } cases[] = {
      {"", U"", 0},
      {"abc", U"abc", 3},
      {std::string("a\0b", 3), std::u32string(U"a\0b", 3), 3},
      {"\xC2\x80", U"\u0080", 1},                // smallest two-byte form
      {"\xDF\xBF", U"\u07FF", 1},
      {"\xE0\xA0\x80", U"\u0800", 1},            // smallest three-byte form
      {"가", U"가", 1},
      {"\xED\x9F\xBF", U"\uD7FF", 1},            // just below the surrogates
      {"\xEE\x80\x80", U"\uE000", 1},            // just above them
      {"\xEF\xBB\xBF", U"\uFEFF", 1},
      {"\xF0\x90\x80\x80", U"\U00010000", 2},    // smallest four-byte form
      {"😀", U"😀", 2},
      {"\xF4\x8F\xBF\xBF", U"\U0010FFFF", 2},
      {"a😀가", U"a😀가", 4},
      // Eight ASCII bytes and then a fault: the fast path must not skip it.
      {"abcdefgh\x80", std::nullopt, 0},
      {"abcdefg\xC3\xA9", U"abcdefgé", 8},
      {"\xF4\x90\x80\x80", std::nullopt, 0},     // above U+10FFFF
      {"\xF5\x80\x80\x80", std::nullopt, 0},
      {"\xC0\xAF", std::nullopt, 0},             // overlong "/"
      {"\xC1\xBF", std::nullopt, 0},
      {"\xE0\x80\xAF", std::nullopt, 0},         // overlong, three bytes
      {"\xE0\x9F\xBF", std::nullopt, 0},
      {"\xF0\x8F\xBF\xBF", std::nullopt, 0},     // overlong, four bytes
      {"\xED\xA0\x80", std::nullopt, 0},         // a surrogate
      {"\xED\xBF\xBF", std::nullopt, 0},
      {"\xE3\x80", std::nullopt, 0},             // cut short
      {"\xF0\x9F\x98", std::nullopt, 0},
      {"\xE3\x41\x80", std::nullopt, 0},         // not a continuation byte
      {"\xF0\x9F\x41\x80", std::nullopt, 0},
      {"\x80", std::nullopt, 0},                 // stray continuation byte
      {"\xFF", std::nullopt, 0},
      {"\xFE", std::nullopt, 0},
  };
  for (const Case& c : cases) {
    // Attaches the escaped bytes to every failure in this iteration, since many of the inputs are
    // not printable.
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(isValidUTF8(c.bytes), c.points.has_value());
    EXPECT_EQ(decodeUTF8(c.bytes), c.points);
    // The string_view picks the byte overload; the u32string_view call below counts from code
    // points instead.
    const auto units = utf16Length(std::string_view(c.bytes));
    EXPECT_EQ(units.has_value(), c.points.has_value());
    if (c.points) {
      EXPECT_EQ(units, c.units);
      EXPECT_EQ(utf16Length(std::u32string_view(*c.points)), c.units);
    }
  }
}

// For malformed UTF-8, graphemeCount must return nothing rather than a count.
TEST(Unicode, GraphemeCountTable) {
  struct Case {
    std::string text;
    std::optional<std::size_t> count;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"e\xCC\x81", 1},                          // e + combining acute
      {"\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8", 1},  // conjoining jamo of one syllable
      {"각각", 2},
      {"\r\n", 1},
      {"🇰🇷🇰🇷", 2},                              // two flags: regional indicators pair up
      {"👨‍👩‍👧", 1},                              // joined by zero-width joiners
      {"👍🏽", 1},                                // emoji with a skin-tone modifier
      {"a\xCC\x81\xCC\x82" "b", 2},
      {"\xE3\x80", std::nullopt},
      {"\xED\xA0\x80", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(graphemeCount(c.text), c.count);
  }
}

// banned is what isControlOrFormat must return; the code point is printed in hex on failure.
TEST(Unicode, ControlAndFormatCategories) {
  struct Case {
    char32_t c;
    bool banned;
  } cases[] = {
      {0x00, true},   {0x09, true},   {0x1F, true},   {0x7F, true},   {0x85, true},  {0x9F, true},
      {0xAD, true},   {0x200B, true}, {0x200D, true}, {0x202E, true}, {0xFEFF, true}, {0xE0001, true},
      {U' ', false},  {U'a', false},  {U'가', false}, {0xA0, false},  {0x2028, false}, {0x1F600, false},
      {0xE000, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isControlOrFormat(c.c), c.banned) << std::hex << static_cast<unsigned>(c.c);
  }
}

TEST(ServerHostName, Table) {
  // The domain comes from the build settings, so every case is written relative to it.
  const std::string domain = KVR_VPN_DOMAIN;
  std::string upper = domain;
  // Turns ASCII letters into capitals by subtracting 32; the case built from upper expects the
  // capitalised domain to be refused.
  for (char& ch : upper) ch = static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 32 : ch);
  struct Case {
    std::string text;
    // valid means: a number from 1 to 999999 in ASCII digits with no leading zero, then a dot,
    // then exactly the domain, with nothing before or after.
    bool valid;
  } cases[] = {
      {"1." + domain, true},
      {"9." + domain, true},
      {"10." + domain, true},
      {"999999." + domain, true},
      {"1000000." + domain, false},  // seven digits
      {"0." + domain, false},
      {"01." + domain, false},
      {"." + domain, false},
      {domain, false},
      {"1" + domain, false},
      {"1.", false},
      {"1." + upper, false},
      {"1." + domain + ".", false},
      {"1." + domain + "\n", false},
      {"1." + domain + std::string(1, '\0'), false},
      {" 1." + domain, false},
      {"x1." + domain, false},
      {"1.x" + domain, false},
      {"-1." + domain, false},
      {"+1." + domain, false},
      {"1a." + domain, false},
      {"١." + domain, false},  // an Arabic-Indic digit
      {"1.." + domain, false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isServerHostName(c.text), c.valid) << testing::PrintToString(c.text);
  }
}

// Prefixes outside 0 to 32 are clamped: -1 gives 0, and 33 gives all ones, like 32.
TEST(PrefixMask, IPv4Table) {
  struct Case {
    long long prefix;
    std::uint32_t mask;
  } cases[] = {
      {-1, 0}, {0, 0}, {1, 0x80000000u}, {8, 0xFF000000u}, {24, 0xFFFFFF00u}, {31, 0xFFFFFFFEu}, {32, 0xFFFFFFFFu},
      {33, 0xFFFFFFFFu},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ipv4PrefixMask(c.prefix), c.mask) << c.prefix;
  }
  // ipv4PrefixMask must stay constexpr, since this compile-time check needs it.
  static_assert(ipv4PrefixMask(16) == 0xFFFF0000u);
}

}  // namespace
}  // namespace kvr::text
