/*
 * Builds netlink requests, sends them to the kernel and reads back the answers. Message lays out
 * the netlink header, a family header and appended attributes in one growing buffer. Socket gives
 * each request a new sequence number, sends it and walks the reply datagrams, passing matching
 * answers to an optional callback until an acknowledgement or error, a done marker, or (for ask)
 * the first answer. Attributes and nestedText read attributes back out of answers. The builder
 * functions at the end describe addresses, routes and rules, and the same builder serves addition
 * and removal depending on the type given.
 */
#include "platform/ne/rtnetlink.h"

#include <linux/fib_rules.h>
#include <linux/if_addr.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace kvr::platform::rtnl {

namespace {

// Takes a positive errno value; the kernel's negative netlink errors are negated before they reach
// it.
std::error_code errnoCode(int value) { return {value, std::system_category()}; }

// The kernel answers at once; a wait this long means the answer is lost.
constexpr std::chrono::milliseconds kAnswerLimit{5000};

}  // namespace

// The buffer is NLMSG_SPACE(length), which is aligned, while nlmsg_len is the unaligned
// NLMSG_LENGTH, so attribute starts at the aligned end. NLM_F_REQUEST and NLM_F_ACK are always
// set, and the caller's flags are added to them. length must be the size of the family header.
Message::Message(std::uint16_t type, std::uint16_t flags, const void* header, std::size_t length)
    : buffer_(NLMSG_SPACE(length)) {
  auto* nl = hdr();
  nl->nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(length));
  nl->nlmsg_type = type;
  nl->nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | NLM_F_ACK | flags);
  std::memcpy(NLMSG_DATA(nl), header, length);
}

// Copies everything after the answer's netlink header, both the family header and its attributes,
// so a dumped object can be sent again under a new type and flags, for instance as a removal. The
// sequence number is set when the copy is sent.
Message Message::from(const nlmsghdr& answer, std::uint16_t type, std::uint16_t flags) {
  Message message(type, flags, NLMSG_DATA(&answer), answer.nlmsg_len - NLMSG_HDRLEN);
  return message;
}

// Each attribute starts at the aligned end of the message. For a 6-byte payload, rta_len is
// RTA_LENGTH(6)=10 and the buffer grows by RTA_SPACE(6)=12. nlmsg_len grows only to offset+10, and
// the next call aligns past the padding. The resize may move the buffer, so hdr() is fetched again
// afterwards.
void Message::attribute(std::uint16_t type, const void* data, std::size_t length) {
  std::size_t offset = NLMSG_ALIGN(hdr()->nlmsg_len);
  buffer_.resize(offset + RTA_SPACE(length));
  auto* rta = reinterpret_cast<rtattr*>(buffer_.data() + offset);
  rta->rta_type = type;
  rta->rta_len = static_cast<std::uint16_t>(RTA_LENGTH(length));
  std::memcpy(RTA_DATA(rta), data, length);
  hdr()->nlmsg_len = static_cast<std::uint32_t>(offset + RTA_LENGTH(length));
}

// Binding with a zero port id lets the kernel pick one. If socket or bind fails, fd_ stays -1,
// ok() is false and every exchange returns EBADF.
Socket::Socket(int protocol) : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol)) {
  if (fd_ < 0) return;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  // Strict checking makes the kernel filter a dump by the header's fields
  // (a route dump by its table); older kernels ignore it.
  int one = 1;
  (void)setsockopt(fd_, SOL_NETLINK, NETLINK_GET_STRICT_CHK, &one, sizeof one);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

std::error_code Socket::request(Message& message) { return exchange(message, nullptr); }

std::error_code Socket::dump(Message& message, const std::function<void(const nlmsghdr&)>& each) {
  // Replaces all the flags, which drops the acknowledgement request and any flags the caller set.
  // A dump ends with NLMSG_DONE, and errors still arrive as NLMSG_ERROR.
  message.hdr()->nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | NLM_F_DUMP);
  return exchange(message, &each);
}

std::error_code Socket::query(Message& message, const std::function<void(const nlmsghdr&)>& each) {
  return exchange(message, &each);
}

