#include "extension/policy/route_policy.h"

#include "platform/text/prefix_mask.h"

#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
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

#if defined(__x86_64__)
#define KVR_RANGE_LINES_SSSE3 1

// The vector line pass needs SSSE3; with BMI1 and BMI2 as well its bit
// operations take one instruction each (parseLinesBMI2).
#define KVR_SSSE3_TARGET __attribute__((target("ssse3")))
#define KVR_BMI2_TARGET __attribute__((target("ssse3,bmi,bmi2")))

// A line the vector pass takes, "a.b.c.d/p" of 9 to 16 bytes, is known by
// where its non-digits lie: its separators and the line feed after it. Its
// key has bit i set for each of them (the line feed at most at 16), and a
// multiplicative hash of the key, kShapeHashBits wide, tells apart the keys
// of all such lines.
constexpr unsigned kShapeHashBits = 10;
constexpr std::uint32_t kShapeHashFactor = 0x34ecf2ed;
constexpr unsigned shapeHash(std::uint32_t key) { return (key * kShapeHashFactor) >> (32 - kShapeHashBits); }

// How the bytes of a line lie for one shape: where each field's digits go
// (two shuffles of the bytes less '0', one for the tens and ones and one for
// the hundreds; 0x80 clears a byte) so that the fields land in the 16-bit
// lanes of a sum, lanes 0 to 3 the octets from the last (so that they pack
// into the address) and lane 4 the prefix; the smallest value a field of its
// length may have (a leading zero would make it smaller), and in lanes 5
// to 7 what its separators must give there (kSeparatorLanes); its key.
struct alignas(64) LineShape {
  std::uint8_t tensOnes[16];
  std::uint8_t hundreds[16];
  std::int16_t minimum[8];
  std::uint32_t key;  // 0 (no line's) for the entry that matches nothing
};

// Lanes 5 to 7 of the sum of a line with the right separators. Less '0'
// (modulo 256), '.' and '/' are 254 and 255; lane 5 holds the first dot
// and a hundredfold slash, lanes 6 and 7 the other dots, and no other bytes
// give these values.
constexpr std::int16_t kDot = static_cast<std::uint8_t>('.' - '0');
constexpr std::int16_t kSlash = static_cast<std::uint8_t>('/' - '0');
constexpr std::int16_t kSeparatorLanes[3] = {kDot + 100 * kSlash, kDot, kDot};

// Every shape of a line the vector pass takes (156), after an entry that
// matches nothing, and the entry of each hash (0 for none).
constexpr std::size_t kLineShapeCount = 1 + 156;
struct LineShapes {
  std::array<LineShape, kLineShapeCount> shapes{};
  std::array<std::uint8_t, std::size_t{1} << kShapeHashBits> byHash{};
};

