// loadChinaList on arbitrary bytes, and its line rules on their own (the
// digest check would stop nearly every input before them): the expected count
// is the first byte (up to 255 lines, so that most lines have room for the
// vector path), every range returned is canonical, the answer is the
// plain reference's, and so is the vector path's wherever it answers, with
// all the instructions this processor has and with SSSE3 alone.
//
// Arbitrary bytes seldom hold a whole list of CIDR lines, which the vector
// path reads quite otherwise than the rest; so the same bytes also describe
// such a list, a line per five bytes, with a change here and there, and its
// lines go through the same checks.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "extension/policy/route_policy_internal.h"
#include "tests/policy/range_lines_reference.h"

namespace {

using namespace kvr::RoutePolicy;

void checkLines(std::span<const std::uint8_t> lines, std::size_t count) {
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
}

// A list of CIDR lines ended by line feeds from the bytes, five to a line:
// four octets (bytes below 32 taken modulo 10, so that every length comes
// up) and a prefix (modulo 64; host bits cleared below 33). One line in eight is then changed at the place and with
// the byte that its octets name: one of the bytes a line may hold, another
// line break, or anything.
std::string describedList(std::span<const std::uint8_t> bytes) {
  static constexpr char kChanges[] = "0123456789./\n\n\r\v \x85\xC2\xE2";
  std::string text;
  std::size_t lines = 0;
  for (; bytes.size() >= 5; bytes = bytes.subspan(5), ++lines) {
    std::uint32_t address = 0;
    for (int k = 0; k < 4; ++k) {
      const std::uint8_t b = bytes[static_cast<std::size_t>(k)];
      address = address << 8 | static_cast<std::uint32_t>(b < 32 ? b % 10 : b);
    }
    const unsigned prefix = bytes[4] & 63;
    if (prefix <= 32) address &= prefix == 0 ? 0u : ~0u << (32 - prefix);
    std::string line = formatIPv4(address) + "/" + std::to_string(prefix);
    if (lines % 8 == 7) {
      const std::size_t at = bytes[1] % (line.size() + 1);
      const char c = bytes[2] & 1 ? static_cast<char>(bytes[3]) : kChanges[bytes[3] % (sizeof kChanges - 1)];
      switch (bytes[0] % 3) {
        case 0: line.insert(at, 1, c); break;
        case 1: if (at < line.size()) line[at] = c; break;
        default: if (at < line.size()) line.erase(at, 1); break;
      }
    }
    text += line + "\n";
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  if (loadChinaList(bytes).ok()) std::abort();  // only the shipped bytes load
  if (size == 0) return 0;
  const std::size_t count = data[0];
  checkLines(bytes.subspan(1), count);
  const std::string list = describedList(bytes.subspan(1));
  const std::span<const std::uint8_t> listBytes(reinterpret_cast<const std::uint8_t*>(list.data()), list.size());
  // The count the list would have unchanged, and the one given.
  checkLines(listBytes, (size - 1) / 5);
  checkLines(listBytes, count);
  return 0;
}
