// Fuzzes what is read of ESP from the gateway around its AEAD: the first
// three bytes give the IV size, the ICV size and the cipher's block size,
// the rest is the packet (for the layout) and the decrypted payload (for
// the trailer). Whatever comes, an accepted layout adds up to the packet,
// an accepted trailer lies inside the payload with the padding it must
// have, and the payload's packet with a trailer built for it is taken back
// whole.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "extension/engine/esp_layout.h"

namespace {

void check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::size_t iv = data[0] % 33, icv = data[1] % 33, block = data[2] % 33;
  const std::uint8_t* rest = data + 3;
  const std::size_t length = size - 3;

  std::size_t cipher = 0;
  if (kvr_esp_fits(length, iv, icv, block, &cipher)) {
    check(8 + iv + cipher + icv == length);
    check(block <= 1 || cipher % block == 0);
  } else {
    check(length < 8 + iv + icv || (block > 1 && (length - 8 - iv - icv) % block != 0));
  }

  std::size_t packet = 0;
  std::uint8_t next = 0;
  if (kvr_esp_payload(rest, length, &packet, &next)) {
    const std::size_t padding = rest[length - 2];
    check(packet + padding + 2 == length);
    check(next == rest[length - 1]);
    for (std::size_t i = 0; i < padding; ++i) check(rest[packet + i] == static_cast<std::uint8_t>(i + 1));
  }

  // The input as a packet, with a trailer of up to 255 bytes of padding.
  const std::size_t padding = block % 256;
  std::vector<std::uint8_t> payload(rest, rest + length);
  for (std::size_t i = 0; i < padding; ++i) payload.push_back(static_cast<std::uint8_t>(i + 1));
  payload.push_back(static_cast<std::uint8_t>(padding));
  payload.push_back(4);
  check(kvr_esp_payload(payload.data(), payload.size(), &packet, &next));
  check(packet == length && next == 4);
  return 0;
}
