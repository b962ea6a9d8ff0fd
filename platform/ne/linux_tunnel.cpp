#include "platform/ne/linux_tunnel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/fib_rules.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <linux/if_addr.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/connection/connection.h"  // kBypassRoutingMark

namespace kvr::platform {

void wipe(std::string& text) {
  volatile char* bytes = text.data();
  for (std::size_t i = 0; i < text.size(); ++i) bytes[i] = 0;
  text.clear();
}

namespace {

std::error_code errnoCode(int value) { return {value, std::system_category()}; }

constexpr std::size_t kMaxPacket = 65535;
constexpr std::size_t kReadBatch = 64;

// One rtnetlink request at a time, each acknowledged.
class Rtnetlink {
 public:
  Rtnetlink() : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {
    if (fd_ >= 0) {
      sockaddr_nl local{};
      local.nl_family = AF_NETLINK;
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        ::close(fd_);
        fd_ = -1;
      }
    }
  }
  ~Rtnetlink() {
    if (fd_ >= 0) ::close(fd_);
  }
  Rtnetlink(const Rtnetlink&) = delete;
  Rtnetlink& operator=(const Rtnetlink&) = delete;
  bool ok() const { return fd_ >= 0; }

  // A message under construction: header, family header, attributes.
  class Message {
   public:
    Message(std::uint16_t type, std::uint16_t flags, const void* header, std::size_t length) : buffer_(NLMSG_SPACE(length)) {
      auto* nl = hdr();
      nl->nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(length));
      nl->nlmsg_type = type;
      nl->nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | NLM_F_ACK | flags);
      std::memcpy(NLMSG_DATA(nl), header, length);
    }
    void attribute(std::uint16_t type, const void* data, std::size_t length) {
      std::size_t offset = NLMSG_ALIGN(hdr()->nlmsg_len);
      buffer_.resize(offset + RTA_SPACE(length));
      auto* rta = reinterpret_cast<rtattr*>(buffer_.data() + offset);
      rta->rta_type = type;
      rta->rta_len = static_cast<std::uint16_t>(RTA_LENGTH(length));
      std::memcpy(RTA_DATA(rta), data, length);
      hdr()->nlmsg_len = static_cast<std::uint32_t>(offset + RTA_LENGTH(length));
    }
    void u32(std::uint16_t type, std::uint32_t value) { attribute(type, &value, sizeof value); }
    nlmsghdr* hdr() { return reinterpret_cast<nlmsghdr*>(buffer_.data()); }

   private:
    std::vector<std::uint8_t> buffer_;
  };

  std::error_code send(Message& message) {
    auto* nl = message.hdr();
    nl->nlmsg_seq = ++seq_;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd_, nl, nl->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) return errnoCode(errno);
    std::vector<std::uint8_t> reply(8192);
    for (;;) {
      ssize_t got = ::recv(fd_, reply.data(), reply.size(), 0);
      if (got < 0) {
        if (errno == EINTR) continue;
        return errnoCode(errno);
      }
      // Walk the messages (NLMSG_OK's own test mixes signed and unsigned).
      std::size_t offset = 0;
      const auto total = static_cast<std::size_t>(got);
      while (total - offset >= sizeof(nlmsghdr)) {
        auto* answer = reinterpret_cast<nlmsghdr*>(reply.data() + offset);
        if (answer->nlmsg_len < sizeof(nlmsghdr) || answer->nlmsg_len > total - offset) break;
        if (answer->nlmsg_seq == seq_ && answer->nlmsg_type == NLMSG_ERROR &&
            answer->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
          auto* error = static_cast<nlmsgerr*>(NLMSG_DATA(answer));
          return error->error == 0 ? std::error_code{} : errnoCode(-error->error);
        }
        offset += NLMSG_ALIGN(answer->nlmsg_len);
      }
    }
  }

 private:
  int fd_;
  std::uint32_t seq_ = 0;
};

std::optional<int> prefixOfMask(const std::string& mask) {
  in_addr address{};
  if (inet_pton(AF_INET, mask.c_str(), &address) != 1) return std::nullopt;
  std::uint32_t bits = ntohl(address.s_addr);
  int prefix = 0;
  while (prefix < 32 && (bits & (0x80000000u >> prefix))) ++prefix;
  std::uint32_t expected = prefix == 0 ? 0 : 0xffffffffu << (32 - prefix);
  if (bits != expected) return std::nullopt;
  return prefix;
}

