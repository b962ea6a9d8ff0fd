#include "platform/checksum/internet_checksum.h"

#include <arpa/inet.h>

#include <cstring>

namespace kvr::platform::checksum {

std::uint32_t onesSum(std::span<const std::uint8_t> bytes, std::uint32_t initial) {
  // Sums of native 32-bit words; the one's complement sum does not depend
  // on the order of the bytes in a word beyond one swap at the end.
  std::uint64_t sum = 0;
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  while (n >= 16) {
    std::uint32_t w[4];
    std::memcpy(w, p, sizeof w);
    sum += static_cast<std::uint64_t>(w[0]) + w[1] + w[2] + w[3];
    p += 16;
    n -= 16;
  }
  while (n >= 4) {
    std::uint32_t w;
    std::memcpy(&w, p, sizeof w);
    sum += w;
    p += 4;
    n -= 4;
  }
  while (n >= 2) {
    std::uint16_t w;
    std::memcpy(&w, p, sizeof w);
    sum += w;
    p += 2;
    n -= 2;
  }
  if (n == 1) {
    const std::uint8_t last[2] = {p[0], 0};
    std::uint16_t w;
    std::memcpy(&w, last, sizeof w);
    sum += w;
  }
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return initial + ntohs(static_cast<std::uint16_t>(sum));
}

std::uint16_t fold(std::uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

}  // namespace kvr::platform::checksum
