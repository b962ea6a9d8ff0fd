// Small pieces shared by the Linux app proxy's flows and relays: the
// system's errors, socket addresses to and from the kernel's form and the
// flows' endpoints, and closing descriptors.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <optional>

#include "platform/proxy/app_proxy.h"
#include "platform/proxy/socket_owner.h"

namespace kvr::platform::proxy::detail {

inline constexpr std::size_t kReadSize = 65536;

// An errno value as an error of the proxy system.
Error errnoError(int value);

SocketAddress fromSockaddr(const sockaddr_storage& storage);
// Fills storage; the length of the address in it.
socklen_t toSockaddr(const SocketAddress& address, sockaddr_storage& storage);

FlowEndpoint endpointOf(const SocketAddress& address);
// A host endpoint with a numeric address and a port, or nothing.
std::optional<SocketAddress> addressOf(const FlowEndpoint& endpoint);

void closeFd(int fd);
// Ends a TCP connection with a reset.
void abortFd(int fd);

int transparentOption(int family);
int ipLevel(int family);

}  // namespace kvr::platform::proxy::detail