std::error_code Socket::exchange(Message& message, const std::function<void(const nlmsghdr&)>* each) {
  if (fd_ < 0) return errnoCode(EBADF);
  auto* nl = message.hdr();
  // Answers carrying another number belong to an earlier request, such as one that timed out, and
  // are skipped below.
  nl->nlmsg_seq = ++seq_;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd_, nl, nl->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) return errnoCode(errno);
  std::vector<std::uint8_t> reply(32768);
  // The deadline covers the whole exchange, not each datagram, so a dump spread over many
  // datagrams must finish within kAnswerLimit.
  const auto deadline = std::chrono::steady_clock::now() + kAnswerLimit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return errnoCode(ETIMEDOUT);
    pollfd ready{fd_, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    // An interrupted poll retries with the remaining time recomputed.
    if (polled < 0 && errno == EINTR) continue;
    if (polled < 0) return errnoCode(errno);
    if (polled == 0) return errnoCode(ETIMEDOUT);
    ssize_t got = ::recv(fd_, reply.data(), reply.size(), MSG_DONTWAIT);
    if (got < 0) {
      // With MSG_DONTWAIT, recv never blocks past the deadline. EAGAIN goes back to poll.
      if (errno == EINTR || errno == EAGAIN) continue;
      return errnoCode(errno);
    }
    // Walk the messages (NLMSG_OK's own test mixes signed and unsigned).
    std::size_t offset = 0;
    const auto total = static_cast<std::size_t>(got);
    // The last message's aligned length may pass the end: offset is checked first.
    while (offset <= total && total - offset >= sizeof(nlmsghdr)) {
      auto* answer = reinterpret_cast<nlmsghdr*>(reply.data() + offset);
      // A length shorter than a header, or one running past the datagram, ends the walk of this
      // datagram only. The outer loop then waits for the next one.
      if (answer->nlmsg_len < sizeof(nlmsghdr) || answer->nlmsg_len > total - offset) break;
      offset += NLMSG_ALIGN(answer->nlmsg_len);
      if (answer->nlmsg_seq != seq_) continue;
      // An acknowledgement is NLMSG_ERROR with error 0, and a failure carries a negative errno.
      // Either way the exchange ends.
      if (answer->nlmsg_type == NLMSG_ERROR) {
        if (answer->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return errnoCode(EPROTO);
        auto* error = static_cast<nlmsgerr*>(NLMSG_DATA(answer));
        return error->error == 0 ? std::error_code{} : errnoCode(-error->error);
      }
      // Ends a dump. A plain request is ended by its acknowledgement instead.
      if (answer->nlmsg_type == NLMSG_DONE) return {};
      // request passes a null callback, so any answers before the acknowledgement are dropped.
      if (each) (*each)(*answer);
    }
  }
}

std::error_code Socket::ask(Message& message, const std::function<void(const nlmsghdr&)>& each) {
  if (fd_ < 0) return errnoCode(EBADF);
  auto* nl = message.hdr();
  // Without NLM_F_ACK the kernel sends only the answer or an error, so there is no separate
  // acknowledgement left queued on the socket.
  nl->nlmsg_flags = static_cast<std::uint16_t>(nl->nlmsg_flags & ~NLM_F_ACK);
  nl->nlmsg_seq = ++seq_;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd_, nl, nl->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) return errnoCode(errno);
  // Aligned for the nlmsghdr cast below.
  alignas(nlmsghdr) std::uint8_t reply[8192];
  const auto deadline = std::chrono::steady_clock::now() + kAnswerLimit;
  for (;;) {
    // Queued already, as a rule; waited for only when it is not.
    ssize_t got = ::recv(fd_, reply, sizeof reply, MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    // On EAGAIN, polls for the remaining time and then retries the recv. A poll interrupted by
    // EINTR also ends in a retry.
    if (got < 0 && errno == EAGAIN) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return errnoCode(ETIMEDOUT);
      pollfd ready{fd_, POLLIN, 0};
      const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
      if (polled < 0 && errno != EINTR) return errnoCode(errno);
      if (polled == 0) return errnoCode(ETIMEDOUT);
      continue;
    }
    if (got < 0) return errnoCode(errno);
    std::size_t offset = 0;
    const auto total = static_cast<std::size_t>(got);
    while (offset <= total && total - offset >= sizeof(nlmsghdr)) {
      auto* answer = reinterpret_cast<nlmsghdr*>(reply + offset);
      if (answer->nlmsg_len < sizeof(nlmsghdr) || answer->nlmsg_len > total - offset) break;
      offset += NLMSG_ALIGN(answer->nlmsg_len);
      if (answer->nlmsg_seq != seq_) continue;  // left over from an earlier request
      if (answer->nlmsg_type == NLMSG_ERROR) {
        if (answer->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return errnoCode(EPROTO);
        auto* error = static_cast<nlmsgerr*>(NLMSG_DATA(answer));
        return error->error == 0 ? std::error_code{} : errnoCode(-error->error);
      }
      if (answer->nlmsg_type == NLMSG_DONE) return {};
      // The first answer with this sequence number ends the call, and the rest of the datagram is
      // discarded.
      each(*answer);
      return {};
    }
  }
}

