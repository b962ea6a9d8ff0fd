#include "platform/checksum/internet_checksum.h"

#include <bit>
#include <cstring>

namespace kvr::platform::checksum {

namespace {

// Native 64-bit words: the one's complement sum of 16-bit words does not
// depend on how many of them are added at once (2^16 - 1 divides 2^64 - 1,
// so a carry out of the top of a wide word comes back in at its bottom),
// nor on the order of the bytes in a word beyond one swap at the end.
std::uint64_t load(const std::uint8_t* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// a + b with the carry out added back in (end-around carry).
std::uint64_t addCarried(std::uint64_t a, std::uint64_t b) {
  a += b;
  return a + (a < b);
}

}  // namespace

std::uint32_t onesSum(std::span<const std::uint8_t> bytes, std::uint32_t initial) {
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  // Four independent sums, each with a count of its carries, so that the
  // additions do not wait for one another (add with carry on x86_64).
  std::uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  std::uint64_t c0 = 0, c1 = 0, c2 = 0, c3 = 0;
  while (n >= 32) {
    const std::uint64_t w0 = load(p), w1 = load(p + 8), w2 = load(p + 16), w3 = load(p + 24);
    s0 += w0;
    c0 += s0 < w0;
    s1 += w1;
    c1 += s1 < w1;
    s2 += w2;
    c2 += s2 < w2;
    s3 += w3;
    c3 += s3 < w3;
    p += 32;
    n -= 32;
  }
  // Each carry is worth 2^64, which is 1 in the one's complement sum.
  std::uint64_t sum = addCarried(addCarried(s0, s1), addCarried(s2, s3));
  sum = addCarried(sum, c0 + c1 + c2 + c3);
  while (n >= 8) {
    sum = addCarried(sum, load(p));
    p += 8;
    n -= 8;
  }
  if (n > 0) {
    // The last bytes padded with zeros: an odd last byte is the high byte
    // of its word, as the words are read from the first byte on.
    std::uint8_t last[8] = {};
    std::memcpy(last, p, n);
    sum = addCarried(sum, load(last));
  }
  // Folded 64 -> 32 -> 16 bits, each time with the carry added back: the
  // result is 0 only for data that is all zeros, as with 16-bit additions.
  sum = (sum & 0xffffffff) + (sum >> 32);
  sum = (sum & 0xffffffff) + (sum >> 32);
  sum = (sum & 0xffff) + (sum >> 16);
  sum = (sum & 0xffff) + (sum >> 16);
  auto folded = static_cast<std::uint16_t>(sum);
  if constexpr (std::endian::native == std::endian::little) folded = static_cast<std::uint16_t>(folded << 8 | folded >> 8);
  return initial + folded;
}

std::uint16_t fold(std::uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

}  // namespace kvr::platform::checksum
