// Pieces of the route policy exposed for tests and fuzzers.
#pragma once

#include "extension/policy/route_policy.h"

namespace kvr::RoutePolicy::detail {

// The line rules of the China list without its size and digest checks: UTF-8
// text, lines split at every newline kind, empty lines dropped, and exactly
// count lines that are all canonical CIDR blocks.
PolicyResult<std::vector<IPv4Range>> parseRangeLines(std::span<const std::uint8_t> bytes, std::size_t count);

// Whether this processor runs parseRangeLinesVector.
bool haveVectorRangeLines();

// The instructions parseRangeLinesVector may use: all this processor has
// that it knows, or SSSE3 alone, as on processors without BMI1 and BMI2.
enum class VectorInstructions { best, ssse3 };

// parseRangeLines with vector instructions, for lists as they ship (lines
// ended by line feeds); none when the processor lacks them or the bytes hold
// anything else, such as another line break or an invalid line, which
// parseRangeLines then reads a line at a time.
std::optional<PolicyResult<std::vector<IPv4Range>>> parseRangeLinesVector(
    std::span<const std::uint8_t> bytes, std::size_t count, VectorInstructions instructions = VectorInstructions::best);

// parseCIDR of one line in a single pass: the same answer for every input,
// at a fraction of the cost (the list has thousands of lines).
std::optional<IPv4Range> parseRangeLine(std::string_view line);

}  // namespace kvr::RoutePolicy::detail
