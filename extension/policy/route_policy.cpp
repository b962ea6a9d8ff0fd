#include "extension/policy/route_policy.h"

#include "platform/text/prefix_mask.h"

#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <bit>
#include <optional>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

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

// Length of the line break starting at p (0 when none): LF, VT, FF, CR,
// U+0085, U+2028, U+2029 (CR LF counts as CR and an empty line, which is
// dropped alike). Only these exact UTF-8 sequences count, so a break never
// starts inside a malformed sequence.
inline std::size_t lineBreakAt(const std::uint8_t* p, const std::uint8_t* end) {
  switch (*p) {
    case '\n': case '\v': case '\f': case '\r': return 1;
    case 0xC2: return (end - p >= 2 && p[1] == 0x85) ? 2 : 0;
    case 0xE2: return (end - p >= 3 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) ? 3 : 0;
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
  // hexDigest joined, without a string per byte.
  static constexpr char kHex[] = "0123456789abcdef";
  char hex[2 * SHA256_DIGEST_LENGTH];
  for (std::size_t i = 0; i < SHA256_DIGEST_LENGTH; ++i) {
    hex[2 * i] = kHex[digest[i] >> 4];
    hex[2 * i + 1] = kHex[digest[i] & 0xF];
  }
  if (std::string_view(hex, sizeof hex) != kChinaListSHA256) return PolicyError::invalidChinaList;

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

namespace {

// The lines from p on, one at a time: breaks (and the empty lines between
// them) are skipped, every other line must be a canonical CIDR block. Every
// byte is taken either by such a line (ASCII) or by a line break (one of the
// well-formed UTF-8 sequences that lineBreakAt knows), and any other byte
// fails: so the bytes that pass are well-formed UTF-8, and bytes that are
// well-formed UTF-8 with only CIDR lines pass, without a check of their own.
bool parseLinesFrom(const std::uint8_t* p, const std::uint8_t* end, std::vector<IPv4Range>& ranges,
                    std::size_t count) {
  for (;;) {
    while (p < end) {
      std::size_t br = lineBreakAt(p, end);
      if (br == 0) break;
      p += br;
    }
    if (p == end) return true;
    const std::uint8_t* lineEnd = p;
    while (lineEnd < end && lineBreakAt(lineEnd, end) == 0) ++lineEnd;
    auto range = parseRangeLine({reinterpret_cast<const char*>(p), static_cast<std::size_t>(lineEnd - p)});
    if (!range || ranges.size() == count) return false;
    ranges.push_back(*range);
    p = lineEnd;
  }
}

#if defined(__x86_64__) || defined(__i386__)
#define KVR_RANGE_LINES_SSSE3 1

// How the bytes "a.b.c.d/" of a line lie for one set of octet lengths (one
// to three digits each): where each octet's digits go so that octet k takes
// bytes 4k..4k+2 (hundreds, tens, ones; 0x80 clears a byte), the separators
// it must have, and the smallest value an octet of its length may have (a
// leading zero would make it smaller).
struct alignas(64) LineShape {
  alignas(16) std::uint8_t shuffle[16];
  alignas(16) std::uint8_t separators[16];
  alignas(16) std::uint8_t separatorMask[16];
  alignas(16) std::int32_t minimum[4];
};

// Indexed by the four lengths modulo 4, two bits each (octet 0 lowest); a
// length of 0 is no line, and its entry matches nothing. A line whose lengths
// are not those of its entry (one of 4 or more) has a digit where the entry
// wants its first wrong separator, so the separator check refuses it.
constexpr std::array<LineShape, 256> makeLineShapes() {
  std::array<LineShape, 256> shapes{};
  for (unsigned index = 0; index < 256; ++index) {
    LineShape& shape = shapes[index];
    for (auto& b : shape.shuffle) b = 0x80;
    unsigned lengths[4];
    bool valid = true;
    for (unsigned k = 0; k < 4; ++k) {
      lengths[k] = (index >> (2 * k)) & 3;
      valid = valid && lengths[k] != 0;
    }
    if (!valid) {
      shape.separators[0] = 0xFF;  // no byte masked by separatorMask (all 0) is this
      continue;
    }
    unsigned start = 0;
    for (unsigned k = 0; k < 4; ++k) {
      const unsigned length = lengths[k];
      const unsigned separator = start + length;
      for (unsigned digit = 0; digit < length; ++digit)
        shape.shuffle[4 * k + 3 - length + digit] = static_cast<std::uint8_t>(start + digit);
      shape.separators[separator] = k < 3 ? '.' : '/';
      shape.separatorMask[separator] = 0xFF;
      shape.minimum[k] = length == 3 ? 100 : length == 2 ? 10 : 0;
      start = separator + 1;
    }
  }
  return shapes;
}
constexpr std::array<LineShape, 256> kLineShapes = makeLineShapes();

// Bytes that must be readable at a line for parseLinesSSSE3 to take it.
constexpr std::ptrdiff_t kSSSE3Window = 48;

// A line as the first pass of parseLinesSSSE3 found it: its first byte (from
// where the pass began), the shape of its octets, and its prefix.
struct LineFound {
  std::uint32_t offset;
  std::uint8_t shape;
  std::uint8_t prefix;
};

// The lines from p on while kSSSE3Window bytes remain, each "a.b.c.d/p" and
// a line feed, appended to ranges (at most count in all); the position of the
// rest, or nullptr when any line is anything else (even a valid one), leaving
// the decision to parseLinesFrom. The octets' digits are placed and summed in
// vector registers, and nothing branches on the lengths of the fields, which
// vary from line to line. Two passes over a few hundred lines at a time, so
// that each keeps few results waiting on one another: first where the lines,
// their separators and their prefixes lie, then the octets.
__attribute__((target("ssse3"))) const std::uint8_t* parseLinesSSSE3(const std::uint8_t* p, const std::uint8_t* end,
                                                                     std::vector<IPv4Range>& ranges,
                                                                     std::size_t count) {
  const __m128i zeroDigit = _mm_set1_epi8('0');
  const __m128i digitsUnder128 = _mm_set1_epi8(127 - 9);
  const __m128i newline = _mm_set1_epi8('\n');
  const __m128i weights = _mm_setr_epi8(100, 10, 1, 0, 100, 10, 1, 0, 100, 10, 1, 0, 100, 10, 1, 0);
  const __m128i ones = _mm_set1_epi16(1);
  const __m128i maxOctet = _mm_set1_epi32(255);
  unsigned allOk = 1;
  constexpr std::size_t kChunk = 256;  // their positions stay in the cache
  LineFound found[kChunk];
  std::size_t lines = kChunk;
  while (lines == kChunk) {
    const std::uint8_t* const base = p;
    lines = 0;
    while (lines < kChunk && end - p >= kSSSE3Window) {
      if (static_cast<unsigned>(*p - '0') > 9) {
        const std::size_t br = lineBreakAt(p, end);
        if (br == 0) return nullptr;
        p += br;
        continue;
      }
      // "a.b.c.d/" lies in the first 16 bytes, and its line feed in bytes 9
      // to 18. The line feed is found on its own, so that the next line need
      // not wait for the rest.
      const std::uint32_t feeds = static_cast<std::uint32_t>(
          _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 3)), newline)));
      const unsigned lineEnd = 3 + static_cast<unsigned>(std::countr_zero(feeds));  // 35 when none
      const __m128i values = _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), zeroDigit);
      // The first four non-digits (digit value above 9): the dots and the slash.
      std::uint32_t others = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_adds_epu8(values, digitsUnder128)));
      const unsigned s0 = static_cast<unsigned>(std::countr_zero(others));
      others &= others - 1;
      const unsigned s1 = static_cast<unsigned>(std::countr_zero(others));
      others &= others - 1;
      const unsigned s2 = static_cast<unsigned>(std::countr_zero(others));
      others &= others - 1;
      const unsigned s3 = static_cast<unsigned>(std::countr_zero(others));  // 32 when none
      // The prefix between the slash and the line feed: one digit, or two
      // without a leading zero.
      const unsigned l4 = lineEnd - s3 - 1;
      const unsigned first = static_cast<unsigned>(p[s3 + 1] - '0');
      const unsigned second = static_cast<unsigned>(p[s3 + 2] - '0');
      const unsigned two = l4 == 2;
      const unsigned prefix = first * (1 + 9 * two) + (second & (0u - two));
      allOk &= (l4 - 1 < 2) & (first <= 9) & ((two ^ 1) | ((second <= 9) & (first != 0))) & (prefix <= 32);
      found[lines++] = LineFound{static_cast<std::uint32_t>(p - base),
                                 static_cast<std::uint8_t>((s0 & 3) | ((s1 - s0 - 1) & 3) << 2 |
                                                           ((s2 - s1 - 1) & 3) << 4 | ((s3 - s2 - 1) & 3) << 6),
                                 static_cast<std::uint8_t>(prefix)};
      p += lineEnd + 1;
    }
    if (count - ranges.size() < lines) return nullptr;
    for (std::size_t i = 0; i < lines; ++i) {
      const LineFound line = found[i];
      const std::uint8_t* const q = base + line.offset;
      const LineShape& shape = kLineShapes[line.shape];
      const __m128i head = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
      // The separators' characters where the shape has them, and each octet
      // within the bounds of its length (a leading zero makes it too small).
      const __m128i separatorsMatch =
          _mm_cmpeq_epi8(_mm_and_si128(head, _mm_load_si128(reinterpret_cast<const __m128i*>(shape.separatorMask))),
                         _mm_load_si128(reinterpret_cast<const __m128i*>(shape.separators)));
      const __m128i digits = _mm_shuffle_epi8(_mm_sub_epi8(head, zeroDigit),
                                              _mm_load_si128(reinterpret_cast<const __m128i*>(shape.shuffle)));
      const __m128i octets = _mm_madd_epi16(_mm_maddubs_epi16(digits, weights), ones);
      const __m128i outside = _mm_or_si128(
          _mm_cmplt_epi32(octets, _mm_load_si128(reinterpret_cast<const __m128i*>(shape.minimum))),
          _mm_cmpgt_epi32(octets, maxOctet));
      unsigned ok = _mm_movemask_epi8(_mm_andnot_si128(outside, separatorsMatch)) == 0xFFFF;
      const __m128i words = _mm_packs_epi32(octets, octets);
      const std::uint32_t address =
          __builtin_bswap32(static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(words, words))));
      const unsigned prefix = line.prefix;
      const std::uint32_t mask = static_cast<std::uint32_t>(~std::uint64_t{0} << ((32 - prefix) & 63));
      ok &= (address & ~mask) == 0;
      allOk &= ok;
      ranges.push_back(IPv4Range{address, static_cast<std::ptrdiff_t>(prefix)});
    }
  }
  return allOk ? p : nullptr;
}

