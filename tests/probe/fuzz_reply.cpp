// matchesReply on arbitrary packets, against a fixed probe and against the
// input patched so that the cheap header tests pass and the deeper ones run.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "extension/probe/tunnel_probe.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kvr::TunnelProbe;
  static const TunnelProbe probe = TunnelProbe::make(0x0A000002, 0x0A000001, 50000, 0xBEEF,
                                                     *TunnelProbe::encodeQuestion("www.example.com"));
  std::vector<std::uint8_t> p(data, data + size);
  (void)TunnelProbe::matchesReply(p, probe);
  if (p.size() < 40 || p.size() > 0xFFFF) return 0;
  const std::size_t h = std::size_t{p[0] & 0x0Fu} * 4;
  p[0] = static_cast<std::uint8_t>(0x40 | (p[0] & 0x0F));
  p[2] = static_cast<std::uint8_t>(p.size() >> 8);
  p[3] = static_cast<std::uint8_t>(p.size());
  p[9] = 17;
  const std::uint8_t addresses[] = {10, 0, 0, 1, 10, 0, 0, 2};
  std::copy(addresses, addresses + 8, p.begin() + 12);
  if (h >= 20 && p.size() >= h + 20) {
    p[h] = 0;
    p[h + 1] = 53;
    p[h + 2] = 50000 >> 8;
    p[h + 3] = 50000 & 0xFF;
    p[h + 4] = static_cast<std::uint8_t>((p.size() - h) >> 8);
    p[h + 5] = static_cast<std::uint8_t>(p.size() - h);
  }
  (void)TunnelProbe::matchesReply(p, probe);
  return 0;
}
