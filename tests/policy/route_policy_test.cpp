/*
 * Tests the route policy helpers, roughly in the order the code uses them. It covers IPv4 and CIDR
 * text parsing and formatting, cutting one host out of a range, checking DNS server lists, and
 * loading the shipped China list with its size bound, digest and line order. The fast line parser
 * and its vector path are checked against the plain reference on hand-made, random and altered
 * lists. Bundle lookup and capped file reads run in a temporary folder, and the folder is reset
 * afterwards so later tests see the real bundle again.
 */
#include "extension/policy/route_policy.h"
#include "extension/policy/route_policy_internal.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <numeric>
#include <optional>
#include <random>

#include "platform/bundle/bundle.h"
#include "tests/policy/range_lines_reference.h"

namespace kvr {
namespace {

using RoutePolicy::dnsHosts;
using RoutePolicy::excludingDNS;
using RoutePolicy::formatIPv4;
using RoutePolicy::parseCIDR;
using RoutePolicy::parseIPv4;
using RoutePolicy::subtract;
using Ranges = std::vector<IPv4Range>;

// Fixture helper: a text that does not parse records a test failure but still returns a default
// range, so one bad table entry does not stop the rest.
IPv4Range cidr(std::string_view text) {
  auto r = parseCIDR(text);
  if (!r) ADD_FAILURE() << "bad fixture " << text;
  return r.value_or(IPv4Range{});
}

Ranges cidrs(std::initializer_list<std::string_view> texts) {
  Ranges out;
  for (auto t : texts) out.push_back(cidr(t));
  return out;
}

// Number of addresses the ranges cover (each counted once per range).
std::uint64_t size(const Ranges& ranges) {
  // Each range holds 2^(32 - prefix) addresses, summed in 64 bits because a /0 alone is 2^32. For
  // example, a /8 and a /32 give 16777216 + 1.
  return std::accumulate(ranges.begin(), ranges.end(), std::uint64_t{0},
                         [](std::uint64_t a, const IPv4Range& r) { return a + (std::uint64_t{1} << (32 - r.prefix)); });
}

// Accepted text is exactly four decimal octets of at most 255, with no leading zeros, signs,
// spaces or other digit scripts. "4294967297" is 2^32 + 1, which would wrap to 1 if it were read
// into 32 bits, and it must still be refused.
TEST(ParseIPv4, Table) {
  struct Case { std::string_view text; std::optional<std::uint32_t> want; };
  const Case cases[] = {
      {"1.2.3.4", 0x01020304u},
      {"0.0.0.0", 0u},
      {"255.255.255.255", 0xFFFFFFFFu},
      {"10.0.0.1", 0x0A000001u},
      {"1.2.3", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"1..3.4", std::nullopt},
      {"1.2.3.", std::nullopt},
      {".1.2.3", std::nullopt},
      {"01.2.3.4", std::nullopt},
      {"1.2.3.00", std::nullopt},
      {"+1.2.3.4", std::nullopt},
      {"-1.2.3.4", std::nullopt},
      {"256.1.1.1", std::nullopt},
      {"4294967297.1.1.1", std::nullopt},
      {" 1.2.3.4", std::nullopt},
      {"1.2.3.4 ", std::nullopt},
      {"1.2.3.4\n", std::nullopt},
      {"1.2.3.0x4", std::nullopt},
      {"١.2.3.4", std::nullopt},  // Arabic-Indic digit one
      {"", std::nullopt},
      {"...", std::nullopt},
  };
  for (const auto& c : cases) {
    // The text is quoted in the message so that cases differing only by whitespace can be told
    // apart.
    EXPECT_EQ(parseIPv4(c.text), c.want) << "'" << c.text << "'";
  }
}

TEST(FormatIPv4, RoundTripsAndHasNoLeadingZeros) {
  EXPECT_EQ(formatIPv4(0x01020304u), "1.2.3.4");
  EXPECT_EQ(formatIPv4(0), "0.0.0.0");
  EXPECT_EQ(formatIPv4(0xFFFFFFFFu), "255.255.255.255");
  EXPECT_EQ(formatIPv4(0x0A00000Au), "10.0.0.10");
  for (std::uint32_t a : {0x7F000001u, 0xC0A80101u, 0x08080808u}) EXPECT_EQ(parseIPv4(formatIPv4(a)), a);
}

// A range parses only if its address has no bits set below the prefix and its prefix is 0 to 32,
// written without leading zeros or a sign.
TEST(ParseCIDR, Table) {
  struct Case { std::string_view text; std::optional<IPv4Range> want; };
  const Case cases[] = {
      {"0.0.0.0/0", IPv4Range{0, 0}},
      {"1.2.3.4/32", IPv4Range{0x01020304u, 32}},
      {"10.0.0.0/8", IPv4Range{0x0A000000u, 8}},
      {"128.0.0.0/1", IPv4Range{0x80000000u, 1}},
      {"10.0.0.0/33", std::nullopt},
      {"10.0.0.0/", std::nullopt},
      {"10.0.0.0", std::nullopt},
      {"10.0.0.0/8/1", std::nullopt},
      {"10.0.0.1/24", std::nullopt},
      {"1.0.0.0/0", std::nullopt},  // host bits with prefix 0
      {"10.0.0.0/08", std::nullopt},
      {"10.0.0.0/+8", std::nullopt},
      {"10.0.0.0/-8", std::nullopt},
      {"10.0.0.0/ 8", std::nullopt},
      {"10.0.0.0/8 ", std::nullopt},
      {"10.0.0/8", std::nullopt},
      {"/8", std::nullopt},
      {"10.0.0.0/4294967304", std::nullopt},  // 2^32 + 8
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseCIDR(c.text), c.want) << "'" << c.text << "'";
    // The list's single-pass line parser gives the same answer.
    EXPECT_EQ(RoutePolicy::detail::parseRangeLine(c.text), c.want) << "'" << c.text << "'";
  }
  // These texts have no expected answer; only agreement between the two parsers is required,
  // whatever they say.
  for (std::string_view text : {"256.0.0.0/8", "1.2.3.4.5/32", "01.2.3.4/32", "1.2.3.04/32", "1..3.4/32", "1.2.3.4//32",
                                "1.2.3.4/320", "1.2.3.4/3a", "1000.0.0.0/8", "1.2.3.4/32/", ".1.2.3/32", "1.2.3.4/", ""}) {
    EXPECT_EQ(RoutePolicy::detail::parseRangeLine(text), parseCIDR(text)) << "'" << text << "'";
  }
}

TEST(Subtract, Table) {
  struct Case { std::string_view host; std::string_view range; Ranges want; };
  const Case cases[] = {
      {"10.0.0.5", "10.0.0.0/29", cidrs({"10.0.0.0/30", "10.0.0.4/32", "10.0.0.6/31"})},
      {"10.0.0.5", "10.0.0.0/30", cidrs({"10.0.0.0/30"})},
      {"10.0.0.5", "10.0.0.5/32", {}},
      {"10.0.0.6", "10.0.0.5/32", cidrs({"10.0.0.5/32"})},
      {"0.0.0.0", "0.0.0.0/31", cidrs({"0.0.0.1/32"})},
      {"255.255.255.255", "255.255.255.254/31", cidrs({"255.255.255.254/32"})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(subtract(*parseIPv4(c.host), cidr(c.range)), c.want) << c.host << " from " << c.range;
  }
}

// Taking any host out of the whole space gives one block for each prefix 1 to 32. Together they
// hold 2^32 - 1 addresses, and their start addresses rise.
TEST(Subtract, WholeSpaceYieldsOneBlockPerPrefixInOrder) {
  for (std::uint32_t host : {0u, 0x08080808u, 0x80000000u, 0xFFFFFFFFu}) {
    auto out = subtract(host, {0, 0});
    ASSERT_EQ(out.size(), 32u);
    EXPECT_EQ(size(out), (std::uint64_t{1} << 32) - 1);
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (i > 0) {
        EXPECT_LT(out[i - 1].address, out[i].address);
      }
      // The host masked to the block's prefix never equals the block's address, so no block
      // contains the host. Prefix 0 is masked separately because shifting a 32-bit value by 32 is
      // undefined.
      EXPECT_NE(host & (out[i].prefix == 0 ? 0 : ~0u << (32 - out[i].prefix)), out[i].address);
    }
  }
}

// Each byte becomes two lowercase hex digits, with a leading zero kept.
TEST(HexDigest, OnePairPerByte) {
  const std::uint8_t digest[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(RoutePolicy::hexDigest(digest), (std::vector<std::string>{"00", "0f", "a0", "ff"}));
}

TEST(DnsHosts, Table) {
  using Servers = std::vector<std::string>;
  struct Case { Servers servers; std::optional<Ranges> want; };
  const Case cases[] = {
      {{"8.8.8.8", "1.1.1.1", "8.8.8.8"}, cidrs({"1.1.1.1/32", "8.8.8.8/32"})},
      {{"8.8.8.8", "10.0.0.1"}, cidrs({"10.0.0.1/32", "8.8.8.8/32"})},  // text order
      {{"1.1.1.1", "2.2.2.2", "3.3.3.3", "4.4.4.4", "5.5.5.5", "6.6.6.6", "7.7.7.7", "8.8.8.8"},
       cidrs({"1.1.1.1/32", "2.2.2.2/32", "3.3.3.3/32", "4.4.4.4/32", "5.5.5.5/32", "6.6.6.6/32", "7.7.7.7/32",
              "8.8.8.8/32"})},
      {{"1.1.1.1", "1.1.1.1", "1.1.1.1", "1.1.1.1", "1.1.1.1", "1.1.1.1", "1.1.1.1", "1.1.1.1", "1.1.1.1"},
       std::nullopt},  // nine entries, even if all alike
      {{}, std::nullopt},
      {{"0.0.0.0"}, std::nullopt},
      {{"255.255.255.255"}, std::nullopt},
      {{"8.8.8"}, std::nullopt},
      {{"1.1.1.1", "08.8.8.8"}, std::nullopt},
      {{"1.1.1.1", ""}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = dnsHosts(c.servers);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << ::testing::PrintToString(c.servers);
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.ok()) << ::testing::PrintToString(c.servers);
      EXPECT_EQ(got.error(), PolicyError::invalidDNS);
    }
  }
}

// A server cuts its host out of whichever range holds it, and ranges without a server pass through
// unchanged, in their input order. A server equal to a /32 range removes that range. No ranges
// with valid servers gives no ranges, but an empty or invalid server list is refused.
TEST(ExcludingDNS, Table) {
  using Servers = std::vector<std::string>;
  struct Case { Ranges ranges; Servers servers; std::optional<Ranges> want; };
  const Case cases[] = {
      {cidrs({"1.0.0.0/8"}), {"9.9.9.9"}, cidrs({"1.0.0.0/8"})},
      {cidrs({"10.0.0.0/29", "20.0.0.0/31"}), {"20.0.0.1", "10.0.0.5"},
       cidrs({"10.0.0.0/30", "10.0.0.4/32", "10.0.0.6/31", "20.0.0.0/32"})},
      {cidrs({"10.0.0.5/32", "30.0.0.0/8"}), {"10.0.0.5"}, cidrs({"30.0.0.0/8"})},
      {{}, {"1.1.1.1"}, Ranges{}},
      {cidrs({"1.0.0.0/8"}), {}, std::nullopt},
      {cidrs({"1.0.0.0/8"}), {"0.0.0.0"}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = excludingDNS(c.ranges, c.servers);
    if (c.want) {
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), PolicyError::invalidDNS);
    }
  }
}

