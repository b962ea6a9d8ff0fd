// Network masks of address prefixes.
#pragma once

#include <cstdint>

namespace kvr::text {

// Mask of the network bits of an IPv4 prefix length (host byte order); a
// length of 0 or less gives 0, 32 or more every bit (no shift by 32).
constexpr std::uint32_t ipv4PrefixMask(long long prefix) {
  return prefix <= 0 ? 0u : prefix >= 32 ? ~0u : ~0u << (32 - prefix);
}

}  // namespace kvr::text
