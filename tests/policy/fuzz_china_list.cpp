// loadChinaList on arbitrary bytes, and its line rules on their own (the
// digest check would stop nearly every input before them): the expected count
// is the first byte, every range returned is canonical, nothing crashes.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "extension/policy/route_policy_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kvr::RoutePolicy;
  std::span<const std::uint8_t> bytes(data, size);
  if (loadChinaList(bytes).ok()) std::abort();  // only the shipped bytes load
  if (size == 0) return 0;
  std::size_t count = data[0] % 8;
  auto ranges = detail::parseRangeLines(bytes.subspan(1), count);
  if (ranges.ok()) {
    if (ranges->size() != count) std::abort();
    for (const auto& r : *ranges) {
      auto again = parseCIDR(formatIPv4(r.address) + "/" + std::to_string(r.prefix));
      if (!again || !(*again == r)) std::abort();
    }
  }
  return 0;
}