TEST(ExcludingDNS, ServerInsideSlash8LeavesTwentyFourBlocksInOrder) {
  auto got = excludingDNS(cidrs({"8.0.0.0/8"}), {"8.8.8.8"});
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 24u);
  EXPECT_EQ(size(*got), (std::uint64_t{1} << 24) - 1);
  std::vector<std::ptrdiff_t> prefixes;
  for (std::size_t i = 0; i < got->size(); ++i) {
    const auto& r = (*got)[i];
    prefixes.push_back(r.prefix);
    // subtract hands back the block unchanged exactly when the server lies outside it.
    EXPECT_TRUE(subtract(0x08080808u, r) == Ranges{r}) << formatIPv4(r.address) << "/" << r.prefix;
    if (i > 0) {
      EXPECT_LT((*got)[i - 1].address, r.address);
    }
  }
  std::sort(prefixes.begin(), prefixes.end());  // one block of each prefix 9..32
  std::vector<std::ptrdiff_t> want(24);
  std::iota(want.begin(), want.end(), 9);
  EXPECT_EQ(prefixes, want);
}

// Each error's value is its position among the enumerators, 0, 1 and 2, and all of them belong to
// the policy category.
TEST(PolicyError, CodesAreCaseIndexes) {
  EXPECT_EQ(std::error_code(PolicyError::invalidChinaList).value(), 0);
  EXPECT_EQ(std::error_code(PolicyError::invalidDNS).value(), 1);
  EXPECT_EQ(std::error_code(PolicyError::invalidApplication).value(), 2);
  EXPECT_EQ(std::error_code(PolicyError::invalidDNS).category(), policyErrorCategory());
}

