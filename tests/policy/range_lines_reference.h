// The China list's line rules written out plainly, one step at a time, to
// check the fast line parser against: decode the bytes as UTF-8, split the
// text at every kind of line break (CR LF as one), drop empty lines, parse
// each line with parseCIDR, and accept only count lines that all parse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "extension/policy/route_policy.h"
#include "platform/text/utf8.h"

namespace kvr::reference {

inline std::optional<std::vector<IPv4Range>> referenceRangeLines(std::span<const std::uint8_t> bytes,
                                                                  std::size_t count) {
  auto text = text::decodeUTF8({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
  if (!text) return std::nullopt;
  std::vector<std::u32string> lines;
  std::u32string line;
  for (std::size_t i = 0; i < text->size(); ++i) {
    const char32_t c = (*text)[i];
    const bool lineBreak =
        c == U'\n' || c == U'\v' || c == U'\f' || c == U'\r' || c == U'\u0085' || c == U'\u2028' || c == U'\u2029';
    if (!lineBreak) {
      line += c;
      continue;
    }
    if (c == U'\r' && i + 1 < text->size() && (*text)[i + 1] == U'\n') ++i;
    if (!line.empty()) lines.push_back(line);
    line.clear();
  }
  if (!line.empty()) lines.push_back(line);

  std::vector<IPv4Range> ranges;
  for (const auto& l : lines) {
    std::string ascii;
    bool isAscii = true;
    for (char32_t c : l) {
      if (c > 0x7F) isAscii = false;
      ascii += static_cast<char>(c);
    }
    if (!isAscii) continue;  // no CIDR block has other characters
    if (auto range = RoutePolicy::parseCIDR(ascii)) ranges.push_back(*range);
  }
  if (lines.size() != count || ranges.size() != count) return std::nullopt;
  return ranges;
}

}  // namespace kvr::reference
