// loadChinaList on arbitrary bytes, and its line rules on their own (the
// digest check would stop nearly every input before them): the expected count
// is the first byte (up to 255 lines, so that most lines have room for the
// vector path), every range returned is canonical, the answer is the
// plain reference's, and so is the vector path's wherever it answers, with
// all the instructions this processor has and with SSSE3 alone.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "extension/policy/route_policy_internal.h"
#include "tests/policy/range_lines_reference.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kvr::RoutePolicy;
  std::span<const std::uint8_t> bytes(data, size);
  if (loadChinaList(bytes).ok()) std::abort();  // only the shipped bytes load
  if (size == 0) return 0;
  std::size_t count = data[0];
  auto lines = bytes.subspan(1);
  auto ranges = detail::parseRangeLines(lines, count);
  const auto want = kvr::reference::referenceRangeLines(lines, count);
  if (ranges.ok() != want.has_value()) std::abort();
  if (ranges.ok()) {
    if (ranges->size() != count || *ranges != *want) std::abort();
    for (const auto& r : *ranges) {
      auto again = parseCIDR(formatIPv4(r.address) + "/" + std::to_string(r.prefix));
      if (!again || !(*again == r)) std::abort();
    }
  }
  for (auto instructions : {detail::VectorInstructions::best, detail::VectorInstructions::ssse3}) {
    if (auto vector = detail::parseRangeLinesVector(lines, count, instructions)) {
      if (vector->ok() != ranges.ok()) std::abort();
      if (vector->ok() && **vector != *ranges) std::abort();
    }
  }
  return 0;
}