constexpr LineShapes makeLineShapes() {
  LineShapes table;
  std::size_t count = 1;
  for (unsigned index = 0; index < 3 * 3 * 3 * 3 * 2; ++index) {
    // The lengths of the four octets (one to three digits) and the prefix
    // (one or two).
    unsigned lengths[5];
    for (unsigned k = 0, rest = index; k < 5; ++k, rest /= 3) lengths[k] = 1 + rest % 3;
    if (lengths[4] == 3) continue;
    unsigned starts[5];
    unsigned start = 0;
    for (unsigned k = 0; k < 5; ++k) {
      starts[k] = start;
      start += lengths[k] + 1;
    }
    const unsigned lineFeed = start - 1;
    if (lineFeed > 16) continue;  // such lines are read one at a time
    if (count == kLineShapeCount) throw "line shapes miscounted";  // not a constant expression: no build
    LineShape& shape = table.shapes[count];
    for (auto& b : shape.tensOnes) b = 0x80;
    for (auto& b : shape.hundreds) b = 0x80;
    for (unsigned lane = 5; lane < 8; ++lane) shape.minimum[lane] = kSeparatorLanes[lane - 5];
    for (unsigned k = 0; k < 5; ++k) {
      const unsigned lane = k < 4 ? 3 - k : 4;
      const unsigned length = lengths[k];
      const unsigned ones = starts[k] + length - 1;
      shape.tensOnes[2 * lane + 1] = static_cast<std::uint8_t>(ones);
      if (length >= 2) shape.tensOnes[2 * lane] = static_cast<std::uint8_t>(ones - 1);
      if (length == 3) shape.hundreds[2 * lane] = static_cast<std::uint8_t>(ones - 2);
      shape.minimum[lane] = static_cast<std::int16_t>(length == 3 ? 100 : length == 2 ? 10 : 0);
      const unsigned separator = starts[k] + length;
      shape.key |= std::uint32_t{1} << separator;
      if (k < 3) shape.tensOnes[2 * (5 + k) + 1] = static_cast<std::uint8_t>(separator);
      if (k == 3) shape.hundreds[2 * 5] = static_cast<std::uint8_t>(separator);
    }
    std::uint8_t& slot = table.byHash[shapeHash(shape.key)];
    if (slot != 0) throw "two line shapes with one hash";
    slot = static_cast<std::uint8_t>(count);
    ++count;
  }
  if (count != kLineShapeCount) throw "line shapes miscounted";
  return table;
}
constexpr LineShapes kLineShapes = makeLineShapes();

// Bytes past the last line feed that the vector pass looks at and leaves to
// parseLinesFrom: it reads a line's first 16 bytes at once, and the shortest
// line it takes (9 bytes) reaches 7 bytes past its line feed.
constexpr std::size_t kVectorTail = 16;

// The pass finds the line feeds of this many blocks of 64 bytes at a time,
// and takes at most kChunkLines lines (room for all of them when they have
// 9 bytes and more) before it appends their ranges to the list.
constexpr std::size_t kChunkBlocks = 32;
constexpr std::size_t kChunkLines = 64 * kChunkBlocks / 10 + 1;

// Bits 0 to i, for a key that ends at byte i of a line.
constexpr std::array<std::uint32_t, 17> kThroughByte = [] {
  std::array<std::uint32_t, 17> masks{};
  for (std::size_t i = 0; i < masks.size(); ++i) masks[i] = (std::uint32_t{2} << i) - 1;
  return masks;
}();

// The line feeds among the 64 bytes at p, bit i for byte i.
KVR_SSSE3_TARGET inline std::uint64_t lineFeedBits(const std::uint8_t* p) {
  const __m128i feed = _mm_set1_epi8('\n');
  auto quarter = [&](int k) -> std::uint64_t {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    return static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, feed)));
  };
  return quarter(0) | quarter(1) << 16 | quarter(2) << 32 | quarter(3) << 48;
}

// What the lines a pass took must all have passed; looked at once at the end.
struct LineChecks {
  __m128i outside;          // stays 0 while every line's fields and separators are right
  __m128i hostBits;         // stays 0 in its low 32 bits while no address has bits outside its prefix
  std::uint32_t wrongKeys;  // stays 0 while every line had the shape it was read with
};

