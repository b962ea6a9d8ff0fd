// The readers of rule, route and link dumps take each answer on its own:
// what they keep of a well-formed one, and that an answer shorter than its
// family header is skipped without a byte read past its end (each answer
// lives in a buffer of exactly its length, so the sanitizer build sees any).
#include <arpa/inet.h>
#include <linux/fib_rules.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/ne/linux_tunnel.h"
#include "platform/ne/route_enforcement.h"

using namespace kvr::platform;

namespace {

// An answer of type: the family header, then attributes (type, payload).
class Answer {
 public:
  // Copies the family header and pads it with zeros up to NLMSG_ALIGN, so the first attribute
  // starts at an aligned offset. With a null header and length 0 the body starts empty, which
  // tunnelLink uses to build a nested attribute list.
  Answer(std::uint16_t type, const void* header, std::size_t length) : type_(type) {
    body_.assign(static_cast<const std::uint8_t*>(header), static_cast<const std::uint8_t*>(header) + length);
    body_.resize(NLMSG_ALIGN(length));
  }
  Answer& attribute(std::uint16_t type, std::vector<std::uint8_t> payload) {
    rtattr rta{};
    rta.rta_type = type;
    // RTA_LENGTH counts the rtattr header plus the payload, but not the padding: a 4-byte u32
    // gives 8, and "kvrtun4" with its NUL gives 12.
    rta.rta_len = static_cast<unsigned short>(RTA_LENGTH(payload.size()));
    const auto* raw = reinterpret_cast<const std::uint8_t*>(&rta);
    body_.insert(body_.end(), raw, raw + sizeof rta);
    body_.insert(body_.end(), payload.begin(), payload.end());
    // Pads to the next 4-byte boundary so the following attribute is aligned; "tun" plus its NUL
    // is already 4 bytes and needs none.
    body_.resize(RTA_ALIGN(body_.size()));
    return *this;
  }
  Answer& u32(std::uint16_t type, std::uint32_t value) {
    std::vector<std::uint8_t> payload(4);
    std::memcpy(payload.data(), &value, 4);
    return attribute(type, payload);
  }
  Answer& text(std::uint16_t type, const std::string& value) {
    // The payload includes the terminating NUL of the string.
    return attribute(type, std::vector<std::uint8_t>(value.c_str(), value.c_str() + value.size() + 1));
  }
  // Returns the family header and attributes without any netlink header, so one answer's body can
  // become another answer's nested attribute payload.
  std::vector<std::uint8_t> body() const { return body_; }
  // The answer cut to length bytes (header included), in a buffer of exactly that size.
  std::unique_ptr<std::uint8_t[]> cut(std::size_t length) const {
    // length must be at least NLMSG_HDRLEN, because the copy size below subtracts it; the loop of
    // the second test starts exactly there.
    auto bytes = std::make_unique<std::uint8_t[]>(length);
    nlmsghdr header{};
    // nlmsg_len states only the cut length, so a reader that trusts it is never told of more bytes
    // than the buffer holds.
    header.nlmsg_len = static_cast<std::uint32_t>(length);
    header.nlmsg_type = type_;
    std::memcpy(bytes.get(), &header, sizeof header);
    // Copies only as much of the body as fits: cutting a route answer to NLMSG_HDRLEN + 5 keeps
    // just the first 5 bytes of its rtmsg.
    std::memcpy(bytes.get() + NLMSG_HDRLEN, body_.data(), std::min(body_.size(), length - NLMSG_HDRLEN));
    return bytes;
  }
  // The full, uncut length; passing it to cut yields the whole well-formed answer.
  std::size_t length() const { return NLMSG_HDRLEN + body_.size(); }