struct Route {
  int family;
  std::vector<std::uint8_t> destination;  // 4 or 16 bytes
  int prefix;
  bool toss;  // a throw route: fall through to the next rule
};

std::optional<std::vector<std::uint8_t>> addressBytes(int family, const std::string& text) {
  std::vector<std::uint8_t> bytes(family == AF_INET ? 4 : 16);
  if (inet_pton(family, text.c_str(), bytes.data()) != 1) return std::nullopt;
  return bytes;
}

}  // namespace

struct LinuxTunnelSystem::Applied {
  int fd = -1;
  std::string name;
  unsigned index = 0;
  std::vector<Route> routes;
  struct Address {
    int family;
    std::vector<std::uint8_t> bytes;
    int prefix;
  };
  std::vector<Address> addresses;
  bool rules = false;
};

// --- packet flow ---

TunPacketFlow::TunPacketFlow() : stopFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

TunPacketFlow::~TunPacketFlow() {
  close();
  if (stopFd_ >= 0) ::close(stopFd_);
}

void TunPacketFlow::attach(int fd) {
  std::lock_guard lock(mutex_);
  if (fd_ >= 0 || stopping_) return;
  fd_ = fd;
  reader_ = std::thread([this] { run(); });
}

void TunPacketFlow::close() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    pending_ = nullptr;
  }
  std::uint64_t one = 1;
  if (stopFd_ >= 0) (void)!::write(stopFd_, &one, sizeof one);
  wake_.notify_all();
  if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
}

void TunPacketFlow::readPackets(ReadCompletion completion) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    pending_ = std::move(completion);
  }
  wake_.notify_all();
}

void TunPacketFlow::writePackets(const std::vector<std::vector<std::uint8_t>>& packets, const std::vector<int>&) {
  int fd;
  {
    std::lock_guard lock(mutex_);
    fd = stopping_ ? -1 : fd_;
  }
  if (fd < 0) return;
  for (const auto& packet : packets) (void)!::write(fd, packet.data(), packet.size());
}

void TunPacketFlow::run() {
  std::vector<std::uint8_t> buffer(kMaxPacket);
  for (;;) {
    ReadCompletion completion;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || pending_; });
      if (stopping_) return;
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    std::vector<std::vector<std::uint8_t>> packets;
    std::vector<int> protocols;
    while (packets.size() < kReadBatch) {
      ssize_t got = ::read(fd_, buffer.data(), buffer.size());
      if (got <= 0) break;
      std::vector<std::uint8_t> packet(buffer.begin(), buffer.begin() + got);
      protocols.push_back((packet[0] >> 4) == 6 ? kProtocolIPv6 : kProtocolIPv4);
      packets.push_back(std::move(packet));
    }
    if (packets.empty()) continue;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      completion = std::exchange(pending_, nullptr);
    }
    if (completion) completion(std::move(packets), std::move(protocols));
  }
}

// --- system ---

LinuxTunnelSystem::LinuxTunnelSystem(std::shared_ptr<const ProtocolConfiguration> configuration, LinuxTunnelOptions options,
                                     CancelHandler onCancel, ReassertHandler onReasserting)
    : configuration_(std::move(configuration)),
      options_(std::move(options)),
      onCancel_(std::move(onCancel)),
      onReasserting_(std::move(onReasserting)),
      settingsQueue_(std::make_unique<ThreadQueue>("kelvora.tunnel-settings")) {}

LinuxTunnelSystem::~LinuxTunnelSystem() {
  settingsQueue_.reset();  // waits for a settings call in progress
  removeAll();
}

void LinuxTunnelSystem::cancelTunnelWithError(std::error_code error) {
  if (onCancel_) onCancel_(error);
}

void LinuxTunnelSystem::setReasserting(bool reasserting) {
  if (onReasserting_) onReasserting_(reasserting);
}

std::string LinuxTunnelSystem::interfaceName() const {
  std::lock_guard lock(mutex_);
  return applied_ ? applied_->name : std::string();
}

void LinuxTunnelSystem::setTunnelNetworkSettings(std::shared_ptr<const TunnelNetworkSettings> settings,
                                                 std::function<void(std::error_code)> completion) {
  settingsQueue_->async([this, settings = std::move(settings), completion = std::move(completion)] {
    std::error_code error;
    if (settings) {
      error = apply(*settings);
    } else {
      removeAll();
    }
    if (completion) completion(error);
  });
}