// The range of the line of length bytes at q (its line feed after them, and
// at least 16 bytes readable at q), its checks added to checks; false for a
// line the vector pass leaves to parseLinesFrom: one of other lengths than a
// CIDR block has (an empty one too), or a long one (17 or 18 bytes, read here
// as a whole) that is no CIDR block. The shape comes from where the line's
// non-digits lie, its fields are placed, summed and bounded in vector
// registers, and nothing branches on their lengths, which vary from line to
// line.
[[gnu::always_inline]] KVR_SSSE3_TARGET inline bool takeLine(const std::uint8_t* q, std::uint32_t length,
                                                           LineChecks& checks, IPv4Range& range) {
  if (length - 9 > 16 - 9) [[unlikely]] {
    std::optional<IPv4Range> parsed;
    if (length - 17 > 18 - 17 ||
        !(parsed = parseRangeLine({reinterpret_cast<const char*>(q), static_cast<std::size_t>(length)})))
      return false;
    range = *parsed;
    return true;
  }
  const __m128i head = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
  const __m128i values = _mm_sub_epi8(head, _mm_set1_epi8('0'));
  // The non-digits (digit value above 9) through the line feed, which is
  // beyond the 16 bytes when the line has 16.
  const std::uint32_t others =
      static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_adds_epu8(values, _mm_set1_epi8(127 - 9)))) | 0x10000;
  const std::uint32_t key = others & kThroughByte[length];
  const LineShape& shape = kLineShapes.shapes[kLineShapes.byHash[shapeHash(key)]];
  checks.wrongKeys |= key ^ shape.key;
  const __m128i tensOnes =
      _mm_maddubs_epi16(_mm_shuffle_epi8(values, _mm_load_si128(reinterpret_cast<const __m128i*>(shape.tensOnes))),
                        _mm_setr_epi8(10, 1, 10, 1, 10, 1, 10, 1, 10, 1, 10, 1, 10, 1, 10, 1));
  const __m128i hundreds =
      _mm_maddubs_epi16(_mm_shuffle_epi8(values, _mm_load_si128(reinterpret_cast<const __m128i*>(shape.hundreds))),
                        _mm_setr_epi8(100, 0, 100, 0, 100, 0, 100, 0, 100, 0, 100, 0, 100, 0, 100, 0));
  const __m128i fields = _mm_add_epi16(tensOnes, hundreds);
  const __m128i maximum =
      _mm_setr_epi16(255, 255, 255, 255, 32, kSeparatorLanes[0], kSeparatorLanes[1], kSeparatorLanes[2]);
  const __m128i minimum = _mm_load_si128(reinterpret_cast<const __m128i*>(shape.minimum));
  checks.outside = _mm_or_si128(
      checks.outside, _mm_or_si128(_mm_cmpgt_epi16(fields, maximum), _mm_cmpgt_epi16(minimum, fields)));
  // The range as it lies in memory: the octets' low bytes make the address,
  // the prefix's low byte the prefix (in a line that passes, no field has
  // more).
  static_assert(sizeof(IPv4Range) == 16 && offsetof(IPv4Range, address) == 0 && offsetof(IPv4Range, prefix) == 8);
  const __m128i bytes =
      _mm_shuffle_epi8(fields, _mm_setr_epi8(0, 2, 4, 6, -1, -1, -1, -1, 8, -1, -1, -1, -1, -1, -1, -1));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&range), bytes);
  // Shifted left by the prefix, the address keeps in its low half only the
  // bits below the prefix.
  checks.hostBits = _mm_or_si128(checks.hostBits, _mm_sll_epi64(bytes, _mm_srli_si128(bytes, 8)));
  return true;
}