// The list as installed beside this test by the build.
class ChinaList : public ::testing::Test {
 protected:
  // The list is read through the main bundle beside the test binary. A failed assertion here ends
  // the test before its body runs.
  void SetUp() override {
    auto file = platform::Bundle::main().pathForResource("china-ipv4", "txt");
    ASSERT_TRUE(file) << "resources not installed beside the test";
    std::error_code error;
    shipped = platform::Bundle::contentsOf(*file, error);
    ASSERT_FALSE(error) << error.message();
  }
  std::vector<std::uint8_t> shipped;
};

TEST_F(ChinaList, ShippedListLoadsInFileOrder) {
  auto list = RoutePolicy::loadChinaList(shipped);
  ASSERT_TRUE(list.ok());
  // Besides the range count, the file must stay under the loader's 256000-byte bound, or it would
  // be refused on size alone.
  ASSERT_EQ(list->size(), 5517u);
  EXPECT_LT(shipped.size(), 256000u);
  // Same ranges as the lines, in order; sorted and disjoint as generated.
  std::string text(shipped.begin(), shipped.end());
  std::size_t pos = 0;
  for (std::size_t i = 0; i < list->size(); ++i) {
    auto eol = text.find('\n', pos);
    ASSERT_NE(eol, std::string::npos);
    EXPECT_EQ(parseCIDR(text.substr(pos, eol - pos)), (*list)[i]);
    pos = eol + 1;
    if (i > 0) {
      const auto& prev = (*list)[i - 1];
      EXPECT_LT(std::uint64_t{prev.address} + (std::uint64_t{1} << (32 - prev.prefix)) - 1, (*list)[i].address);
    }
  }
  // Every byte is used up by lines that each end in a line feed, so the file ends with one and has
  // nothing after it.
  EXPECT_EQ(pos, text.size());
}

// The hex digest of the shipped file must equal the built-in constant. Otherwise loadChinaList,
// which checks the digest, would refuse the real list.
TEST_F(ChinaList, DigestConstantIsTheShippedFilesDigest) {
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(shipped.data(), shipped.size(), digest);
  std::string hex;
  for (const auto& pair : RoutePolicy::hexDigest(digest)) hex += pair;
  EXPECT_EQ(hex, RoutePolicy::kChinaListSHA256);
}

// Each variant differs from the shipped bytes somewhere, so each must be refused with
// invalidChinaList. This holds even where the lines still parse, as with CRLF endings or an added
// blank line.
TEST_F(ChinaList, AnyChangeFails) {
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> variants;
  auto oneByte = shipped;
  oneByte[100] ^= 0x01;
  variants.emplace_back("one byte changed", oneByte);
  auto blank = shipped;
  blank.push_back('\n');
  variants.emplace_back("blank line added", blank);
  std::vector<std::uint8_t> crlf;
  for (auto b : shipped) {
    if (b == '\n') crlf.push_back('\r');
    crlf.push_back(b);
  }
  variants.emplace_back("CRLF line ends", crlf);
  auto shorter = shipped;
  shorter.pop_back();  // the final newline, then the last line itself
  // The reverse search finds the line feed before the last line. Its base() points just after that
  // line feed, so the erase removes the last line and keeps the line feed that ended the one
  // before it.
  shorter.erase(std::find(shorter.rbegin(), shorter.rend(), '\n').base(), shorter.end());
  variants.emplace_back("last line dropped", shorter);
  variants.emplace_back("empty", std::vector<std::uint8_t>{});
  auto padded = shipped;
  // Padding with line feeds adds only empty lines, which the line rules drop. At 256000 bytes the
  // size bound refuses it; at 255999 bytes the digest still differs.
  padded.resize(256000, '\n');
  variants.emplace_back("256000 bytes", padded);
  padded.resize(255999);
  variants.emplace_back("255999 bytes", padded);
  for (const auto& [name, bytes] : variants) {
    auto list = RoutePolicy::loadChinaList(bytes);
    ASSERT_FALSE(list.ok()) << name;
    EXPECT_EQ(list.error(), PolicyError::invalidChinaList) << name;
  }
}

