/*
 * Converts between the kernel's sockaddr forms, the proxy's SocketAddress and flow endpoints, and
 * turns errno values into errors of one domain. It also closes descriptors, either plainly or with
 * a TCP reset, and picks the transparent-socket option and level for a family. addressOf accepts
 * only numeric hosts, so no name lookup ever happens.
 */
#include "platform/proxy/linux_sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace kvr::platform::proxy::detail {
namespace {
const char* const kErrorDomain = "kvr.proxy.system";
}  // namespace

Error errnoError(int value) { return {kErrorDomain, value}; }

SocketAddress fromSockaddr(const sockaddr_storage& storage) {
  SocketAddress out;
  // A family other than IPv4 or IPv6 returns the SocketAddress as default-built.
  if (storage.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(storage);
    out.family = AF_INET;
    std::memcpy(out.address.data(), &in.sin_addr, 4);
    out.port = ntohs(in.sin_port);
  } else if (storage.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(storage);
    out.family = AF_INET6;
    std::memcpy(out.address.data(), &in6.sin6_addr, 16);
    out.port = ntohs(in6.sin6_port);
  }
  return out;
}

socklen_t toSockaddr(const SocketAddress& address, sockaddr_storage& storage) {
  std::memset(&storage, 0, sizeof storage);
  if (address.family == AF_INET) {
    auto& in = reinterpret_cast<sockaddr_in&>(storage);
    in.sin_family = AF_INET;
    std::memcpy(&in.sin_addr, address.address.data(), 4);
    in.sin_port = htons(address.port);
    return sizeof in;
  }
  // Any family other than AF_INET is written as IPv6.
  auto& in6 = reinterpret_cast<sockaddr_in6&>(storage);
  in6.sin6_family = AF_INET6;
  std::memcpy(&in6.sin6_addr, address.address.data(), 16);
  in6.sin6_port = htons(address.port);
  return sizeof in6;
}

FlowEndpoint endpointOf(const SocketAddress& address) {
  return {FlowEndpoint::Kind::host, addressText(address), std::to_string(address.port)};
}

std::optional<SocketAddress> addressOf(const FlowEndpoint& endpoint) {
  // At most five digits keeps stoul from throwing, so only the range check remains: "70000" passes
  // here and fails below.
  if (endpoint.kind != FlowEndpoint::Kind::host || endpoint.port.empty() || endpoint.port.size() > 5 ||
      endpoint.port.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  unsigned long port = std::stoul(endpoint.port);
  if (port == 0 || port > 65535) return std::nullopt;
  SocketAddress out;
  out.port = static_cast<std::uint16_t>(port);
  // IPv4 is tried first; "::1" fails it and parses as IPv6, writing 16 bytes.
  if (::inet_pton(AF_INET, endpoint.hostname.c_str(), out.address.data()) == 1) {
    out.family = AF_INET;
  } else if (::inet_pton(AF_INET6, endpoint.hostname.c_str(), out.address.data()) == 1) {
    out.family = AF_INET6;
  } else {
    return std::nullopt;
  }
  return out;
}

void closeFd(int fd) {
  if (fd >= 0) ::close(fd);
}

void abortFd(int fd) {
  if (fd < 0) return;
  // Lingering on with a zero timeout makes close drop unsent data and send a reset.
  linger hard{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(fd);
}

// Any family but AF_INET gets the IPv6 option and level.
int transparentOption(int family) { return family == AF_INET ? IP_TRANSPARENT : IPV6_TRANSPARENT; }
int ipLevel(int family) { return family == AF_INET ? SOL_IP : SOL_IPV6; }

}  // namespace kvr::platform::proxy::detail
