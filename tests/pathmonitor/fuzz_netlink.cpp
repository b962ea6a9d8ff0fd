// Fuzzes the path monitor's reading of rtnetlink dump answers (links with
// their kinds, IPv4 addresses, unicast routes with multipath next hops):
// whatever the bytes, the walk stays inside them.
#include <cstdint>

#include "platform/pathmonitor/linux_path_monitor.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)kvr::platform::readNetlinkAnswersForTesting(data, size);
  return 0;
}