TEST(LoadChinaList, SizeIsCheckedBeforeHashing) {
  // A list of exactly the bound fails even when nothing else is wrong with it:
  // the check is on size alone. (No list of that size can match the digest.)
  std::vector<std::uint8_t> big(256000, 'x');
  EXPECT_EQ(RoutePolicy::loadChinaList(big).error(), PolicyError::invalidChinaList);
}

// The line rules (parseRangeLines) against the plain reference, on bytes that
// are short (read a line at a time) and on bytes with lines enough around
// them for the vector path, which only takes lines with room after them.
using Bytes = std::vector<std::uint8_t>;

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// true when parseRangeLines, and the vector path where it answers (with all
// the instructions this processor has and with SSSE3 alone), answer as the
// reference does (and says why not).
::testing::AssertionResult sameAsReference(const Bytes& bytes, std::size_t count) {
  // A reference answer of nullopt means the bytes must be refused.
  const auto want = reference::referenceRangeLines(bytes, count);
  auto compare = [&](const PolicyResult<Ranges>& got, const char* path) -> ::testing::AssertionResult {
    if (got.ok() != want.has_value())
      return ::testing::AssertionFailure() << path << (got.ok() ? " accepted" : " refused") << " where the reference "
                                           << (want ? "accepts" : "refuses");
    // A refusal counts only if it is invalidChinaList.
    if (!got.ok() && got.error() != PolicyError::invalidChinaList)
      return ::testing::AssertionFailure() << path << ": other error";
    if (want && *got != *want) return ::testing::AssertionFailure() << path << ": other ranges";
    return ::testing::AssertionSuccess();
  };
  using RoutePolicy::detail::VectorInstructions;
  for (auto instructions : {VectorInstructions::best, VectorInstructions::ssse3}) {
    // parseRangeLinesVector gives an empty optional when it does not answer, and then there is
    // nothing to compare for that instruction set.
    if (auto vector = RoutePolicy::detail::parseRangeLinesVector(bytes, count, instructions)) {
      if (auto same = compare(*vector, instructions == VectorInstructions::best ? "vector path" : "SSSE3 path"); !same)
        return same;
    }
  }
  // The plain parseRangeLines always answers, so it is always compared.
  return compare(RoutePolicy::detail::parseRangeLines(bytes, count), "parseRangeLines");
}

// count lines "10.k.0.0/16" (k from first), each ended by a line feed.
std::string plainLines(std::size_t first, std::size_t count) {
  std::string text;
  for (std::size_t k = first; k < first + count; ++k) text += "10." + std::to_string(k) + ".0.0/16\n";
  return text;
}