 private:
  std::uint16_t type_;
  std::vector<std::uint8_t> body_;
};

// Views the bytes as a netlink message. The unique_ptr must outlive the reference, and here each
// temporary lives to the end of the statement that reads it.
const nlmsghdr& message(const std::unique_ptr<std::uint8_t[]>& bytes) {
  return *reinterpret_cast<const nlmsghdr*>(bytes.get());
}

std::vector<std::uint8_t> ipv4(const char* text) {
  std::vector<std::uint8_t> bytes(4);
  inet_pton(AF_INET, text, bytes.data());
  return bytes;
}

Answer mainRoute() {
  rtmsg header{};
  header.rtm_family = AF_INET;
  header.rtm_dst_len = 24;
  header.rtm_table = RT_TABLE_MAIN;
  header.rtm_type = RTN_UNICAST;
  Answer answer(RTM_NEWROUTE, &header, sizeof header);
  answer.u32(RTA_TABLE, RT_TABLE_MAIN).attribute(RTA_DST, ipv4("192.0.2.0"));
  return answer;
}

Answer tunnelRule(const LinuxTunnelOptions& options) {
  fib_rule_hdr header{};
  header.family = AF_INET;
  header.action = FR_ACT_TO_TBL;
  Answer answer(RTM_NEWRULE, &header, sizeof header);
  answer.u32(FRA_PRIORITY, options.rulePriority).u32(FRA_TABLE, options.routingTable);
  return answer;
}

// An IPv6 throw route whose header leaves the table unspecified; the tunnel's table appears only
// in its RTA_TABLE attribute.
Answer tunnelRoute(const LinuxTunnelOptions& options) {
  rtmsg header{};
  header.rtm_family = AF_INET6;
  header.rtm_table = RT_TABLE_UNSPEC;
  header.rtm_type = RTN_THROW;
  Answer answer(RTM_NEWROUTE, &header, sizeof header);
  answer.u32(RTA_TABLE, options.routingTable);
  return answer;
}

// A link whose IFLA_LINKINFO nests IFLA_INFO_KIND "tun". The nesting is built by a header-less
// Answer whose body becomes the nested payload.
Answer tunnelLink(int index, const std::string& name) {
  ifinfomsg header{};
  header.ifi_index = index;
  Answer kind(0, nullptr, 0);
  kind.text(IFLA_INFO_KIND, "tun");
  Answer answer(RTM_NEWLINK, &header, sizeof header);
  answer.text(IFLA_IFNAME, name).attribute(IFLA_LINKINFO, kind.body());
  return answer;
}

TEST(NetlinkAnswers, WellFormedAnswersAreRead) {
  const auto route = mainRoute();
  auto read = mainSpecificRoute(message(route.cut(route.length())), AF_INET);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, (rtnl::Route{AF_INET, ipv4("192.0.2.0"), 24, true}));
  // The same route asked for under AF_INET6 yields nothing, so the family must match.
  EXPECT_FALSE(mainSpecificRoute(message(route.cut(route.length())), AF_INET6));

  const LinuxTunnelOptions options;
  struct Case {
    const char* name;
    Answer answer;
    std::uint16_t removal;
  };
  const Case cases[] = {
      {"the tunnel's rule", tunnelRule(options), RTM_DELRULE},
      {"a route of the tunnel's table", tunnelRoute(options), RTM_DELROUTE},
      {"a TUN device of the tunnel's name", tunnelLink(37, "kvrtun4"), RTM_DELLINK},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    // Each well-formed answer yields a removal request whose netlink type is the matching delete.
    auto removal = leftoverRemoval(message(item.answer.cut(item.answer.length())), options);
    ASSERT_TRUE(removal);
    EXPECT_EQ(removal->hdr()->nlmsg_type, item.removal);
  }
  auto link = leftoverRemoval(message(tunnelLink(37, "kvrtun4").cut(tunnelLink(37, "kvrtun4").length())), options);
  ASSERT_TRUE(link);
  // The link removal names the device by the index that the answer carried.
  EXPECT_EQ(static_cast<const ifinfomsg*>(NLMSG_DATA(link->hdr()))->ifi_index, 37);
  const auto foreign = tunnelLink(38, "eth0");
  // A TUN link under another name and index is not the tunnel's, so nothing is removed.
  EXPECT_FALSE(leftoverRemoval(message(foreign.cut(foreign.length())), options));
}

// Every length from a bare netlink header up to one byte short of the
// family header: nothing is read, nothing is kept.
TEST(NetlinkAnswers, AnswersShorterThanTheirFamilyHeaderAreSkipped) {
  const LinuxTunnelOptions options;
  struct Case {
    const char* name;
    Answer answer;
    std::size_t header;
  };
  const Case cases[] = {
      {"route", mainRoute(), sizeof(rtmsg)},
      {"rule", tunnelRule(options), sizeof(fib_rule_hdr)},
      {"tunnel route", tunnelRoute(options), sizeof(rtmsg)},
      {"link", tunnelLink(37, "kvrtun4"), sizeof(ifinfomsg)},
  };
  for (const auto& item : cases) {
    // NLMSG_LENGTH adds the family header to NLMSG_HDRLEN. For rtmsg (12 bytes) the lengths run
    // from 16 to 27, every one short of a complete header.
    for (std::size_t length = NLMSG_HDRLEN; length < NLMSG_LENGTH(item.header); ++length) {
      SCOPED_TRACE(std::string(item.name) + ", " + std::to_string(length) + " bytes");
      // Each length gets its own exactly sized buffer, so any read past nlmsg_len lands outside
      // the allocation.
      auto bytes = item.answer.cut(length);
      EXPECT_FALSE(mainSpecificRoute(message(bytes), AF_INET));
      EXPECT_FALSE(leftoverRemoval(message(bytes), options));
    }
  }
}

}  // namespace