// The lines from p on, two at a time while the first of them starts at
// least 64 bytes before the end of the whole blocks of 64 bytes ahead of the
// last kVectorTail, each "a.b.c.d/p" ended by a line feed, appended to out
// (at most capacity in all); the position of the rest (the first line not
// taken), or nullptr when any line is anything else (even a valid one),
// leaving the decision to parseLinesFrom.
//
// The line feeds of two kilobytes at a time go into a bitmap first. From a
// line's start, the first two set bits end it and the line after it: the
// only work that waits on the lines before is finding where the next two
// start, so the processor works on several lines at once, and no branch
// depends on how many lines a block holds.
[[gnu::always_inline]] KVR_SSSE3_TARGET inline const std::uint8_t* parseLinesVector(const std::uint8_t* const p,
                                                                                  const std::uint8_t* end,
                                                                                  std::vector<IPv4Range>& out,
                                                                                  std::size_t capacity) {
  const std::size_t size = static_cast<std::size_t>(end - p);
  if (size >= std::size_t{1} << 31) return nullptr;  // offsets are 32-bit
  const std::size_t blocks = size > kVectorTail ? (size - kVectorTail) / 64 : 0;
  LineChecks checks{_mm_setzero_si128(), _mm_setzero_si128(), 0};
  std::uint32_t lineStart = 0;
  std::uint64_t feedWords[kChunkBlocks];
  // The ranges of the lines taken, appended to out together.
  IPv4Range taken[kChunkLines];
  while (lineStart + 64 <= 64 * blocks) {
    const std::size_t block = lineStart / 64;
    const std::size_t chunk = std::min(kChunkBlocks, blocks - block);
    const auto first = static_cast<std::uint32_t>(64 * block);
    for (std::size_t b = 0; b < chunk; ++b) feedWords[b] = lineFeedBits(p + first + 64 * b);
    const auto* const feedBytes = reinterpret_cast<const std::uint8_t*>(feedWords);
    const auto last = static_cast<std::uint32_t>(first + 64 * (chunk - 1));
    std::size_t lines = 0;
    while (lineStart <= last && lines + 2 <= kChunkLines) {
      // The line feeds from the line's first byte on: 57 bits at least,
      // room for two lines of 18 bytes and more. Bit 63 stands in for a line
      // feed beyond them, which makes the first line, or else the second
      // (which then starts within 19 bytes), more than 18 bytes long.
      constexpr std::uint64_t kBeyond = std::uint64_t{1} << 63;
      const std::uint32_t bit = lineStart - first;
      std::uint64_t window;
      std::memcpy(&window, feedBytes + bit / 8, sizeof window);
      window = (window >> (bit % 8)) | kBeyond;
      const auto firstEnd = static_cast<std::uint32_t>(__builtin_ctzll(window));
      const auto secondEnd = static_cast<std::uint32_t>(__builtin_ctzll((window & (window - 1)) | kBeyond));
      const std::uint8_t* const q = p + lineStart;
      lineStart += secondEnd + 1;
      if (!takeLine(q, firstEnd, checks, taken[lines]) ||
          !takeLine(q + firstEnd + 1, secondEnd - firstEnd - 1, checks, taken[lines + 1]))
        return nullptr;
      lines += 2;
    }
    if (capacity - out.size() < lines) return nullptr;
    out.insert(out.end(), taken, taken + lines);
  }
  if (checks.wrongKeys != 0 || _mm_cvtsi128_si32(checks.hostBits) != 0 || _mm_movemask_epi8(checks.outside) != 0)
    return nullptr;
  return p + lineStart;
}

// parseLinesVector for processors with SSSE3 alone, and for those with
// BMI1 and BMI2 as well.
KVR_SSSE3_TARGET const std::uint8_t* parseLinesSSSE3(const std::uint8_t* p, const std::uint8_t* end,
                                                     std::vector<IPv4Range>& out, std::size_t capacity) {
  return parseLinesVector(p, end, out, capacity);
}
KVR_BMI2_TARGET const std::uint8_t* parseLinesBMI2(const std::uint8_t* p, const std::uint8_t* end,
                                                   std::vector<IPv4Range>& out, std::size_t capacity) {
  return parseLinesVector(p, end, out, capacity);
}

bool haveSSSE3() {
  static const bool have = __builtin_cpu_supports("ssse3");
  return have;
}

bool haveBMI2() {
  static const bool have = __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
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
                                                                          std::size_t count,
                                                                          VectorInstructions instructions) {
#ifdef KVR_RANGE_LINES_SSSE3
  if (haveSSSE3()) {
    std::vector<IPv4Range> ranges;
    ranges.reserve(count);
    const std::uint8_t* const end = bytes.data() + bytes.size();
    const std::uint8_t* const rest = instructions == VectorInstructions::best && haveBMI2()
                                         ? parseLinesBMI2(bytes.data(), end, ranges, count)
                                         : parseLinesSSSE3(bytes.data(), end, ranges, count);
    if (rest == nullptr) return std::nullopt;
    if (!parseLinesFrom(rest, end, ranges, count) || ranges.size() != count) return PolicyError::invalidChinaList;
    return ranges;
  }
#endif
  (void)bytes;
  (void)count;
  (void)instructions;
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