// Each case is run alone, then with 40 plain lines before and 40 after (count + 80), then at the
// very end after 40 plain lines (count + 40). The last placement is checked only against the
// reference, because the case may end without a line break. The added "\n" keeps the case from
// joining the next plain line; an empty line it may leave is dropped.
TEST(RangeLines, TableAloneAndAmidLongLists) {
  struct Case {
    std::string_view text;
    std::size_t lines;  // the count it is valid with
    bool valid;
  };
  const Case cases[] = {
      {"1.0.1.0/24\n1.0.2.0/23\n", 2, true},
      {"1.0.1.0/24\n1.0.2.0/23", 2, true},  // no final break
      {"1.0.1.0/24\r\n1.0.2.0/23\r\n", 2, true},
      {"1.0.1.0/24\r1.0.2.0/23\v1.0.4.0/22\f", 3, true},
      {"1.0.1.0/24\xC2\x85" "1.0.2.0/23\xE2\x80\xA8" "1.0.4.0/22\xE2\x80\xA9", 3, true},
      {"\n\n1.0.1.0/24\n\r\n\xE2\x80\xA9\n1.0.2.0/23\n\n", 2, true},  // empty lines dropped
      {"0.0.0.0/0\n255.255.255.255/32\n128.0.0.0/1\n1.2.3.4/32\n", 4, true},
      {"100.64.0.0/10\n10.0.0.0/8\n9.0.0.0/8\n", 3, true},
      {"1.0.1.0/24\n1.0.1.0/24\n", 2, true},  // duplicates allowed
      {"1.0.1.0/24\n", 2, false},             // too few
      {"1.0.1.0/24\n1.0.2.0/23\n1.0.4.0/22\n", 2, false},
      {"1.0.1.0/24\n1.0.2.0/23 \n", 2, false},
      {"1.0.1.0/24\n 1.0.2.0/23\n", 2, false},
      {"1.0.1.0/24\n1.0.2.0/23\t\n", 2, false},
      {"1.0.1.0/24\n# comment\n", 2, false},
      {"1.0.1.0/24\n01.0.2.0/23\n", 2, false},
      {"1.0.1.0/24\n1.0.02.0/23\n", 2, false},
      {"1.0.1.0/24\n1.0.2.0/023\n", 2, false},
      {"1.0.1.0/24\n1.0.2.0/33\n", 2, false},
      {"1.0.1.0/24\n0.0.0.0/33\n", 2, false},
      {"1.0.1.0/24\n0.0.0.0/99\n", 2, false},
      {"1.0.1.0/24\n0.0.0.0/100\n", 2, false},
      {"1.0.1.0/24\n0.0.0.0/320\n", 2, false},
      {"1.0.1.0/24\n0.0.0.0/3\n", 2, true},
      {"1.0.1.0/24\n10.0.0.0/08\n", 2, false},
      {"1.0.1.0/24\n0.0.0.0/00\n", 2, false},
      {"1.0.1.0/24\n1.2.3.4/24\n", 2, false},
      {"1.0.1.0/24\n1.0.0.0/7\n", 2, false},
      {"1.0.1.0/24\n1.2.3.0/24\n", 2, true},
      {"1.0.1.0/24\n1.2.3.0.24\n", 2, false},
      {"1.0.1.0/24\n1/2.3.0/24\n", 2, false},
      {"1.0.1.0/24\n1.2.3/0/24\n", 2, false},
      {"1.0.1.0/24\n1.2.3.0/24/\n", 2, false},
      {"1.0.1.0/24\n1.2.3.0/2.\n", 2, false},
      {"1.0.1.0/24\n1.2.3.0/.\n", 2, false},
      {"1.0.1.0/24\n1.2.3.255/32\n", 2, true},
      {"1.0.1.0/24\n001.2.3.0/24\n", 2, false},
      {"1.0.1.0/24\n1.2.3.000/24\n", 2, false},
      {"1.0.1.0/24\n255.255.255.255/32/\n", 2, false},
      {"1.0.1.0/24\n255.255.255.2555/32\n", 2, false},
      {"1.0.1.0/24\n255.255.255.255/032\n", 2, false},
      {"1.0.1.0/24\n1.0.2.1/23\n", 2, false},  // host bits
      {"1.0.1.0/24\n256.0.2.0/23\n", 2, false},
      {"1.0.1.0/24\n1000.0.2.0/23\n", 2, false},
      {"1.0.1.0/24\n1.0.2.0.0/23\n", 2, false},
      {"1.0.1.0/24\n1.0.2/23\n", 2, false},
      {"1.0.1.0/24\n1..2.0/23\n", 2, false},
      {"1.0.1.0/24\n1.0.2.0//23\n", 2, false},
      {"1.0.1.0/24\n1.0.2.0/\n", 2, false},
      {"1.0.1.0/24\n1.0.2.0\n", 2, false},
      {"1.0.1.0/24\n1.0.2.0/2/3\n", 2, false},
      {"1.0.1.0/24\n1.0.2.0/100\n", 2, false},
      {"1.0.1.0/24\n1.0.2.0/8x\n", 2, false},
      {std::string_view("1.0.1.0/24\n1.0.2.0/23\0\n", 23), 2, false},
      {"1.0.1.0/24\n\xC2\xA0" "1.0.2.0/23\n", 2, false},  // no-break space is no break
      {"1.0.1.0/24\xE2\x80\xAA" "1.0.2.0/23\n", 2, false},  // U+202A is no break
      {"1.0.1.0/24\xC0\x8A" "1.0.2.0/23\n", 2, false},      // overlong line feed
      {"1.0.1.0/24\n\xC2", 1, false},                       // truncated sequence
      {"1.0.1.0/24\n\xE2\x80", 1, false},
      {"1.0.1.0/24\n\xFF\n", 1, false},
      {"1.0.1.0/24\n\xED\xA0\x80\n", 1, false},  // surrogate
      {"", 0, true},
      {"\n\r\n", 0, true},
      {"\xC2", 0, false},
  };
  for (const Case& c : cases) {
    const std::string text(c.text.data(), c.text.size());
    auto alone = RoutePolicy::detail::parseRangeLines(bytesOf(text), c.lines);
    EXPECT_EQ(alone.ok(), c.valid) << "'" << text << "'";
    EXPECT_TRUE(sameAsReference(bytesOf(text), c.lines)) << "'" << text << "'";
    // The same amid 40 plain lines before and 40 after, and at the very end.
    const Bytes amid = bytesOf(plainLines(0, 40) + text + "\n" + plainLines(40, 40));
    auto inList = RoutePolicy::detail::parseRangeLines(amid, c.lines + 80);
    EXPECT_EQ(inList.ok(), c.valid) << "amid: '" << text << "'";
    EXPECT_TRUE(sameAsReference(amid, c.lines + 80)) << "amid: '" << text << "'";
    const Bytes last = bytesOf(plainLines(0, 40) + text);
    EXPECT_TRUE(sameAsReference(last, c.lines + 40)) << "last: '" << text << "'";
  }
}

