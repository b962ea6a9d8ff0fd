// The Internet checksum (RFC 1071) of IP, TCP and UDP headers: the one's
// complement of the one's complement sum of 16-bit big-endian words.
#pragma once

#include <cstdint>
#include <span>

namespace kvr::platform::checksum {

// The one's complement sum of bytes as 16-bit big-endian words (an odd last
// byte as the high byte of a word), added to initial, unfolded.
std::uint32_t onesSum(std::span<const std::uint8_t> bytes, std::uint32_t initial = 0);
// sum folded into 16 bits (not complemented).
std::uint16_t fold(std::uint32_t sum);

}  // namespace kvr::platform::checksum
