/*
 * Implements SystemResolver's IPv4 lookups through the C library. resolveIPv4 asks getaddrinfo for
 * IPv4 datagram addresses of a name, and interfaceIPv4 walks the getifaddrs list for the named
 * interface. Both turn the chosen socket address into dotted text through numericHost, and every
 * failure becomes an empty optional. isDottedIPv4 only checks text with inet_pton and never looks
 * anything up.
 */
#include "platform/resolver/resolver.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

namespace kvr::platform {
namespace {

// Numeric host text of an IPv4 socket address (getnameinfo into a buffer of
// NI_MAXHOST bytes; the text ends at the first zero byte).
std::optional<std::string> numericHost(const sockaddr* address, socklen_t length) {
  char host[NI_MAXHOST];
  std::memset(host, 0, sizeof host);
  if (getnameinfo(address, length, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) return std::nullopt;
  return std::string(host, strnlen(host, sizeof host));
}

}  // namespace

std::optional<std::string> SystemResolver::resolveIPv4(const std::string& host) {
  // An embedded zero byte would make c_str() name a shorter host than the string holds, so such
  // names are refused rather than looked up cut short.
  if (host.empty() || host.find('\0') != std::string::npos) return std::nullopt;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = 0;
  hints.ai_protocol = 0;
  addrinfo* results = nullptr;
  // Only the first result is used, and the list is freed as soon as numericHost has copied its
  // text out.
  if (getaddrinfo(host.c_str(), nullptr, &hints, &results) != 0 || results == nullptr) return std::nullopt;
  auto text = numericHost(results->ai_addr, results->ai_addrlen);
  freeaddrinfo(results);
  return text;
}

std::optional<std::string> SystemResolver::interfaceIPv4(const std::string& interfaceName) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> found;
  // The loop ends at the first IPv4 entry with the name; entries of other families for the same
  // interface are skipped.
  for (ifaddrs* entry = list; entry != nullptr && !found; entry = entry->ifa_next) {
    if (entry->ifa_name == nullptr || entry->ifa_addr == nullptr) continue;
    if (interfaceName != entry->ifa_name || entry->ifa_addr->sa_family != AF_INET) continue;
    // The length is sizeof(sockaddr_in) because the family was checked to be AF_INET on the line
    // above.
    found = numericHost(entry->ifa_addr, sizeof(sockaddr_in));
  }
  freeifaddrs(list);
  return found;
}

bool isDottedIPv4(const std::string& text) {
  in_addr address{};
  // The zero-byte check is the same as in resolveIPv4; inet_pton returns 1 only when it accepts
  // the whole text.
  return text.find('\0') == std::string::npos && inet_pton(AF_INET, text.c_str(), &address) == 1;
}

}  // namespace kvr::platform