// The generator is seeded, so a failing list comes out the same on every run.
TEST(RangeLines, EveryOctetLengthAndPrefix) {
  // Each of the 81 ways to write four octets of one to three digits, with
  // every prefix (host bits cleared), and odd breaks now and then.
  std::mt19937 random(7);
  const char* const breaks[] = {"\n", "\n", "\n", "\n", "\r\n", "\r", "\n\n", "\v", "\f", "\xC2\x85", "\xE2\x80\xA8"};
  std::string text;
  Ranges want;
  for (int round = 0; round < 4; ++round) {
    for (unsigned shape = 0; shape < 81; ++shape) {
      std::uint32_t address = 0;
      // The base-3 digits of shape give each octet's digit count; for example, shape 5 gives digit
      // counts 3, 2, 1 and 1.
      for (unsigned k = 0, rest = shape; k < 4; ++k, rest /= 3) {
        const unsigned length = 1 + rest % 3;
        // Drawing from 0–9, 10–99 or 100–255 makes the octet take exactly that many digits.
        const unsigned low = length == 1 ? 0 : length == 2 ? 10 : 100;
        const unsigned high = length == 1 ? 9 : length == 2 ? 99 : 255;
        address = address << 8 | std::uniform_int_distribution<unsigned>(low, high)(random);
      }
      // Round 0 keeps every prefix 32, so the octet lengths hold as drawn. Later rounds may clear
      // host bits, which shortens octets to "0".
      const auto prefix = static_cast<std::ptrdiff_t>(round == 0 ? 32 : random() % 33);
      if (prefix < 32) address &= prefix == 0 ? 0u : ~0u << (32 - prefix);
      want.push_back({address, prefix});
      text += formatIPv4(address) + "/" + std::to_string(prefix);
      // The first two rounds end each line with a line feed; the last two mix in other breaks,
      // including CR LF, a doubled line feed and multi-byte ones.
      text += round < 2 ? "\n" : breaks[random() % std::size(breaks)];
    }
  }
  auto got = RoutePolicy::detail::parseRangeLines(bytesOf(text), want.size());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, want);
  EXPECT_TRUE(sameAsReference(bytesOf(text), want.size()));
  // Cut anywhere in the last 80 bytes: the lines left, or a broken last one.
  for (std::size_t cut = 1; cut <= 80; ++cut) {
    // The cut may remove whole lines or leave a broken last one. The reference decides which of
    // the five counts, if any, is right, and the parsers must agree with it for each.
    const Bytes shorter = bytesOf(text.substr(0, text.size() - cut));
    for (std::size_t count : {want.size() - 1, want.size() - 2, want.size() - 3, want.size() - 4, want.size() - 5})
      EXPECT_TRUE(sameAsReference(shorter, count)) << "cut " << cut << " count " << count;
  }
}

// Lines of every shape (octets of one to three digits, prefixes of one or
// two), each ended by a line feed, in an order that puts each shape at many
// places within a block of 64 bytes and across the places where the vector
// path moves on to its next bitmap; the ranges they hold.
struct ShapeLines {
  std::string text;
  Ranges ranges;
  // Lets a caller start the text at any line and know which ranges remain.
  std::vector<std::size_t> starts;  // where each line starts in text
};

// Shapes 0 to 161: the three-way digits pick the octet lengths as above, and shape / 81 picks a
// one-digit or two-digit prefix, giving 162 shapes.
ShapeLines everyShape(unsigned seed, std::size_t lines) {
  std::mt19937 random(seed);
  ShapeLines out;
  for (std::size_t i = 0; i < lines; ++i) {
    const unsigned shape = static_cast<unsigned>(random() % 162);
    std::uint32_t address = 0;
    for (unsigned k = 0, rest = shape; k < 4; ++k, rest /= 3) {
      const unsigned length = 1 + rest % 3;
      const unsigned low = length == 1 ? 0 : length == 2 ? 10 : 100;
      const unsigned high = length == 1 ? 9 : length == 2 ? 99 : 255;
      // The bounds now and then, else anything between.
      const unsigned pick = static_cast<unsigned>(random() % 8);
      // A pick of 0 or 1 (one chance in eight each) takes the bound itself, so the shortest and
      // longest values of each length come up often.
      const unsigned octet = pick == 0   ? low
                             : pick == 1 ? high
                                         : std::uniform_int_distribution<unsigned>(low, high)(random);
      address = address << 8 | octet;
    }
    const bool twoDigits = shape / 81 == 1;
    // Host bits cleared below short prefixes shorten the last octets: a
    // third of the two-digit prefixes are 32.
    const auto prefix = static_cast<std::ptrdiff_t>(twoDigits ? (random() % 3 == 0 ? 32 : 10 + random() % 23)
                                                              : random() % 10);
    // Prefix 0 takes a zero mask directly, because shifting a 32-bit value by 32 is undefined.
    address &= prefix == 0 ? 0u : ~0u << (32 - prefix);
    out.starts.push_back(out.text.size());
    out.text += formatIPv4(address) + "/" + std::to_string(prefix) + "\n";
    out.ranges.push_back({address, prefix});
  }
  return out;
}

TEST(RangeLines, VectorPathTakesEveryShapeAnywhere) {
  if (!RoutePolicy::detail::haveVectorRangeLines()) GTEST_SKIP() << "no vector instructions for the line rules";
  using RoutePolicy::detail::VectorInstructions;
  // Two lists, and each from several first bytes on, so that the lines fall
  // at other offsets within the blocks.
  for (unsigned seed : {1u, 2u}) {
    const ShapeLines lines = everyShape(seed, 1500);
    std::size_t longLines = 0;  // read a line at a time within the vector path
    // A line longer than 17 bytes, counting its line feed, is counted as long. The test needs more
    // than ten of them so that this handling is actually reached.
    for (std::size_t i = 0; i + 1 < lines.starts.size(); ++i) longLines += lines.starts[i + 1] - lines.starts[i] > 17;
    EXPECT_GT(longLines, 10u);
    // Dropping the first 0 to 23 lines moves every later line to another offset within the 64-byte
    // blocks.
    for (std::size_t skip = 0; skip < 24; ++skip) {
      const Bytes bytes = bytesOf(std::string_view(lines.text).substr(lines.starts[skip]));
      const Ranges want(lines.ranges.begin() + static_cast<std::ptrdiff_t>(skip), lines.ranges.end());
      for (auto instructions : {VectorInstructions::best, VectorInstructions::ssse3}) {
        auto got = RoutePolicy::detail::parseRangeLinesVector(bytes, want.size(), instructions);
        // On these valid lists the vector path has to answer, not just pass the work back.
        ASSERT_TRUE(got) << "seed " << seed << " skip " << skip;
        ASSERT_TRUE(got->ok()) << "seed " << seed << " skip " << skip;
        EXPECT_EQ(**got, want) << "seed " << seed << " skip " << skip;
      }
    }
  }
}

