#include "extension/policy/route_policy.h"
#include "extension/policy/route_policy_internal.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <numeric>
#include <optional>

#include "platform/bundle/bundle.h"

namespace kvr {
namespace {

using RoutePolicy::dnsHosts;
using RoutePolicy::excludingDNS;
using RoutePolicy::formatIPv4;
using RoutePolicy::parseCIDR;
using RoutePolicy::parseIPv4;
using RoutePolicy::subtract;
using Ranges = std::vector<IPv4Range>;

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
  return std::accumulate(ranges.begin(), ranges.end(), std::uint64_t{0},
                         [](std::uint64_t a, const IPv4Range& r) { return a + (std::uint64_t{1} << (32 - r.prefix)); });
}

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

TEST(Subtract, WholeSpaceYieldsOneBlockPerPrefixInOrder) {
  for (std::uint32_t host : {0u, 0x08080808u, 0x80000000u, 0xFFFFFFFFu}) {
    auto out = subtract(host, {0, 0});
    ASSERT_EQ(out.size(), 32u);
    EXPECT_EQ(size(out), (std::uint64_t{1} << 32) - 1);
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (i > 0) {
        EXPECT_LT(out[i - 1].address, out[i].address);
      }
      EXPECT_NE(host & (out[i].prefix == 0 ? 0 : ~0u << (32 - out[i].prefix)), out[i].address);
    }
  }
}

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

TEST(PolicyError, CodesAreCaseIndexes) {
  EXPECT_EQ(std::error_code(PolicyError::invalidChinaList).value(), 0);
  EXPECT_EQ(std::error_code(PolicyError::invalidDNS).value(), 1);
  EXPECT_EQ(std::error_code(PolicyError::invalidApplication).value(), 2);
  EXPECT_EQ(std::error_code(PolicyError::invalidDNS).category(), policyErrorCategory());
}

// The list as installed beside this test by the build.
class ChinaList : public ::testing::Test {
 protected:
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
  EXPECT_EQ(pos, text.size());
}

TEST_F(ChinaList, DigestConstantIsTheShippedFilesDigest) {
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(shipped.data(), shipped.size(), digest);
  std::string hex;
  for (const auto& pair : RoutePolicy::hexDigest(digest)) hex += pair;
  EXPECT_EQ(hex, RoutePolicy::kChinaListSHA256);
}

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
  shorter.erase(std::find(shorter.rbegin(), shorter.rend(), '\n').base(), shorter.end());
  variants.emplace_back("last line dropped", shorter);
  variants.emplace_back("empty", std::vector<std::uint8_t>{});
  auto padded = shipped;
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

// Bundle lookup, with a resource folder of the test's own.
class BundleResource : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("kvr-bundle-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  void TearDown() override {
    platform::Bundle::setMainResourceDirectoryForTesting({});
    std::filesystem::remove_all(dir);
  }
  void write(const std::string& name, std::string_view content) {
    std::ofstream(dir / name, std::ios::binary) << content;
  }
  std::filesystem::path dir;
};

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
  EXPECT_EQ(platform::Bundle::contentsOf("/dev/zero", error).size(), 0u);  // the default cap holds too
  EXPECT_EQ(error, std::errc::file_too_large);
}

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
