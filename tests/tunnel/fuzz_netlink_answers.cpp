// Fuzzes the readers of rule, route and link dumps one answer at a time, as
// the tunnel system takes them: each answer in a buffer of exactly its
// length, read as every type those readers serve.
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <memory>

#include "platform/ne/linux_tunnel.h"
#include "platform/ne/route_enforcement.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kvr::platform;
  if (size < NLMSG_HDRLEN || size > 4096) return 0;
  static const LinuxTunnelOptions options;
  auto bytes = std::make_unique<std::uint8_t[]>(size);
  std::memcpy(bytes.get(), data, size);
  auto* answer = reinterpret_cast<nlmsghdr*>(bytes.get());
  // The socket hands on only answers that lie inside what it received.
  answer->nlmsg_len = static_cast<std::uint32_t>(size);
  for (std::uint16_t type : {RTM_NEWROUTE, RTM_NEWRULE, RTM_NEWLINK}) {
    answer->nlmsg_type = type;
    for (int family : {AF_INET, AF_INET6}) (void)mainSpecificRoute(*answer, family);
    if (auto removal = leftoverRemoval(*answer, options)) (void)removal->hdr()->nlmsg_len;
  }
  return 0;
}
