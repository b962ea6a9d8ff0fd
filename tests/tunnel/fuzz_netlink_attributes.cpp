// Fuzzes the reading of netlink answers as the tunnel system (routes,
// addresses, rules) and the app proxy's socket lookups (sock_diag) take
// them: every message in the buffer, its attributes after each family
// header, and the nested texts inside them stay inside the bytes.
#include <linux/fib_rules.h>
#include <linux/if_addr.h>
#include <linux/inet_diag.h>
#include <linux/sock_diag.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/ne/rtnetlink.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace rtnl = kvr::platform::rtnl;
  if (size == 0 || size > 32768) return 0;
  // Aligned as the kernel's answers are.
  std::vector<std::uint32_t> words((size + 3) / 4);
  std::memcpy(words.data(), data, size);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(words.data());
  std::size_t offset = 0;
  // The last message's aligned length may pass the end: offset is checked first.
  while (offset <= size && size - offset >= sizeof(nlmsghdr)) {
    const auto* answer = reinterpret_cast<const nlmsghdr*>(bytes + offset);
    if (answer->nlmsg_len < sizeof(nlmsghdr) || answer->nlmsg_len > size - offset) break;
    for (std::size_t header : {sizeof(rtmsg), sizeof(ifaddrmsg), sizeof(fib_rule_hdr), sizeof(inet_diag_msg)}) {
      rtnl::Attributes attributes(*answer, header);
      for (std::uint16_t type = 0; type < 32; ++type) {
        if (auto payload = attributes.get(type)) (void)rtnl::nestedText(*payload, 1);
        (void)attributes.u32(type);
      }
      (void)attributes.get(INET_DIAG_CGROUP_ID);
    }
    offset += NLMSG_ALIGN(answer->nlmsg_len);
  }
  return 0;
}