// If the answer is shorter than the family header, items_ stays empty and every lookup returns
// nothing. The walk begins at the aligned end of the family header and stops at the first
// malformed length.
Attributes::Attributes(const nlmsghdr& answer, std::size_t headerLength) {
  if (answer.nlmsg_len < NLMSG_LENGTH(headerLength)) return;
  const auto* base = static_cast<const std::uint8_t*>(NLMSG_DATA(&answer));
  std::size_t offset = NLMSG_ALIGN(headerLength);
  const std::size_t total = answer.nlmsg_len - NLMSG_HDRLEN;
  while (total >= offset && total - offset >= sizeof(rtattr)) {
    const auto* rta = reinterpret_cast<const rtattr*>(base + offset);
    if (rta->rta_len < sizeof(rtattr) || rta->rta_len > total - offset) break;
    const auto* data = static_cast<const std::uint8_t*>(RTA_DATA(rta));
    // The payload excludes the rtattr header and the trailing padding: an rta_len of 10 yields 6
    // bytes.
    items_.emplace_back(rta->rta_type, std::vector<std::uint8_t>(data, data + (rta->rta_len - RTA_LENGTH(0))));
    offset += RTA_ALIGN(rta->rta_len);
  }
}

std::optional<std::vector<std::uint8_t>> Attributes::get(std::uint16_t type) const {
  for (const auto& [itemType, payload] : items_)
    if ((itemType & NLA_TYPE_MASK) == type) return payload;
  return std::nullopt;
}

std::optional<std::uint32_t> Attributes::u32(std::uint16_t type) const {
  auto payload = get(type);
  // Only a payload of exactly four bytes counts, and it is copied in host order.
  if (!payload || payload->size() != sizeof(std::uint32_t)) return std::nullopt;
  std::uint32_t value;
  std::memcpy(&value, payload->data(), sizeof value);
  return value;
}

std::string nestedText(const std::vector<std::uint8_t>& payload, std::uint16_t type) {
  std::size_t offset = 0;
  while (payload.size() - offset >= sizeof(rtattr)) {
    rtattr rta;
    // The attribute is copied into a local rtattr because the payload bytes carry no alignment
    // guarantee. strnlen bounds the text by the attribute even without a NUL.
    std::memcpy(&rta, payload.data() + offset, sizeof rta);
    if (rta.rta_len < sizeof(rtattr) || rta.rta_len > payload.size() - offset) break;
    if ((rta.rta_type & NLA_TYPE_MASK) == type) {
      const char* text = reinterpret_cast<const char*>(payload.data() + offset + RTA_LENGTH(0));
      return std::string(text, strnlen(text, rta.rta_len - RTA_LENGTH(0)));
    }
    offset += RTA_ALIGN(rta.rta_len);
    // Stops the subtraction in the loop condition from wrapping once offset passes the end.
    if (offset > payload.size()) break;
  }
  return {};
}

Message addressMessage(std::uint16_t type, unsigned interfaceIndex, const Address& address) {
  ifaddrmsg header{};
  header.ifa_family = static_cast<unsigned char>(address.family);
  header.ifa_prefixlen = static_cast<unsigned char>(address.prefix);
  // For IPv6, NODAD skips duplicate address detection, so the address is usable at once rather
  // than tentative.
  header.ifa_flags = address.family == AF_INET6 ? IFA_F_NODAD : 0;
  header.ifa_scope = RT_SCOPE_UNIVERSE;
  header.ifa_index = interfaceIndex;
  const bool adding = type == RTM_NEWADDR;
  Message message(type, adding ? NLM_F_CREATE | NLM_F_REPLACE : 0, &header, sizeof header);
  // IFA_LOCAL identifies the address for both add and delete; IFA_ADDRESS is sent only when
  // adding.
  message.attribute(IFA_LOCAL, address.bytes.data(), address.bytes.size());
  if (adding) message.attribute(IFA_ADDRESS, address.bytes.data(), address.bytes.size());
  return message;
}

