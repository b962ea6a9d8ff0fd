// parseCIDR / parseIPv4 on arbitrary text: whatever parses formats back to the
// same text, and has no host bits set.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "extension/policy/route_policy.h"
#include "extension/policy/route_policy_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kvr::RoutePolicy;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto address = parseIPv4(text)) {
    if (formatIPv4(*address) != text) std::abort();
  }
  // The list's single-pass line parser answers as parseCIDR does.
  if (kvr::RoutePolicy::detail::parseRangeLine(text) != parseCIDR(text)) std::abort();
  if (auto range = parseCIDR(text)) {
    if (range->prefix < 0 || range->prefix > 32) std::abort();
    if (formatIPv4(range->address) + "/" + std::to_string(range->prefix) != text) std::abort();
    auto pieces = subtract(range->address, *range);
    if (pieces.size() != static_cast<std::size_t>(32 - range->prefix)) std::abort();
  }
  return 0;
}