bool haveSSSE3() {
  static const bool have = __builtin_cpu_supports("ssse3");
  return have;
}
#endif

}  // namespace

bool haveVectorRangeLines() {
#ifdef KVR_RANGE_LINES_SSSE3
  return haveSSSE3();
#else
  return false;
#endif
}

std::optional<PolicyResult<std::vector<IPv4Range>>> parseRangeLinesVector(std::span<const std::uint8_t> bytes,
                                                                          std::size_t count) {
#ifdef KVR_RANGE_LINES_SSSE3
  if (haveSSSE3()) {
    std::vector<IPv4Range> ranges;
    ranges.reserve(count);
    const std::uint8_t* const end = bytes.data() + bytes.size();
    const std::uint8_t* const rest = parseLinesSSSE3(bytes.data(), end, ranges, count);
    if (rest == nullptr) return std::nullopt;
    if (!parseLinesFrom(rest, end, ranges, count) || ranges.size() != count) return PolicyError::invalidChinaList;
    return ranges;
  }
#endif
  (void)bytes;
  (void)count;
  return std::nullopt;
}

PolicyResult<std::vector<IPv4Range>> parseRangeLines(std::span<const std::uint8_t> bytes, std::size_t count) {
  if (auto ranges = parseRangeLinesVector(bytes, count)) return std::move(*ranges);
  // Something unusual (or no vector instructions): one line at a time.
  std::vector<IPv4Range> ranges;
  ranges.reserve(count);
  if (!parseLinesFrom(bytes.data(), bytes.data() + bytes.size(), ranges, count) || ranges.size() != count)
    return PolicyError::invalidChinaList;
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
