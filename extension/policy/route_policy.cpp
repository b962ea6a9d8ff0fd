#include "extension/policy/route_policy.h"

#include "platform/text/prefix_mask.h"
#include "platform/text/utf8.h"

#include <openssl/sha.h>

#include <algorithm>

#include "extension/policy/route_policy_internal.h"
#include "platform/bundle/bundle.h"

namespace kvr {
namespace {

class PolicyCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "PolicyError"; }
  std::string message(int code) const override {
    switch (static_cast<PolicyError>(code)) {
      case PolicyError::invalidChinaList: return "invalidChinaList";
      case PolicyError::invalidDNS: return "invalidDNS";
      case PolicyError::invalidApplication: return "invalidApplication";
    }
    return "PolicyError " + std::to_string(code);
  }
};

// A decimal number in canonical form (what formatting it back gives: ASCII
// digits only, no sign, no leading zero but in "0" itself), at most max.
std::optional<unsigned> parseCanonicalDecimal(std::string_view text, unsigned max) {
  if (text.empty() || text.size() > 10 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > max) return std::nullopt;
  return static_cast<unsigned>(value);
}

// Length of the line break starting at p (0 when none). Valid UTF-8 assumed:
// LF, VT, FF, CR, CR LF, U+0085, U+2028, U+2029.
std::size_t lineBreakAt(const std::uint8_t* p, const std::uint8_t* end) {
  switch (*p) {
    case '\n': case '\v': case '\f': return 1;
    case '\r': return (p + 1 < end && p[1] == '\n') ? 2 : 1;
    case 0xC2: return (p + 1 < end && p[1] == 0x85) ? 2 : 0;
    case 0xE2: return (p + 2 < end && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) ? 3 : 0;
    default: return 0;
  }
}

}  // namespace

const std::error_category& policyErrorCategory() {
  static const PolicyCategory category;
  return category;
}

std::error_code make_error_code(PolicyError e) { return {static_cast<int>(e), policyErrorCategory()}; }

namespace RoutePolicy {

std::optional<std::uint32_t> parseIPv4(std::string_view text) {
  std::uint32_t address = 0;
  int parts = 0;
  std::size_t start = 0;
  for (;;) {
    auto dot = text.find('.', start);
    auto part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (++parts > 4) return std::nullopt;
    auto value = parseCanonicalDecimal(part, 255);
    if (!value) return std::nullopt;
    address = (address << 8) | *value;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts != 4) return std::nullopt;
  return address;
}

std::string formatIPv4(std::uint32_t address) {
  std::string text;
  for (int shift : {24, 16, 8, 0}) {
    if (shift != 24) text += '.';
    text += std::to_string((address >> shift) & 0xFFu);
  }
  return text;
}

std::optional<IPv4Range> parseCIDR(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos || text.find('/', slash + 1) != std::string_view::npos) return std::nullopt;
  auto address = parseIPv4(text.substr(0, slash));
  if (!address) return std::nullopt;
  auto prefix = parseCanonicalDecimal(text.substr(slash + 1), 32);
  if (!prefix) return std::nullopt;
  if ((*address & ~text::ipv4PrefixMask(*prefix)) != 0) return std::nullopt;
  return IPv4Range{*address, static_cast<std::ptrdiff_t>(*prefix)};
}

namespace {
void subtractInto(std::uint32_t host, const IPv4Range& range, std::vector<IPv4Range>& out) {
  if (range.prefix < 0 || range.prefix > 32 || (host & text::ipv4PrefixMask(range.prefix)) != range.address) {
    out.push_back(range);  // the host lies outside (prefix 0 holds every address)
    return;
  }
  if (range.prefix == 32) return;
  std::ptrdiff_t half = range.prefix + 1;
  subtractInto(host, {range.address, half}, out);
  subtractInto(host, {range.address + (std::uint32_t{1} << (31 - range.prefix)), half}, out);
}
}  // namespace

std::vector<IPv4Range> subtract(std::uint32_t host, const IPv4Range& range) {
  std::vector<IPv4Range> out;
  subtractInto(host, range, out);
  return out;
}

std::vector<std::string> hexDigest(std::span<const std::uint8_t> digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::vector<std::string> out;
  out.reserve(digest.size());
  for (std::uint8_t b : digest) out.push_back({kHex[b >> 4], kHex[b & 0xF]});
  return out;
}

PolicyResult<std::vector<IPv4Range>> loadChinaList(std::span<const std::uint8_t> bytes) {
  if (bytes.size() >= kChinaListSizeLimit) return PolicyError::invalidChinaList;

  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(bytes.data(), bytes.size(), digest);
  std::string hex;
  for (const auto& pair : hexDigest(digest)) hex += pair;
  if (hex != kChinaListSHA256) return PolicyError::invalidChinaList;

  return detail::parseRangeLines(bytes, kChinaListRangeCount);
}

}  // namespace RoutePolicy

