// rtnetlink as the tunnel system uses it: acknowledged requests, dumps, and
// the one way each kind of object (address, route, rule) is described for
// both its addition and its removal. The socket serves other netlink
// families too (the app proxy's socket lookups over NETLINK_SOCK_DIAG).
#pragma once

#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace kvr::platform::rtnl {

// A message under construction: header, family header, attributes.
class Message {
 public:
  Message(std::uint16_t type, std::uint16_t flags, const void* header, std::size_t length);
  // The body of an answer (a dumped object) as a request of another type.
  static Message from(const nlmsghdr& answer, std::uint16_t type, std::uint16_t flags);
  void attribute(std::uint16_t type, const void* data, std::size_t length);
  void u32(std::uint16_t type, std::uint32_t value) { attribute(type, &value, sizeof value); }
  void u8(std::uint16_t type, std::uint8_t value) { attribute(type, &value, sizeof value); }
  nlmsghdr* hdr() { return reinterpret_cast<nlmsghdr*>(buffer_.data()); }

 private:
  std::vector<std::uint8_t> buffer_;
};

// One request at a time on a socket of its own.
class Socket {
 public:
  explicit Socket(int protocol = NETLINK_ROUTE);
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  bool ok() const { return fd_ >= 0; }
  // Sends a request and waits for its acknowledgement.
  std::error_code request(Message& message);
  // Sends a dump request and calls each with every answer until the dump ends.
  std::error_code dump(Message& message, const std::function<void(const nlmsghdr&)>& each);
  // Sends a request and calls each with every answer before its acknowledgement.
  std::error_code query(Message& message, const std::function<void(const nlmsghdr&)>& each);
  // Sends a request that the kernel answers while it takes it (sock_diag's
  // lookup of one socket) with one answer or an error, asks for no
  // acknowledgement, and calls each with the answer: a send and a receive.
  std::error_code ask(Message& message, const std::function<void(const nlmsghdr&)>& each);

 private:
  std::error_code exchange(Message& message, const std::function<void(const nlmsghdr&)>* each);
  int fd_;
  std::uint32_t seq_ = 0;
};

// The attributes that follow a family header of length bytes in an answer.
struct Attributes {
  Attributes(const nlmsghdr& answer, std::size_t headerLength);
  // The attribute's payload, or nothing.
  std::optional<std::vector<std::uint8_t>> get(std::uint16_t type) const;
  std::optional<std::uint32_t> u32(std::uint16_t type) const;

 private:
  std::vector<std::pair<std::uint16_t, std::vector<std::uint8_t>>> items_;
};

// The text of a nested attribute of type inside payload (empty when absent).
std::string nestedText(const std::vector<std::uint8_t>& payload, std::uint16_t type);

struct Address {
  int family;
  std::vector<std::uint8_t> bytes;  // 4 or 16
  int prefix;
  bool operator==(const Address&) const = default;
};

struct Route {
  int family;
  std::vector<std::uint8_t> destination;  // 4 or 16 bytes
  int prefix;
  bool toss;  // a throw route: fall through to the next rule
  bool blocked = false;  // an unreachable route: the destination fails at once
  // The same destination in the same table (what the kernel replaces).
  bool sameDestination(const Route& other) const {
    return family == other.family && prefix == other.prefix && destination == other.destination;
  }
  bool operator==(const Route&) const = default;
};

// The rules of a tunnel: its table for every packet without the bypass mark
// (tunnel); ahead of it the main table's routes other than its default
// (mainWithoutDefault), and ahead of those the tunnel's own routes other
// than its default (tunnelWithoutDefault), so that of a route of each the
// longer prefix wins, the default routes come last, and the tunnel's comes
// first of those.
enum class RuleKind { tunnel, mainWithoutDefault, tunnelWithoutDefault };

struct Rule {
  int family;
  RuleKind kind;
  std::uint32_t priority;
  std::uint32_t table;  // the tunnel's table (the main table's rule names main itself)
  std::uint32_t mark;   // the bypass mark (tunnel rule only)
};

// Requests of each kind: RTM_NEW* adds or replaces, RTM_DEL* removes.
Message addressMessage(std::uint16_t type, unsigned interfaceIndex, const Address& address);
Message routeMessage(std::uint16_t type, std::uint32_t table, const Route& route, unsigned interfaceIndex);
Message ruleMessage(std::uint16_t type, const Rule& rule);
// A rule that looks up table for every packet carrying exactly mark.
Message markRuleMessage(std::uint16_t type, int family, std::uint32_t priority, std::uint32_t table, std::uint32_t mark);
// The route that delivers every destination locally ("local default dev lo").
Message localDefaultRouteMessage(std::uint16_t type, int family, std::uint32_t table, unsigned loopbackIndex);

}  // namespace kvr::platform::rtnl
