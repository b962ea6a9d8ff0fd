// A packet in writable memory with room before and after it, which the
// engine may seal into ESP where it lies.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kvr {

// Room that is enough to seal any packet in place: the ESP header and IV
// before it; padding, trailer and ICV after it.
inline constexpr std::size_t kESPHeadroom = 32;
inline constexpr std::size_t kESPTailroom = 64;

struct WritablePacket {
  std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::size_t headroom = 0;  // writable bytes before data
  std::size_t tailroom = 0;  // writable bytes after data + size
};

}  // namespace kvr
