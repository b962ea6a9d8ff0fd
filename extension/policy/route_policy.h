// Address logic of the packet tunnel: dotted IPv4 addresses and CIDR blocks,
// the shipped China IPv4 list, and the DNS servers carved out of it.
// Everything here is a pure function of its arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace kvr::platform {
class Bundle;
}

namespace kvr {

// An IPv4 block: network address (first octet in the high byte) and prefix.
struct IPv4Range {
  std::uint32_t address{};
  std::ptrdiff_t prefix{};

  bool operator==(const IPv4Range&) const = default;
};

// Errors of the route policy; the numeric code is the case index.
enum class PolicyError : int {
  invalidChinaList = 0,
  invalidDNS = 1,
  invalidApplication = 2,  // declared for callers; nothing here raises it
};

const std::error_category& policyErrorCategory();
std::error_code make_error_code(PolicyError e);

// A value or a PolicyError.
template <class T>
class PolicyResult {
 public:
  PolicyResult(T value) : v_(std::move(value)) {}
  PolicyResult(PolicyError error) : v_(error) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const T& operator*() const& { return value(); }
  const T* operator->() const { return &value(); }
  // The error; only meaningful when !ok().
  PolicyError error() const { return ok() ? PolicyError{} : std::get<1>(v_); }

 private:
  std::variant<T, PolicyError> v_;
};

namespace RoutePolicy {

// The shipped China list: the bundle resource "china-ipv4" of type "txt".
inline constexpr std::string_view kChinaListResourceName = "china-ipv4";
inline constexpr std::string_view kChinaListResourceType = "txt";
// The list must be smaller than this many bytes.
inline constexpr std::size_t kChinaListSizeLimit = 256000;
// Number of CIDR lines (and ranges) of the shipped list.
inline constexpr std::size_t kChinaListRangeCount = 5517;
// SHA-256 of the shipped list, lowercase hexadecimal.
extern const std::string_view kChinaListSHA256;

// Canonical dotted address ("1.2.3.4": no leading zeros, signs or spaces), or none.
std::optional<std::uint32_t> parseIPv4(std::string_view text);
// Dotted text of an address.
std::string formatIPv4(std::uint32_t address);
// Canonical "a.b.c.d/p" with 0 <= p <= 32 and no host bits set, or none.
std::optional<IPv4Range> parseCIDR(std::string_view text);
// The blocks of range without host, in ascending address order.
std::vector<IPv4Range> subtract(std::uint32_t host, const IPv4Range& range);
// One two-digit lowercase hex text per byte of a digest.
std::vector<std::string> hexDigest(std::span<const std::uint8_t> digest);
// Verifies the shipped list (size, SHA-256, UTF-8, every line a CIDR block,
// kChinaListRangeCount of them) and returns its ranges in file order.
PolicyResult<std::vector<IPv4Range>> loadChinaList(std::span<const std::uint8_t> bytes);
// The distinct DNS servers (1 to 8 dotted addresses, not 0.0.0.0 or
// 255.255.255.255) as /32 ranges in ascending text order.
PolicyResult<std::vector<IPv4Range>> dnsHosts(const std::vector<std::string>& servers);
// ranges with every DNS server's address carved out, order kept.
PolicyResult<std::vector<IPv4Range>> excludingDNS(const std::vector<IPv4Range>& ranges,
                                                  const std::vector<std::string>& servers);

// The shipped list read from a bundle and verified.
struct ChinaListLoad {
  bool missing = false;          // the bundle has no such resource
  std::error_code error;         // a read error, or PolicyError::invalidChinaList
  std::vector<IPv4Range> ranges; // the list when neither of the above
};
ChinaListLoad loadChinaListResource(const platform::Bundle& bundle);

}  // namespace RoutePolicy
}  // namespace kvr

template <>
struct std::is_error_code_enum<kvr::PolicyError> : std::true_type {};