Message routeMessage(std::uint16_t type, std::uint32_t table, const Route& route, unsigned interfaceIndex) {
  rtmsg header{};
  header.rtm_family = static_cast<unsigned char>(route.family);
  header.rtm_dst_len = static_cast<unsigned char>(route.prefix);
  // The table travels as a 32-bit RTA_TABLE with the header field left unspecified, so tables
  // above 255 also work.
  header.rtm_table = RT_TABLE_UNSPEC;
  header.rtm_protocol = RTPROT_STATIC;
  const bool deviceless = route.toss || route.blocked;
  // Throw and unreachable routes have no device and get universe scope with no RTA_OIF. A unicast
  // route on the interface, which has no gateway, gets link scope.
  header.rtm_scope = deviceless ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
  header.rtm_type = route.toss ? RTN_THROW : (route.blocked ? RTN_UNREACHABLE : RTN_UNICAST);
  const bool adding = type == RTM_NEWROUTE;
  Message message(type, adding ? NLM_F_CREATE | NLM_F_REPLACE : 0, &header, sizeof header);
  message.u32(RTA_TABLE, table);
  // A prefix of 0 is the default route and sends no RTA_DST. A removal sends no RTA_OIF.
  if (route.prefix > 0) message.attribute(RTA_DST, route.destination.data(), route.destination.size());
  if (adding && !deviceless) message.u32(RTA_OIF, interfaceIndex);
  return message;
}

Message ruleMessage(std::uint16_t type, const Rule& rule) {
  fib_rule_hdr header{};
  header.family = static_cast<unsigned char>(rule.family);
  header.action = FR_ACT_TO_TBL;
  const bool tunnelTable = rule.kind != RuleKind::mainWithoutDefault;
  // With the mark under a full mask, invert makes the rule match every packet whose mark differs,
  // so bypass-marked traffic skips the tunnel table.
  if (tunnelTable) header.flags = FIB_RULE_INVERT;
  // Rules use EXCL rather than REPLACE, so adding a rule identical to an existing one fails rather
  // than duplicating it.
  Message message(type, type == RTM_NEWRULE ? NLM_F_CREATE | NLM_F_EXCL : 0, &header, sizeof header);
  message.u32(FRA_PRIORITY, rule.priority);
  message.u32(FRA_TABLE, tunnelTable ? rule.table : RT_TABLE_MAIN);
  if (tunnelTable) {
    message.u32(FRA_FWMARK, rule.mark);
    message.u32(FRA_FWMASK, 0xffffffffu);
  }
  // A suppress_prefixlen of 0 rejects routes with prefix 0 found in that table, so lookups for
  // default routes fall through to later rules. This is set for mainWithoutDefault and
  // tunnelWithoutDefault.
  if (rule.kind != RuleKind::tunnel) message.u32(FRA_SUPPRESS_PREFIXLEN, 0);
  return message;
}

Message markRuleMessage(std::uint16_t type, int family, std::uint32_t priority, std::uint32_t table, std::uint32_t mark) {
  fib_rule_hdr header{};
  header.family = static_cast<unsigned char>(family);
  header.action = FR_ACT_TO_TBL;
  // Unlike ruleMessage there is no invert flag, so the rule matches only packets carrying exactly
  // mark.
  Message message(type, type == RTM_NEWRULE ? NLM_F_CREATE | NLM_F_EXCL : 0, &header, sizeof header);
  message.u32(FRA_PRIORITY, priority);
  message.u32(FRA_TABLE, table);
  message.u32(FRA_FWMARK, mark);
  message.u32(FRA_FWMASK, 0xffffffffu);
  return message;
}

Message localDefaultRouteMessage(std::uint16_t type, int family, std::uint32_t table, unsigned loopbackIndex) {
  rtmsg header{};
  header.rtm_family = static_cast<unsigned char>(family);
  header.rtm_table = RT_TABLE_UNSPEC;
  header.rtm_protocol = RTPROT_STATIC;
  // A local route of host scope without RTA_DST has prefix 0, so it matches every destination, and
  // the kernel delivers those packets through the loopback device.
  header.rtm_scope = RT_SCOPE_HOST;
  header.rtm_type = RTN_LOCAL;
  const bool adding = type == RTM_NEWROUTE;
  Message message(type, adding ? NLM_F_CREATE | NLM_F_REPLACE : 0, &header, sizeof header);
  message.u32(RTA_TABLE, table);
  message.u32(RTA_OIF, loopbackIndex);
  return message;
}

}  // namespace kvr::platform::rtnl