TEST(RangeLines, BrokenLineAnywhereInAVectorList) {
  // One line broken in one of many ways, at every line of the first 300
  // (which spans several bitmaps of the vector path), and the answer the
  // reference's.
  const ShapeLines lines = everyShape(3, 400);
  using namespace std::string_view_literals;
  // The breaks include valid and empty lines, multi-byte breaks, a NUL and a very long run of
  // digits. Some of them change the true line count, which is why each text is checked with three
  // counts.
  const std::string_view breaks[] = {
      "1.2.3.4/29",  // host bits
      "0.0.0.0/0x", "0.0.0.0x/0", "0x0.0.0/0", "0.0.0.0/0.", "0.0.0.0.0/0", "0.0.0/0/0",  // zeros read anywhere pass
      "1.2.3.0/33", "1.2.3.0/08", "01.2.3.0/24", "1.2.3.00/24", "256.2.3.0/24", "1.2.3.999/32", "1.2.3.0.24",
      "1/2.3.0/24", "1.2.3.0//4", "1.2.3/0/24", "1..2.3/24", "1.2.3.0/", "1.2.3.0", "1.2.3.0/2a", "1.2.3.0/24 ",
      "1.2.3.0/24\r", "\r1.2.3.0/24", "", "1.2.3.0/24\n", "1000.2.3.0/24", "1.2.3.0/100", "255.255.255.255/032",
      "255.255.255.255/32", "255.255.255.254/31",  // valid, long: read a line at a time within the vector path
      "1.2.3.0/24\xC2\x85" "1.2.3.0/24", "1.2.3.0/24\0"sv,
      "11111111111111111111111111111111111111111111111111111111111111"};
  std::size_t cases = 0;
  for (std::size_t at = 0; at < 300; ++at) {
    const std::string_view broken = breaks[at % std::size(breaks)];
    // The broken text replaces line at, and its own "\n" stands in for the replaced line's ending.
    std::string text = lines.text.substr(0, lines.starts[at]) + std::string(broken) + "\n" +
                       lines.text.substr(lines.starts[at + 1]);
    for (std::size_t count : {lines.ranges.size() - 1, lines.ranges.size(), lines.ranges.size() + 1}) {
      ASSERT_TRUE(sameAsReference(bytesOf(text), count)) << "line " << at << " '" << broken << "' count " << count;
      ++cases;
    }
  }
  // 300 places times three counts each.
  EXPECT_EQ(cases, 900u);  // (three counts at each line)
}

TEST_F(ChinaList, VectorPathTakesListsAsTheyShip) {
  if (!RoutePolicy::detail::haveVectorRangeLines()) GTEST_SKIP() << "no vector instructions for the line rules";
  // With no instruction set named, the vector path uses its default choice; on the shipped list it
  // must answer, and agree with the reference.
  auto got = RoutePolicy::detail::parseRangeLinesVector(shipped, RoutePolicy::kChinaListRangeCount);
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->ok());
  EXPECT_EQ(**got, *reference::referenceRangeLines(shipped, RoutePolicy::kChinaListRangeCount));
  const Bytes plain = bytesOf(plainLines(0, 200));
  got = RoutePolicy::detail::parseRangeLinesVector(plain, 200);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->ok());
}

// Each round applies one to three edits, each one a replaced, inserted or erased byte.
TEST_F(ChinaList, LineRulesAnswerAsTheReferenceOnChangedLists) {
  // What the digest keeps from the line rules: changed lists, each checked
  // against the reference. One seed, so that a failure repeats.
  std::mt19937 random(2024);
  // The alphabet holds digits, separators, every kind of break and a space, plus UTF-8 lead and
  // continuation bytes and bytes that are never valid UTF-8, so edits can create or break
  // multi-byte sequences.
  const std::uint8_t alphabet[] = {'0', '1', '2', '5', '9', '.', '/', '\n', '\r', '\v', '\f', ' ', 'a', 0,
                                   0xC2, 0x85, 0xE2, 0x80, 0xA8, 0xA9, 0xFF, 0xC0, 0x8A};
  const std::size_t count = RoutePolicy::kChinaListRangeCount;
  EXPECT_TRUE(sameAsReference(shipped, count));
  for (int round = 0; round < 400; ++round) {
    Bytes changed = shipped;
    const int edits = 1 + static_cast<int>(random() % 3);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = random() % changed.size();
      const std::uint8_t b = alphabet[random() % std::size(alphabet)];
      switch (random() % 3) {
        case 0: changed[at] = b; break;
        case 1: changed.insert(changed.begin() + static_cast<std::ptrdiff_t>(at), b); break;
        default: changed.erase(changed.begin() + static_cast<std::ptrdiff_t>(at)); break;
      }
    }
    // An edit can merge, split, add or remove lines, so the true count may move by one either way.
    for (std::size_t n : {count - 1, count, count + 1}) ASSERT_TRUE(sameAsReference(changed, n)) << "round " << round;
  }
  // Every line break of another kind: all of it read one line at a time.
  for (const std::string_view lineBreak : {"\r\n", "\r", "\xC2\x85", "\xE2\x80\xA9"}) {
    // Every line feed is swapped for another break; the ranges must come out the same as with line
    // feeds.
    Bytes other;
    for (auto b : shipped) {
      if (b == '\n') other.insert(other.end(), lineBreak.begin(), lineBreak.end());
      else other.push_back(b);
    }
    auto got = RoutePolicy::detail::parseRangeLines(other, count);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, *RoutePolicy::detail::parseRangeLines(shipped, count));
  }
}

