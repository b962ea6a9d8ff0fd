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

// A 64-bit word's two halves added: the same one's complement sum in a
// value of at most 33 bits.
std::uint64_t halves(std::uint64_t word) { return (word & 0xffffffff) + (word >> 32); }

}  // namespace

std::uint32_t onesSum(std::span<const std::uint8_t> bytes, std::uint32_t initial) {
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  std::uint64_t sum = 0;
  if (n >= 64) {
    // Four independent sums, each with a count of its carries, so that the
    // additions do not wait for one another (add with carry on x86_64).
    std::uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    std::uint64_t c0 = 0, c1 = 0, c2 = 0, c3 = 0;
    do {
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
    } while (n >= 32);
    // Each carry is worth 2^64, which is 1 in the one's complement sum.
    sum = (c0 + c1) + (c2 + c3) + (halves(s0) + halves(s1)) + (halves(s2) + halves(s3));
  }
  // Fewer than 64 bytes are left: their 32-bit halves cannot overflow the sum.
  while (n >= 8) {
    sum += halves(load(p));
    p += 8;
    n -= 8;
  }
  // The last bytes: a 16-bit word anywhere in a wider native word adds the
  // same to the sum (2^16 is 1 in it), and an odd last byte is the high byte
  // of its word, as the words are read from the first byte on.
  if (n & 4) {
    std::uint32_t word;
    std::memcpy(&word, p, sizeof word);
    sum += word;
    p += 4;
  }
  if (n & 2) {
    std::uint16_t word;
    std::memcpy(&word, p, sizeof word);
    sum += word;
    p += 2;
  }
  if (n & 1) {
    const std::uint8_t last[2] = {p[0], 0};
    std::uint16_t word;
    std::memcpy(&word, last, sizeof word);
    sum += word;
  }
  // Folded 64 -> 32 -> 16 bits, each time with the carry added back: the
  // result is 0 only for data that is all zeros, as with 16-bit additions.
  sum = halves(halves(sum));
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