std::error_code LinuxTunnelSystem::createDevice() {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errnoCode(errno);
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(request.ifr_name, options_.interfaceName.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &request) != 0) {
    int error = errno;
    ::close(fd);
    return errnoCode(error);
  }
  applied_ = std::make_unique<Applied>();
  applied_->fd = fd;
  applied_->name = request.ifr_name;
  applied_->index = if_nametoindex(request.ifr_name);
  flow_.attach(fd);
  return {};
}

std::error_code LinuxTunnelSystem::apply(const TunnelNetworkSettings& settings) {
  std::lock_guard lock(mutex_);
  if (removed_) return errnoCode(ECANCELED);
  if (!applied_) {
    if (auto error = createDevice()) return error;
  }
  Rtnetlink netlink;
  if (!netlink.ok()) return errnoCode(errno);
  auto& applied = *applied_;

  // Forget what an earlier call applied; the device stays.
  for (const auto& route : applied.routes) {
    rtmsg header{};
    header.rtm_family = static_cast<unsigned char>(route.family);
    header.rtm_dst_len = static_cast<unsigned char>(route.prefix);
    header.rtm_table = RT_TABLE_UNSPEC;
    header.rtm_type = route.toss ? RTN_THROW : RTN_UNICAST;
    Rtnetlink::Message message(RTM_DELROUTE, 0, &header, sizeof header);
    message.u32(RTA_TABLE, options_.routingTable);
    if (route.prefix > 0) message.attribute(RTA_DST, route.destination.data(), route.destination.size());
    (void)netlink.send(message);
  }
  applied.routes.clear();
  for (const auto& address : applied.addresses) {
    ifaddrmsg header{};
    header.ifa_family = static_cast<unsigned char>(address.family);
    header.ifa_prefixlen = static_cast<unsigned char>(address.prefix);
    header.ifa_index = applied.index;
    Rtnetlink::Message message(RTM_DELADDR, 0, &header, sizeof header);
    message.attribute(IFA_LOCAL, address.bytes.data(), address.bytes.size());
    (void)netlink.send(message);
  }
  applied.addresses.clear();

  // The device: MTU and up.
  {
    ifinfomsg header{};
    header.ifi_family = AF_UNSPEC;
    header.ifi_index = static_cast<int>(applied.index);
    header.ifi_flags = IFF_UP;
    header.ifi_change = IFF_UP;
    Rtnetlink::Message message(RTM_NEWLINK, 0, &header, sizeof header);
    message.u32(IFLA_MTU, static_cast<std::uint32_t>(settings.mtu.value_or(1500)));
    if (auto error = netlink.send(message)) return error;
  }

  auto addAddress = [&](int family, const std::string& text, int prefix) -> std::error_code {
    auto bytes = addressBytes(family, text);
    if (!bytes) return errnoCode(EINVAL);
    ifaddrmsg header{};
    header.ifa_family = static_cast<unsigned char>(family);
    header.ifa_prefixlen = static_cast<unsigned char>(prefix);
    header.ifa_flags = family == AF_INET6 ? IFA_F_NODAD : 0;
    header.ifa_scope = RT_SCOPE_UNIVERSE;
    header.ifa_index = applied.index;
    Rtnetlink::Message message(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE, &header, sizeof header);
    message.attribute(IFA_LOCAL, bytes->data(), bytes->size());
    message.attribute(IFA_ADDRESS, bytes->data(), bytes->size());
    if (auto error = netlink.send(message)) return error;
    applied.addresses.push_back({family, *bytes, prefix});
    return {};
  };
  auto addRoute = [&](int family, const std::string& text, int prefix, bool toss) -> std::error_code {
    auto bytes = addressBytes(family, text);
    if (!bytes || prefix < 0 || prefix > (family == AF_INET ? 32 : 128)) return errnoCode(EINVAL);
    rtmsg header{};
    header.rtm_family = static_cast<unsigned char>(family);
    header.rtm_dst_len = static_cast<unsigned char>(prefix);
    header.rtm_table = RT_TABLE_UNSPEC;
    header.rtm_protocol = RTPROT_STATIC;
    header.rtm_scope = toss ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
    header.rtm_type = toss ? RTN_THROW : RTN_UNICAST;
    Rtnetlink::Message message(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_REPLACE, &header, sizeof header);
    message.u32(RTA_TABLE, options_.routingTable);
    if (prefix > 0) message.attribute(RTA_DST, bytes->data(), bytes->size());
    if (!toss) message.u32(RTA_OIF, applied.index);
    if (auto error = netlink.send(message)) return error;
    applied.routes.push_back({family, *bytes, prefix, toss});
    return {};
  };

  if (const auto& v4 = settings.ipv4Settings) {
    if (v4->addresses.size() != v4->subnetMasks.size()) return errnoCode(EINVAL);
    for (std::size_t i = 0; i < v4->addresses.size(); ++i) {
      auto prefix = prefixOfMask(v4->subnetMasks[i]);
      if (!prefix) return errnoCode(EINVAL);
      if (auto error = addAddress(AF_INET, v4->addresses[i], *prefix)) return error;
    }
    for (const auto& [routes, toss] : {std::pair{&v4->includedRoutes, false}, std::pair{&v4->excludedRoutes, true}}) {
      for (const auto& route : *routes) {
        auto prefix = prefixOfMask(route.destinationSubnetMask);
        if (!prefix) return errnoCode(EINVAL);
        if (auto error = addRoute(AF_INET, route.destinationAddress, *prefix, toss)) return error;
      }
    }
  }
  if (!settings.tunnelRemoteAddress.empty() && addressBytes(AF_INET, settings.tunnelRemoteAddress)) {
    if (auto error = addRoute(AF_INET, settings.tunnelRemoteAddress, 32, true)) return error;
  }
  if (const auto& v6 = settings.ipv6Settings) {
    if (v6->addresses.size() != v6->networkPrefixLengths.size()) return errnoCode(EINVAL);
    for (std::size_t i = 0; i < v6->addresses.size(); ++i)
      if (auto error = addAddress(AF_INET6, v6->addresses[i], v6->networkPrefixLengths[i])) return error;
    for (const auto& route : v6->includedRoutes)
      if (auto error = addRoute(AF_INET6, route.destinationAddress, route.destinationNetworkPrefixLength, false)) return error;
  }

  // The rules: every packet without the bypass mark looks up the tunnel's table.
  if (!applied.rules) {
    for (int family : {AF_INET, AF_INET6}) {
      fib_rule_hdr header{};
      header.family = static_cast<unsigned char>(family);
      header.action = FR_ACT_TO_TBL;
      header.flags = FIB_RULE_INVERT;
      Rtnetlink::Message message(RTM_NEWRULE, NLM_F_CREATE | NLM_F_EXCL, &header, sizeof header);
      message.u32(FRA_TABLE, options_.routingTable);
      message.u32(FRA_PRIORITY, options_.rulePriority);
      message.u32(FRA_FWMARK, kBypassRoutingMark);
      message.u32(FRA_FWMASK, 0xffffffffu);
      auto error = netlink.send(message);
      if (family == AF_INET6 && error == std::errc::address_family_not_supported) continue;  // no IPv6 here
      if (error && error != std::errc::file_exists) return error;
    }
    applied.rules = true;
  }

  if (settings.dnsSettings && options_.applyDNS) {
    if (auto error = options_.applyDNS(applied.name, *settings.dnsSettings)) return error;
  }
  return {};
}

void LinuxTunnelSystem::removeAll() {
  std::lock_guard lock(mutex_);
  removeLocked();
}

void LinuxTunnelSystem::removeLocked() {
  removed_ = true;
  flow_.close();
  if (!applied_) return;
  if (applied_->rules) {
    Rtnetlink netlink;
    for (int family : {AF_INET, AF_INET6}) {
      fib_rule_hdr header{};
      header.family = static_cast<unsigned char>(family);
      header.action = FR_ACT_TO_TBL;
      header.flags = FIB_RULE_INVERT;
      Rtnetlink::Message message(RTM_DELRULE, 0, &header, sizeof header);
      message.u32(FRA_TABLE, options_.routingTable);
      message.u32(FRA_PRIORITY, options_.rulePriority);
      message.u32(FRA_FWMARK, kBypassRoutingMark);
      message.u32(FRA_FWMASK, 0xffffffffu);
      if (netlink.ok()) (void)netlink.send(message);
    }
  }
  ::close(applied_->fd);  // the device goes, and its addresses and routes with it
  applied_.reset();
}

}  // namespace kvr::platform
