/*
 * Keeps, per owner pointer, the DNS server addresses that running tunnels publish, in one
 * process-wide map behind one mutex, and answers whether a given numeric address belongs to any
 * owner. Entries are stored parsed, as family plus raw bytes, so different spellings of one
 * address compare equal, e.g. "::1" and "0:0:0:0:0:0:0:1".
 */
#include "platform/ne/tunnel_dns.h"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

namespace kvr::platform {
namespace {

struct Address {
  int family = 0;
  std::array<std::uint8_t, 16> bytes{};
  bool operator==(const Address&) const = default;
};

// IPv4 is tried first, then IPv6; anything else, such as a host name or empty text, gives nothing.
// IPv4 fills only the first 4 of the 16 bytes, and the rest stay zero, so defaulted equality still
// holds.
std::optional<Address> parse(const std::string& text) {
  Address out;
  if (::inet_pton(AF_INET, text.c_str(), out.bytes.data()) == 1) {
    out.family = AF_INET;
    return out;
  }
  if (::inet_pton(AF_INET6, text.c_str(), out.bytes.data()) == 1) {
    out.family = AF_INET6;
    return out;
  }
  return std::nullopt;
}

// Function-local statics are built on first use, so the lock and the map exist before any caller
// needs them.
std::mutex& registryLock() {
  static std::mutex lock;
  return lock;
}

std::map<const void*, std::vector<Address>>& registry() {
  static std::map<const void*, std::vector<Address>> servers;
  return servers;
}

}  // namespace

// Parsing happens before the lock is taken. Unparsable entries are dropped, and if none are left
// the owner's entry is erased.
void publishTunnelDNSServers(const void* owner, std::vector<std::string> servers) {
  std::vector<Address> parsed;
  for (const auto& server : servers)
    if (auto address = parse(server)) parsed.push_back(*address);
  std::lock_guard lock(registryLock());
  if (parsed.empty()) {
    registry().erase(owner);
  } else {
    registry()[owner] = std::move(parsed);
  }
}

void withdrawTunnelDNSServers(const void* owner) {
  std::lock_guard lock(registryLock());
  registry().erase(owner);
}

// Text that does not parse returns false without taking the lock; otherwise every owner's list is
// scanned.
bool isTunnelDNSServer(const std::string& address) {
  auto wanted = parse(address);
  if (!wanted) return false;
  std::lock_guard lock(registryLock());
  for (const auto& [owner, servers] : registry())
    for (const auto& server : servers)
      if (server == *wanted) return true;
  return false;
}

}  // namespace kvr::platform
