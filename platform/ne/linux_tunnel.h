// The system's side of a tunnel session on Linux.
//
// The tunnel interface is a TUN device (IFF_TUN | IFF_NO_PI) that exists
// from the system's creation (made while the tunnel negotiates, down until
// the first settings) until the session ends. Its settings are applied
// through rtnetlink: the addresses on the device, the MTU, and the routes in
// a routing table of the tunnel's own, which one rule (IPv4 and IPv6)
// selects for every packet without the bypass mark. In that table the
// included routes lead into the device, while the excluded routes and the
// tunnel's remote address are "throw" routes: their packets fall through to
// the next rules and leave on the physical network. Connections with a
// required interface carry the bypass mark (platform/connection), so the
// tunnel's own UDP traffic never loops back into the device.
//
// Unless the profile includes all networks, two rules just ahead of the
// tunnel's look up the tunnel's table and then the main table, each without
// its default routes: the machine's specific routes (its local network) win
// over the tunnel's default route, the tunnel's host routes (its DNS
// servers) over the local network.
// Settings applied again change only what differs; the end of a session
// removes exactly what the session added. Where the device cannot have IPv6
// (IPv6 disabled on the machine or for new devices) the IPv6 addresses are
// skipped and each IPv6 route of the settings becomes an unreachable route:
// IPv6 that the tunnel would carry fails at once instead of leaving outside.
// While settings stand, an nftables table enforces the routes for sockets
// that skip them (route_enforcement.h).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/connection/connection.h"  // kBypassRoutingMark
#include "platform/dispatch/queue.h"
#include "platform/ne/provider.h"
#include "platform/ne/route_enforcement.h"
#include "platform/ne/rtnetlink.h"
#include "platform/ne/system_dns.h"
#include "platform/ne/tun_offload.h"
#include "platform/ne/tun_write_ring.h"

namespace kvr::platform {

struct LinuxTunnelOptions {
  // Name (or pattern with %d) of the TUN device.
  std::string interfaceName = "kvrtun%d";
  std::uint32_t routingTable = 19286;
  // The tunnel's rule; the two rules ahead of it take the two priorities below.
  std::uint32_t rulePriority = 19286;
  // DNS servers and match domains of the settings, given to the resolver
  // configuration of the machine by this function (it is not undone)...
  std::function<std::error_code(const std::string& interfaceName, const DNSSettings&)> applyDNS;
  // ...or, without it, through resolved or resolv.conf and undone at the end
  // (nothing: DNS settings are not applied).
  std::optional<SystemDNSOptions> systemDNS;
  // The nftables table (family inet) that enforces the tunnel's routes
  // (route_enforcement.h); empty: none.
  std::string enforcementTable = "kelvora_tunnel";
  // Packets of these marks pass that table: the tunnel's own flows and the
  // app proxy's excluded ones (the bypass mark). The app proxy's other
  // marks need no exemption: their packets go to the loopback device or
  // into the tunnel, and where a socket bound to the physical device carries
  // them out instead, they are what the table is for.
  std::vector<std::uint32_t> exemptMarks{kBypassRoutingMark};
  // Consecutive TCP/IPv4 segments written as one super-segment (a virtio
  // header on the device), and UDP/IPv4 datagrams as one super-datagram
  // where the kernel has USO; without, or where the kernel refuses the
  // header, every write is one plain packet and every read too.
  bool offloads = true;
  // With offloads: the device's own offloads on too (checksums left to us,
  // TCP/IPv4 super-segments and, where the kernel has it, UDP
  // super-datagrams of up to 64 KiB read at once and split into packets of
  // the MTU here). Without, or where the kernel refuses them, every read is
  // one plain packet.
  bool readOffloads = true;
  // Single packets written several at a time in one system call (io_uring)
  // where the kernel has it and writes a TUN device inline; else, or off,
  // one writev each.
  bool ringWrites = true;
};

// Removes what an earlier instance of the service left behind: the rules at
// the options' priorities, the routes of its table, its TUN devices (by name),
// its enforcement table and a resolv.conf it changed (from the backup).
void removeTunnelLeftovers(const LinuxTunnelOptions& options = {});
// The removal request for what one answer of a rule, route or link dump
// (answer.nlmsg_len bytes) describes, if it is such a leftover; an answer
// too short for its header describes none.
std::optional<rtnl::Message> leftoverRemoval(const nlmsghdr& answer, const LinuxTunnelOptions& options);

// What reads of a TUN device may be: super-segments of TCP/IPv4, of UDP.
struct TunReadSegmentation {
  bool tcp = false;
  bool udp = false;
};

// The packets of a TUN device: one reader thread serves readPackets().
//
// On a device with the virtio header, writes hand consecutive TCP/IPv4
// segments of one flow to the kernel as one super-segment (and UDP/IPv4
// datagrams as one super-datagram where the kernel has USO); with the
// device's offloads on, a read may be a super-segment, split here into
// packets no larger than the MTU (tun_offload.h), and checksums left to us
// are completed.
class TunPacketFlow final : public PacketFlow {
 public:
  struct Counts {
    std::uint64_t writes = 0;                // writes to the device that it took
    std::uint64_t packetsWritten = 0;        // packets handed to the device by them
    std::uint64_t superSegmentsWritten = 0;  // writes of coalesced segments
    std::uint64_t reads = 0;                 // reads of the device that returned a packet
    std::uint64_t packetsRead = 0;           // packets handed on from them
    std::uint64_t superSegmentsRead = 0;     // reads split into two or more packets
    std::uint64_t ringCalls = 0;             // submissions of several writes at once (io_uring)
    std::uint64_t ringWrites = 0;            // writes done by them (also counted in writes)
  };

