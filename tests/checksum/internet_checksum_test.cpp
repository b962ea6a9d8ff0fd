// The one's complement sum against a plain sum of big-endian 16-bit words,
// byte by byte: every length up to 2000 and 64 KiB, at every start offset
// within a 64-bit word, for data that carries a lot and data that does not.
#include "platform/checksum/internet_checksum.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using kvr::platform::checksum::fold;
using kvr::platform::checksum::onesSum;

namespace {

// The sum of p[0..n) as big-endian 16-bit words (an odd last byte as a high
// byte) added to initial, folded to 16 bits with end-around carries.
std::uint16_t referenceSum(const std::uint8_t* p, std::size_t n, std::uint32_t initial = 0) {
  std::uint64_t sum = initial;
  for (std::size_t i = 0; i < n; i += 2) {
    const std::uint32_t high = p[i];
    const std::uint32_t low = i + 1 < n ? p[i + 1] : 0;
    sum += high << 8 | low;
  }
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

constexpr std::size_t kLongest = 65536;

struct Pattern {
  const char* name;
  std::vector<std::uint8_t> bytes;
};

std::vector<Pattern> patterns() {
  auto filled = [](const char* name, auto byte) {
    Pattern pattern{name, std::vector<std::uint8_t>(kLongest)};
    for (std::size_t i = 0; i < kLongest; ++i) pattern.bytes[i] = static_cast<std::uint8_t>(byte(i));
    return pattern;
  };
  std::mt19937 generator(20261217);
  return {
      filled("zeros", [](std::size_t) { return 0; }),
      filled("all 0xff", [](std::size_t) { return 0xff; }),
      // Every word 0xfffe or 0xfeff: a carry out of nearly every addition.
      filled("carries", [](std::size_t i) { return i % 3 == 0 ? 0xfe : 0xff; }),
      // High bits only: carries out of the top of every wide lane.
      filled("high bits", [](std::size_t i) { return i % 2 == 0 ? 0x80 : 0x00; }),
      filled("counting", [](std::size_t i) { return i * 37 + 11; }),
      filled("random", [&generator](std::size_t) { return generator(); }),
  };
}

// The pattern's first n bytes, placed to start at offset within an 8-byte
// aligned block.
struct Placed {
  std::vector<std::uint64_t> storage;
  std::uint8_t* data;
  Placed(const Pattern& pattern, std::size_t offset, std::size_t n) : storage((offset + n) / 8 + 2) {
    data = reinterpret_cast<std::uint8_t*>(storage.data()) + offset;
    std::memcpy(data, pattern.bytes.data(), n);
  }
};

void expectMatches(const Placed& buffer, const char* name, std::size_t offset, std::size_t n) {
  const std::span<const std::uint8_t> bytes{buffer.data, n};
  // Unfolded and without an initial value the sum is already at most 16 bits,
  // and 0 only for data that is all zeros (0xffff for any other multiple of 0xffff).
  ASSERT_EQ(onesSum(bytes), referenceSum(buffer.data, n)) << name << " offset " << offset << " length " << n;
  ASSERT_EQ(fold(onesSum(bytes, 0x1fffe)), referenceSum(buffer.data, n, 0x1fffe))
      << name << " offset " << offset << " length " << n;
}

TEST(InternetChecksum, MatchesTheReferenceForEveryLengthAndOffset) {
  for (const auto& pattern : patterns()) {
    for (std::size_t offset = 0; offset < 8; ++offset) {
      const Placed buffer(pattern, offset, 2000);
      for (std::size_t n = 0; n <= 2000; ++n) {
        expectMatches(buffer, pattern.name, offset, n);
        if (testing::Test::HasFatalFailure()) return;
      }
    }
  }
}

TEST(InternetChecksum, MatchesTheReferenceForSixtyFourKilobytes) {
  for (const auto& pattern : patterns()) {
    for (std::size_t offset = 0; offset < 8; ++offset) {
      for (std::size_t n : {kLongest - 1, kLongest}) {
        expectMatches(Placed(pattern, offset, n), pattern.name, offset, n);
        if (testing::Test::HasFatalFailure()) return;
      }
    }
  }
}

TEST(InternetChecksum, SumsTheExampleOfRfc1071) {
  const std::uint8_t bytes[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  EXPECT_EQ(fold(onesSum(bytes)), 0xddf2);
  EXPECT_EQ(static_cast<std::uint16_t>(~fold(onesSum(bytes))), 0x220d);
  // The same words at an odd address and split into two sums.
  std::uint8_t shifted[sizeof bytes + 1] = {};
  std::memcpy(shifted + 1, bytes, sizeof bytes);
  EXPECT_EQ(fold(onesSum({shifted + 1, sizeof bytes})), 0xddf2);
  EXPECT_EQ(fold(onesSum({bytes + 4, 4}, onesSum({bytes, 4}))), 0xddf2);
}

TEST(InternetChecksum, FoldsEndAroundCarries) {
  const struct {
    std::uint32_t sum;
    std::uint16_t folded;
  } cases[] = {{0, 0}, {0xffff, 0xffff}, {0x10000, 1}, {0x1fffe, 0xffff}, {0xffffffff, 0xffff}, {0x2345ffff, 0x2345}};
  for (const auto& c : cases) EXPECT_EQ(fold(c.sum), c.folded) << std::hex << c.sum;
}

}  // namespace