namespace RoutePolicy::detail {

std::optional<IPv4Range> parseRangeLine(std::string_view line) {
  const char* p = line.data();
  const char* const end = p + line.size();
  std::uint32_t address = 0;
  // Four octets ended by '.', '.', '.', '/', then the prefix ending the line;
  // each a canonical decimal of one to three digits.
  for (int part = 0; part < 5; ++part) {
    const char* start = p;
    unsigned value = 0;
    while (p < end && p - start < 3 && *p >= '0' && *p <= '9') value = value * 10 + static_cast<unsigned>(*p++ - '0');
    if (p == start || (p - start > 1 && *start == '0')) return std::nullopt;
    if (part == 4) {
      if (value > 32 || p != end) return std::nullopt;
      if ((address & ~text::ipv4PrefixMask(value)) != 0) return std::nullopt;
      return IPv4Range{address, static_cast<std::ptrdiff_t>(value)};
    }
    if (value > 255 || p == end || *p != (part < 3 ? '.' : '/')) return std::nullopt;
    address = (address << 8) | value;
    ++p;
  }
  return std::nullopt;
}

PolicyResult<std::vector<IPv4Range>> parseRangeLines(std::span<const std::uint8_t> bytes, std::size_t count) {
  if (!text::isValidUTF8({reinterpret_cast<const char*>(bytes.data()), bytes.size()})) return PolicyError::invalidChinaList;

  std::vector<IPv4Range> ranges;
  ranges.reserve(count);
  std::size_t lines = 0;
  const std::uint8_t* p = bytes.data();
  const std::uint8_t* end = p + bytes.size();
  const std::uint8_t* lineStart = p;
  auto takeLine = [&](const std::uint8_t* lineEnd) {
    if (lineEnd == lineStart) return;  // empty lines are dropped
    ++lines;
    auto range = parseRangeLine({reinterpret_cast<const char*>(lineStart), static_cast<std::size_t>(lineEnd - lineStart)});
    if (range) ranges.push_back(*range);
  };
  while (p < end) {
    std::size_t br = lineBreakAt(p, end);
    if (br == 0) {
      ++p;
      continue;
    }
    takeLine(p);
    p += br;
    lineStart = p;
  }
  takeLine(end);
  if (lines != count || ranges.size() != count) return PolicyError::invalidChinaList;
  return ranges;
}

}  // namespace RoutePolicy::detail

namespace RoutePolicy {

PolicyResult<std::vector<IPv4Range>> dnsHosts(const std::vector<std::string>& servers) {
  if (servers.empty() || servers.size() > 8) return PolicyError::invalidDNS;
  for (const auto& server : servers) {
    auto address = parseIPv4(server);
    if (!address || *address == 0 || *address == 0xFFFFFFFFu) return PolicyError::invalidDNS;
  }
  std::vector<std::string> texts = servers;
  std::sort(texts.begin(), texts.end());
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
  std::vector<IPv4Range> hosts;
  for (const auto& text : texts) {
    auto range = parseCIDR(text + "/32");
    if (!range) return PolicyError::invalidDNS;  // cannot happen after the checks above
    hosts.push_back(*range);
  }
  return hosts;
}

PolicyResult<std::vector<IPv4Range>> excludingDNS(const std::vector<IPv4Range>& ranges,
                                                  const std::vector<std::string>& servers) {
  auto hosts = dnsHosts(servers);
  if (!hosts) return hosts.error();
  std::vector<IPv4Range> current = ranges;
  std::vector<IPv4Range> next;
  for (const auto& host : *hosts) {
    next.clear();
    next.reserve(current.size() + 31);
    for (const auto& range : current) subtractInto(host.address, range, next);
    current.swap(next);
  }
  return current;
}

ChinaListLoad loadChinaListResource(const platform::Bundle& bundle) {
  ChinaListLoad load;
  auto file = bundle.pathForResource(kChinaListResourceName, kChinaListResourceType);
  if (!file) {
    load.missing = true;
    return load;
  }
  // Read no more than a list may hold: a longer one is refused as a list.
  auto bytes = platform::Bundle::contentsOf(*file, load.error, kChinaListSizeLimit);
  if (load.error == std::errc::file_too_large) load.error = PolicyError::invalidChinaList;
  if (load.error) return load;
  auto ranges = loadChinaList(bytes);
  if (!ranges) {
    load.error = ranges.error();
    return load;
  }
  load.ranges = std::move(ranges).value();
  return load;
}

}  // namespace RoutePolicy
}  // namespace kvr