  TunPacketFlow();
  ~TunPacketFlow() override;
  void readPackets(ReadCompletion completion) override;
  // Packets in slots of the reader's pool, with room for ESP around each.
  void readPacketBatch(BatchReadCompletion completion) override;
  void writePackets(const std::vector<std::vector<std::uint8_t>>& packets, const std::vector<int>& protocols) override;
  // Written from where they lie, coalesced as writePackets does.
  void writePacketViews(std::span<const std::span<const std::uint8_t>> packets) override;
  using Segmentation = TunReadSegmentation;

  // Starts serving the device (the descriptor stays the caller's); offloads:
  // the device was opened with IFF_VNET_HDR; segmentation: what of its own
  // offloads are on as well.
  // ringWrites: single packets may be written several at a time through
  // io_uring where the kernel has it and writes them inline.
  void attach(int fd, bool offloads = false, Segmentation segmentation = {}, bool ringWrites = true);
  // The device's MTU: no packet split from a read is larger.
  void setMTU(std::size_t mtu);
  // Stops the reader; pending reads are dropped.
  void close();
  Counts counts() const;
  // What reads may be (the device's offloads that are on).
  Segmentation segmentation() const;
  using WriteCoalescing = tunoffload::WriteCoalescing;
  // What writes still coalesce: TCP with the virtio header, UDP where the
  // kernel has USO; each until the kernel refuses it once.
  WriteCoalescing writeCoalescing() const;

 private:
  void run();
  // Reads the device into the batch's slots until it is empty (then
  // `drained`), the batch is full or too few slots are free for another
  // read (then `starved`); answers the number of reads that returned
  // something.
  std::size_t readBatch(std::uint8_t* buffer, std::size_t size, PacketBatch& batch, bool& starved, bool& drained);
  // The pool for packets of the MTU: the current one while its slots hold
  // them, else a new one (nothing when the system has no memory).
  std::shared_ptr<PacketPool> poolFor(std::size_t mtu);
  class PlainWrites;
  std::size_t writeThroughRing(int fd, std::span<const WriteRing::Write> writes, std::uint64_t& done);
  template <typename Packets>
  void writeAll(const Packets& packets);
  template <typename Packets>
  void writeOffloaded(int fd, const Packets& packets);
  bool offloads_ = false;
  Segmentation segmentation_;
  std::atomic<std::size_t> mtu_{65535};
  std::atomic<bool> coalesceTCP_{false}, coalesceUDP_{false};
  std::atomic<std::uint64_t> writes_{0}, packetsWritten_{0}, superSegmentsWritten_{0}, reads_{0}, packetsRead_{0}, superSegmentsRead_{0};
  std::atomic<std::uint64_t> ringCalls_{0}, ringWrites_{0};
  // Single packets several at a time through io_uring, while it serves.
  std::atomic<bool> ringWanted_{true};
  std::mutex ringMutex_;
  std::unique_ptr<WriteRing> ring_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  ReadCompletion pending_;
  BatchReadCompletion pendingBatch_;
  std::shared_ptr<PacketPool> pool_;  // the reader's
  int fd_ = -1;
  int stopFd_ = -1;
  bool stopping_ = false;
  std::thread reader_;
};

class LinuxTunnelSystem final : public TunnelSystem {
 public:
  using CancelHandler = std::function<void(std::error_code)>;
  using ReassertHandler = std::function<void(bool)>;

  LinuxTunnelSystem(std::shared_ptr<const ProtocolConfiguration> configuration, LinuxTunnelOptions options,
                    CancelHandler onCancel, ReassertHandler onReasserting);
  // Removes the rules and the device.
  ~LinuxTunnelSystem() override;

  std::shared_ptr<const ProtocolConfiguration> protocolConfiguration() const override { return configuration_; }
  void setTunnelNetworkSettings(std::shared_ptr<const TunnelNetworkSettings> settings,
                                std::function<void(std::error_code)> completion) override;
  PacketFlow& packetFlow() override { return flow_; }
  void cancelTunnelWithError(std::error_code error) override;
  void setReasserting(bool reasserting) override;

  // The device's name once created, else empty.
  std::string interfaceName() const;
  // Removes every setting and the device for good; later settings are
  // refused with ECANCELED.
  void removeAll();

 private:
  struct Applied;
  std::error_code apply(const TunnelNetworkSettings& settings);
  std::error_code createDevice();
  std::error_code enforce();
  void removeLocked();

  const std::shared_ptr<const ProtocolConfiguration> configuration_;
  const LinuxTunnelOptions options_;
  const CancelHandler onCancel_;
  const ReassertHandler onReasserting_;
  mutable std::mutex mutex_;
  std::unique_ptr<Applied> applied_;
  // The session's nft context, made and prepared on the settings queue
  // while the tunnel negotiates.
  std::unique_ptr<Nftables> nftables_;
  // The machine's DNS (systemDNS): prepared on the settings queue too.
  std::unique_ptr<SystemDNS> dns_;
  bool removed_ = false;
  TunPacketFlow flow_;
  std::unique_ptr<ThreadQueue> settingsQueue_;
};

}  // namespace kvr::platform