// Bundle lookup, with a resource folder of the test's own.
class BundleResource : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each process gets its own folder, and anything left from an earlier run with the same
    // process id is removed first.
    dir = std::filesystem::temp_directory_path() / ("kvr-bundle-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  void TearDown() override {
    // An empty path restores the default main bundle for the tests that follow.
    platform::Bundle::setMainResourceDirectoryForTesting({});
    std::filesystem::remove_all(dir);
  }
  void write(const std::string& name, std::string_view content) {
    std::ofstream(dir / name, std::ios::binary) << content;
  }
  std::filesystem::path dir;
};

// Lookup accepts only a plain name and extension inside the bundle's folder: no "..", path
// separators, empty parts or embedded NUL. The result must also be a regular file. So a bundle
// rooted at sub cannot reach other.txt one level up.
TEST_F(BundleResource, LooksUpPlainNamesOnly) {
  write("china-ipv4.txt", "x");
  write("other.txt", "y");
  std::filesystem::create_directories(dir / "sub");
  write("sub/inner.txt", "z");
  std::filesystem::create_directories(dir / "folder.txt");
  platform::Bundle bundle(dir / "sub");
  EXPECT_TRUE(bundle.pathForResource("inner", "txt"));
  EXPECT_FALSE(bundle.pathForResource("../other", "txt"));
  EXPECT_FALSE(bundle.pathForResource("..", "txt"));
  EXPECT_FALSE(bundle.pathForResource("inner", "txt/.."));
  EXPECT_FALSE(bundle.pathForResource("", "txt"));
  EXPECT_FALSE(bundle.pathForResource("inner", ""));
  EXPECT_FALSE(bundle.pathForResource(std::string_view("inner\0x", 7), "txt"));
  platform::Bundle top(dir);
  EXPECT_TRUE(top.pathForResource("china-ipv4", "txt"));
  EXPECT_FALSE(top.pathForResource("folder", "txt"));  // not a regular file
  EXPECT_FALSE(top.pathForResource("missing", "txt"));
}

// contentsOf reads at most cap bytes. A file longer than the cap gives no bytes and
// file_too_large, while a file exactly at the cap, or an empty file with a cap of 0, reads fine.
// /dev/zero has no end, so only the cap stops the read.
TEST_F(BundleResource, ReadsNoMoreThanTheCap) {
  write("small.txt", std::string(100, 'a'));
  write("empty.txt", "");
  struct Case {
    std::filesystem::path file;
    std::size_t cap;
    std::size_t size;  // read when no error
    std::optional<std::errc> error;
  } cases[] = {
      {dir / "small.txt", 100, 100, std::nullopt},
      {dir / "small.txt", 99, 0, std::errc::file_too_large},
      {dir / "small.txt", 0, 0, std::errc::file_too_large},
      {dir / "empty.txt", 0, 0, std::nullopt},
      {"/dev/zero", 200000, 0, std::errc::file_too_large},  // never ends
      {dir / "missing.txt", 100, 0, std::errc::no_such_file_or_directory},
  };
  for (const Case& c : cases) {
    std::error_code error;
    const auto bytes = platform::Bundle::contentsOf(c.file, error, c.cap);
    EXPECT_EQ(bytes.size(), c.size) << c.file << " " << c.cap;
    if (c.error) {
      EXPECT_EQ(error, *c.error) << c.file << " " << c.cap;
    } else {
      EXPECT_FALSE(error) << c.file << " " << c.cap << ": " << error.message();
    }
  }
  std::error_code error;
  // Called without a cap, the default cap still applies.
  EXPECT_EQ(platform::Bundle::contentsOf("/dev/zero", error).size(), 0u);  // the default cap holds too
  EXPECT_EQ(error, std::errc::file_too_large);
}

// Without the resource, the load reports it missing. Present but invalid content gives
// invalidChinaList with no ranges, and so does a file past kChinaListSizeLimit. Once the folder is
// reset, the real bundle loads the shipped 5517 ranges.
TEST_F(BundleResource, LoadsTheListThroughTheMainBundle) {
  platform::Bundle::setMainResourceDirectoryForTesting(dir);
  auto load = RoutePolicy::loadChinaListResource(platform::Bundle::main());
  EXPECT_TRUE(load.missing);

  write("china-ipv4.txt", "1.0.1.0/24\n");
  load = RoutePolicy::loadChinaListResource(platform::Bundle::main());
  EXPECT_FALSE(load.missing);
  EXPECT_EQ(load.error, PolicyError::invalidChinaList);
  EXPECT_TRUE(load.ranges.empty());

  // Longer than any list: refused as a list, without reading it all.
  write("china-ipv4.txt", std::string(RoutePolicy::kChinaListSizeLimit + 1, 'x'));
  load = RoutePolicy::loadChinaListResource(platform::Bundle::main());
  EXPECT_EQ(load.error, PolicyError::invalidChinaList);
  EXPECT_TRUE(load.ranges.empty());

  std::filesystem::permissions(dir / "china-ipv4.txt", std::filesystem::perms::none);
  load = RoutePolicy::loadChinaListResource(platform::Bundle::main());
  // Root reads files whatever their mode, so the error is checked only without root.
  if (::geteuid() != 0) {
    EXPECT_EQ(load.error, std::errc::permission_denied);
  }

  platform::Bundle::setMainResourceDirectoryForTesting({});
  load = RoutePolicy::loadChinaListResource(platform::Bundle::main());
  EXPECT_FALSE(load.missing);
  EXPECT_FALSE(load.error);
  EXPECT_EQ(load.ranges.size(), 5517u);
}

}  // namespace
}  // namespace kvr
