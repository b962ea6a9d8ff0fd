// Pieces of the route policy exposed for tests and fuzzers.
#pragma once

#include "extension/policy/route_policy.h"

namespace kvr::RoutePolicy::detail {

// The line rules of the China list without its size and digest checks: UTF-8
// text, lines split at every newline kind, empty lines dropped, and exactly
// count lines that are all canonical CIDR blocks.
PolicyResult<std::vector<IPv4Range>> parseRangeLines(std::span<const std::uint8_t> bytes, std::size_t count);

// parseCIDR of one line in a single pass: the same answer for every input,
// at a fraction of the cost (the list has thousands of lines).
std::optional<IPv4Range> parseRangeLine(std::string_view line);

}  // namespace kvr::RoutePolicy::detail
