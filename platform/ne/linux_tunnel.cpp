#include "platform/ne/linux_tunnel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/fib_rules.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <utility>

#include "platform/connection/connection.h"  // kBypassRoutingMark
#include "platform/ne/route_enforcement.h"
#include "platform/ne/tunnel_dns.h"
#include "platform/ne/rtnetlink.h"
#include "platform/ne/tun_offload.h"
#include "platform/text/prefix_mask.h"

namespace kvr::platform {

namespace {

std::error_code errnoCode(int value) { return {value, std::system_category()}; }

constexpr std::size_t kMaxPacket = 65535;
constexpr std::size_t kReadBatch = 64;

std::optional<int> prefixOfMask(const std::string& mask) {
  in_addr address{};
  if (inet_pton(AF_INET, mask.c_str(), &address) != 1) return std::nullopt;
  std::uint32_t bits = ntohl(address.s_addr);
  int prefix = 0;
  while (prefix < 32 && (bits & (0x80000000u >> prefix))) ++prefix;
  if (bits != text::ipv4PrefixMask(prefix)) return std::nullopt;
  return prefix;
}

std::optional<std::vector<std::uint8_t>> addressBytes(int family, const std::string& text) {
  std::vector<std::uint8_t> bytes(family == AF_INET ? 4 : 16);
  if (inet_pton(family, text.c_str(), bytes.data()) != 1) return std::nullopt;
  return bytes;
}

// Whether the device can hold IPv6: not so when IPv6 is disabled for new
// devices (net.ipv6.conf.default) or for this one, or absent from the kernel.
bool ipv6Available(const std::string& device) {
  std::ifstream file("/proc/sys/net/ipv6/conf/" + device + "/disable_ipv6");
  int disabled = 1;
  return file && (file >> disabled) && disabled == 0;
}

// What a set of settings puts on the device and into the table.
struct Wanted {
  std::vector<rtnl::Address> addresses;
  std::vector<rtnl::Route> routes;
};

// The whole settings checked before anything is applied; nothing when one
// part is malformed. Without ipv6 the IPv6 part is checked, its addresses
// are left out and its routes become unreachable routes.
std::optional<Wanted> wantedFor(const TunnelNetworkSettings& settings, bool ipv6) {
  Wanted wanted;
  auto route = [&](int family, const std::string& text, int prefix, bool toss, bool blocked = false) {
    auto bytes = addressBytes(family, text);
    if (!bytes || prefix < 0 || prefix > (family == AF_INET ? 32 : 128)) return false;
    rtnl::Route next{family, std::move(*bytes), prefix, toss, blocked};
    // The kernel keeps the last of two routes to one destination.
    auto same = std::find_if(wanted.routes.begin(), wanted.routes.end(), [&](const auto& r) { return r.sameDestination(next); });
    if (same != wanted.routes.end()) wanted.routes.erase(same);
    wanted.routes.push_back(std::move(next));
    return true;
  };
  auto address = [&](int family, const std::string& text, int prefix) {
    auto bytes = addressBytes(family, text);
    if (!bytes || prefix < 0 || prefix > (family == AF_INET ? 32 : 128)) return false;
    wanted.addresses.push_back({family, std::move(*bytes), prefix});
    return true;
  };
  if (const auto& v4 = settings.ipv4Settings) {
    if (v4->addresses.size() != v4->subnetMasks.size()) return std::nullopt;
    for (std::size_t i = 0; i < v4->addresses.size(); ++i) {
      auto prefix = prefixOfMask(v4->subnetMasks[i]);
      if (!prefix || !address(AF_INET, v4->addresses[i], *prefix)) return std::nullopt;
    }
    for (const auto& [routes, toss] : {std::pair{&v4->includedRoutes, false}, std::pair{&v4->excludedRoutes, true}}) {
      for (const auto& r : *routes) {
        auto prefix = prefixOfMask(r.destinationSubnetMask);
        if (!prefix || !route(AF_INET, r.destinationAddress, *prefix, toss)) return std::nullopt;
      }
    }
  }
  if (!settings.tunnelRemoteAddress.empty() && addressBytes(AF_INET, settings.tunnelRemoteAddress))
    route(AF_INET, settings.tunnelRemoteAddress, 32, true);
  if (const auto& v6 = settings.ipv6Settings) {
    if (v6->addresses.size() != v6->networkPrefixLengths.size()) return std::nullopt;
    const auto withoutIPv6 = wanted.addresses.size();
    for (std::size_t i = 0; i < v6->addresses.size(); ++i)
      if (!address(AF_INET6, v6->addresses[i], v6->networkPrefixLengths[i])) return std::nullopt;
    if (!ipv6) wanted.addresses.resize(withoutIPv6);
    for (const auto& r : v6->includedRoutes)
      if (!route(AF_INET6, r.destinationAddress, r.destinationNetworkPrefixLength, false, !ipv6)) return std::nullopt;
  }
  return wanted;
}

// The rules of a tunnel, in the order they are added. Without ipv6 the
// tunnel's IPv6 routes are unreachable routes, which a rule that suppresses
// default routes does not pass over (only routes found suppress): the first
// rule would hold the local network's IPv6 too, so it is left out for IPv6.
std::vector<rtnl::Rule> rulesFor(const LinuxTunnelOptions& options, bool includeAllNetworks, bool ipv6) {
  std::vector<rtnl::Rule> rules;
  for (int family : {AF_INET, AF_INET6}) {
    if (!includeAllNetworks) {
      if (family == AF_INET || ipv6)
        rules.push_back({family, rtnl::RuleKind::tunnelWithoutDefault, options.rulePriority - 2, options.routingTable, kBypassRoutingMark});
      rules.push_back({family, rtnl::RuleKind::mainWithoutDefault, options.rulePriority - 1, RT_TABLE_MAIN, 0});
    }
    rules.push_back({family, rtnl::RuleKind::tunnel, options.rulePriority, options.routingTable, kBypassRoutingMark});
  }
  return rules;
}

// Whether name is one the options give a device ("kvrtun%d": kvrtun and digits).
bool deviceNameMatches(const std::string& pattern, const std::string& name) {
  auto at = pattern.find("%d");
  if (at == std::string::npos) return name == pattern;
  const std::string head = pattern.substr(0, at), tail = pattern.substr(at + 2);
  if (name.size() <= head.size() + tail.size() || name.compare(0, head.size(), head) != 0 ||
      name.compare(name.size() - tail.size(), tail.size(), tail) != 0)
    return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(head.size()),
                     name.end() - static_cast<std::ptrdiff_t>(tail.size()), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

struct LinuxTunnelSystem::Applied {
  int fd = -1;
  std::string name;
  unsigned index = 0;
  std::vector<rtnl::Address> addresses;
  std::vector<rtnl::Route> routes;
  std::vector<rtnl::Rule> rules;
  bool rulesAdded = false;
  std::vector<std::string> dnsServers;  // of the settings, for the enforcement
  bool enforced = false;
};

// --- packet flow ---

TunPacketFlow::TunPacketFlow() : stopFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

TunPacketFlow::~TunPacketFlow() {
  close();
  if (stopFd_ >= 0) ::close(stopFd_);
}

void TunPacketFlow::attach(int fd, bool offloads, Segmentation segmentation, bool ringWrites) {
  std::lock_guard lock(mutex_);
  if (fd_ >= 0 || stopping_) return;
  ringWanted_.store(ringWrites, std::memory_order_relaxed);
  fd_ = fd;
  offloads_ = offloads;
  segmentation_ = offloads ? segmentation : Segmentation{};
  // The kernel takes UDP super-datagrams where it has USO: where it took
  // the device's USO offload.
  coalesceTCP_.store(offloads, std::memory_order_relaxed);
  coalesceUDP_.store(segmentation_.udp, std::memory_order_relaxed);
  reader_ = std::thread([this] { run(); });
  pthread_setname_np(reader_.native_handle(), "tun-reader");
}

void TunPacketFlow::close() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    pending_ = nullptr;
    pendingBatch_ = nullptr;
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
    pendingBatch_ = nullptr;
  }
  wake_.notify_all();
}

void TunPacketFlow::readPacketBatch(BatchReadCompletion completion) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    pendingBatch_ = std::move(completion);
    pending_ = nullptr;
  }
  wake_.notify_all();
}

TunPacketFlow::Counts TunPacketFlow::counts() const {
  Counts counts;
  counts.writes = writes_.load(std::memory_order_relaxed);
  counts.packetsWritten = packetsWritten_.load(std::memory_order_relaxed);
  counts.superSegmentsWritten = superSegmentsWritten_.load(std::memory_order_relaxed);
  counts.reads = reads_.load(std::memory_order_relaxed);
  counts.packetsRead = packetsRead_.load(std::memory_order_relaxed);
  counts.superSegmentsRead = superSegmentsRead_.load(std::memory_order_relaxed);
  counts.ringCalls = ringCalls_.load(std::memory_order_relaxed);
  counts.ringWrites = ringWrites_.load(std::memory_order_relaxed);
  return counts;
}

TunPacketFlow::Segmentation TunPacketFlow::segmentation() const {
  std::lock_guard lock(mutex_);
  return segmentation_;
}

void TunPacketFlow::setMTU(std::size_t mtu) { mtu_.store(mtu, std::memory_order_relaxed); }

TunPacketFlow::WriteCoalescing TunPacketFlow::writeCoalescing() const {
  return {coalesceTCP_.load(std::memory_order_relaxed), coalesceUDP_.load(std::memory_order_relaxed)};
}

void TunPacketFlow::writePackets(const std::vector<std::vector<std::uint8_t>>& packets, const std::vector<int>&) {
  writeAll(packets);
}

void TunPacketFlow::writePacketViews(std::span<const std::span<const std::uint8_t>> packets) { writeAll(packets); }

// Single packets written in the batch's order: gathered, and several at a
// time handed to the kernel in one call through the flow's write ring
// where it has one (each still one write of the device, done inline and
// in order); one writev each where it has none. The ring is opened at the
// first batch that gathers two and given up for good when the kernel
// refuses it or does not write inline.
class TunPacketFlow::PlainWrites {
 public:
  PlainWrites(TunPacketFlow& flow, int fd) : flow_(flow), fd_(fd) {}
  // packet goes next, behind header when there is one.
  void add(const tunoffload::VirtioHeader* header, std::span<const std::uint8_t> packet) {
    if (count_ == WriteRing::kEntries) flush();
    iovec* parts = parts_[count_];
    int used = 0;
    if (header) parts[used++] = {const_cast<tunoffload::VirtioHeader*>(header), sizeof *header};
    parts[used++] = {const_cast<std::uint8_t*>(packet.data()), packet.size()};
    writes_[count_++] = {parts, used};
  }
  // Writes what was gathered.
  void flush() {
    if (count_ == 0) return;
    std::size_t next = 0;
    if (count_ > 1) next = flow_.writeThroughRing(fd_, std::span(writes_, count_), done_);
    for (; next < count_; ++next)
      if (::writev(fd_, writes_[next].parts, writes_[next].count) >= 0) ++done_;
    count_ = 0;
  }
  // Packets written so far.
  std::uint64_t done() const { return done_; }

 private:
  TunPacketFlow& flow_;
  const int fd_;
  iovec parts_[WriteRing::kEntries][2];
  WriteRing::Write writes_[WriteRing::kEntries];
  std::size_t count_ = 0;
  std::uint64_t done_ = 0;
};

// Through the ring, in order, as long as it writes; answers how many of
// writes it has dealt with (those written are counted in done, those that
// failed are dropped as a failed writev drops them), and the rest are the
// caller's.
std::size_t TunPacketFlow::writeThroughRing(int fd, std::span<const WriteRing::Write> writes, std::uint64_t& done) {
  std::lock_guard lock(ringMutex_);
  if (!ringWanted_.load(std::memory_order_relaxed)) return 0;
  if (!ring_) {
    ring_ = WriteRing::open();
    if (!ring_) {
      ringWanted_.store(false, std::memory_order_relaxed);
      return 0;
    }
  }
  int results[WriteRing::kEntries];
  const auto outcome = ring_->write(fd, writes, std::span(results, writes.size()));
  if (!outcome.submitted || !outcome.inline_) {
    ring_.reset();
    ringWanted_.store(false, std::memory_order_relaxed);
    if (!outcome.submitted) return 0;
  }
  ringCalls_.fetch_add(1, std::memory_order_relaxed);
  std::size_t dealt = 0;
  std::uint64_t written = 0;
  for (; dealt < writes.size(); ++dealt) {
    if (results[dealt] == -ECANCELED) break;  // after a failed write: left to the caller
    if (results[dealt] >= 0) ++written;
  }
  ringWrites_.fetch_add(written, std::memory_order_relaxed);
  done += written;
  return dealt;
}

template <typename Packets>
void TunPacketFlow::writeAll(const Packets& packets) {
  int fd;
  bool offloads;
  {
    std::lock_guard lock(mutex_);
    fd = stopping_ ? -1 : fd_;
    offloads = offloads_;
  }
  if (fd < 0) return;
  if (offloads) return writeOffloaded(fd, packets);
  PlainWrites plain(*this, fd);
  for (const auto& packet : packets) plain.add(nullptr, packet);
  plain.flush();
  writes_.fetch_add(plain.done(), std::memory_order_relaxed);
  packetsWritten_.fetch_add(plain.done(), std::memory_order_relaxed);
}

// Runs of one flow go as one super-segment or super-datagram, everything
// else as it is, in the batch's order. A kind of super-packet that the
// kernel refuses (EINVAL: a kernel without it) is not tried again; the
// refused run goes out packet by packet.
template <typename Packets>
void TunPacketFlow::writeOffloaded(int fd, const Packets& packets) {
  static const tunoffload::VirtioHeader plainHeader{};
  std::array<iovec, 2 + tunoffload::kMaxCoalesced> parts;
  std::uint64_t writes = 0, written = 0, supers = 0;
  PlainWrites plain(*this, fd);
  for (std::size_t i = 0; i < packets.size();) {
    const auto what = writeCoalescing();
    const std::size_t run = what.tcp || what.udp ? tunoffload::coalescibleRun(packets, i, what) : 1;
    if (run < 2) {
      plain.add(&plainHeader, packets[i]);
      ++i;
      continue;
    }
    // The single packets before it go first.
    plain.flush();
    // One header for the run, then each packet's payload in place.
    auto super = tunoffload::superHeader(packets, i, run);
    parts[0] = {&super.virtio, sizeof super.virtio};
    parts[1] = {super.headers.data(), super.headerSize};
    for (std::size_t k = 0; k < run; ++k) {
      const auto& packet = packets[i + k];
      parts[2 + k] = {const_cast<std::uint8_t*>(packet.data()) + super.headerSize, packet.size() - super.headerSize};
    }
    if (::writev(fd, parts.data(), static_cast<int>(2 + run)) >= 0) {
      ++writes;
      written += run;
      ++supers;
    } else if (errno == EINVAL) {
      (super.headers[9] == IPPROTO_TCP ? coalesceTCP_ : coalesceUDP_).store(false, std::memory_order_relaxed);
      for (std::size_t k = 0; k < run; ++k) plain.add(&plainHeader, packets[i + k]);
    }
    i += run;
  }
  plain.flush();
  writes += plain.done();
  written += plain.done();
  writes_.fetch_add(writes, std::memory_order_relaxed);
  packetsWritten_.fetch_add(written, std::memory_order_relaxed);
  superSegmentsWritten_.fetch_add(supers, std::memory_order_relaxed);
}

namespace {

// The buffer that one read of the device fills: up to 64 KiB behind the
// virtio header. Mapped at the first packet, its pages given back after a
// while without packets: an idle tunnel keeps none of it resident.
class ReadBuffer {
 public:
  static constexpr std::size_t kSize = kMaxPacket + tunoffload::kVirtioHeaderSize;
  ReadBuffer() = default;
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;
  ~ReadBuffer() {
    if (data_) ::munmap(data_, kSize);
  }
  // The buffer, mapped if need be; nothing when the system has no memory.
  std::uint8_t* get() {
    if (!data_) {
      void* mapped = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (mapped == MAP_FAILED) return nullptr;
      data_ = static_cast<std::uint8_t*>(mapped);
    }
    return data_;
  }
  // A read has filled some of it.
  void used() { resident_ = true; }
  // Whether pages may be resident since the last release.
  bool resident() const { return resident_; }
  void release() {
    if (data_) ::madvise(data_, kSize, MADV_DONTNEED);
    resident_ = false;
  }

 private:
  std::uint8_t* data_ = nullptr;
  bool resident_ = false;
};

// How long the reader waits for packets before it gives its buffer's pages back.
constexpr int kIdleReleaseMilliseconds = 1000;
// How long it waits at most for slots before it looks at the device again.
constexpr int kStarvedWaitMilliseconds = 100;

}  // namespace

// Slots of the reader's pool: room for the ESP header before each packet
// and its trailer after it; as many as about 2 MiB hold, 32 to 512 (a
// batch, the one forwarded and those the UDP sender has yet to send).
constexpr std::size_t kSlotHeadroom = 32, kSlotTailroom = 64;
constexpr std::size_t kPoolBytes = 2u << 20, kMinSlots = 32, kMaxSlots = 512;

// Packets one read may become: a super-segment of 64 KiB split at the MTU
// with headers of up to 120 bytes; one without the device's segmentation.
std::size_t slotsPerRead(std::size_t mtu, bool segmenting, std::size_t slots) {
  if (!segmenting) return 1;
  if (mtu <= 120 + 64) return slots;
  return std::min(slots, (kMaxPacket + mtu - 121) / (mtu - 120));
}

std::shared_ptr<PacketPool> TunPacketFlow::poolFor(std::size_t mtu) {
  const std::size_t slotSize = (kSlotHeadroom + std::max<std::size_t>(mtu, 1) + kSlotTailroom + 63) / 64 * 64;
  if (pool_ && pool_->slotSize() == slotSize) return pool_;
  const std::size_t slots = std::clamp(kPoolBytes / slotSize, kMinSlots, kMaxSlots);
  try {
    auto pool = std::make_shared<PacketPool>(slots, slotSize, kSlotHeadroom, kSlotTailroom);
    if (!pool->valid()) return nullptr;
    pool_ = std::move(pool);  // batches still out keep the old one
  } catch (...) {
    return nullptr;
  }
  return pool_;
}

// The reader keeps one batch read ahead: while the consumer handles a batch,
// the next one is read, so a read request finds its packets waiting instead
// of starting a poll and the reads. Nothing beyond that one batch is taken
// from the device. The device is read until it is empty or the batch holds
// kReadBatch packets (a super-segment read last may take it beyond); the
// reader polls only when a read finds nothing, and after a batch that
// emptied the device it polls before it reads again: a consumer that runs
// on this thread (and so reads nothing meanwhile) would otherwise find the
// device empty once more with a read. Packets are copied once,
// from the read buffer into slots of the pool; while too few slots are free
// for another read (the batches before still being sent), the device is
// left to hold what comes.
void TunPacketFlow::run() {
  ReadBuffer buffer;
  PacketBatch batch;
  bool poolUsed = false;
  bool drained = false;  // the last read found the device empty
  for (;;) {
    if (!batch.empty()) {
      ReadCompletion completion;
      BatchReadCompletion batchCompletion;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return stopping_ || pending_ || pendingBatch_; });
        if (stopping_) return;
        completion = std::exchange(pending_, nullptr);
        batchCompletion = std::exchange(pendingBatch_, nullptr);
      }
      // A consumer that throws loses its batch; the reader goes on.
      try {
        if (batchCompletion) {
          batchCompletion(std::exchange(batch, PacketBatch{}));
        } else {
          std::vector<std::vector<std::uint8_t>> packets;
          std::vector<int> protocols;
          packets.reserve(batch.size());
          protocols.reserve(batch.size());
          for (std::size_t i = 0; i < batch.size(); ++i) {
            packets.emplace_back(batch[i].data, batch[i].data + batch[i].size);
            protocols.push_back(batch[i].protocol);
          }
          batch.clear();
          completion(std::move(packets), std::move(protocols));
        }
      } catch (...) {
      }
      batch.clear();
      continue;
    }
    if (drained) {
      // Wait for the device, and give the buffers' pages back when nothing
      // comes for a while.
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
      const int ready = ::poll(fds, 2, buffer.resident() || poolUsed ? kIdleReleaseMilliseconds : -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (ready == 0) {
        buffer.release();
        // Slots still out (a batch not yet sent) keep it for the next turn.
        if (pool_ && pool_->release()) poolUsed = false;
      }
      if (fds[1].revents) return;
      drained = false;
      continue;
    }
    std::uint8_t* data = buffer.get();
    auto pool = data ? poolFor(mtu_.load(std::memory_order_relaxed)) : nullptr;
    if (!pool) {
      // No memory for the buffer: the device drops what comes meanwhile.
      pollfd stop{stopFd_, POLLIN, 0};
      if (::poll(&stop, 1, kIdleReleaseMilliseconds) > 0) return;
      continue;
    }
    batch = PacketBatch(pool);
    bool starved = false;
    if (readBatch(data, ReadBuffer::kSize, batch, starved, drained) > 0) {
      buffer.used();
      poolUsed = true;
    }
    if (!batch.empty()) continue;
    if (starved) {
      // Every slot is still on its way out: wait for some to come back.
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
      }
      (void)pool->waitAvailable(slotsPerRead(mtu_.load(std::memory_order_relaxed), segmentation_.tcp || segmentation_.udp, pool->slots()),
                                kStarvedWaitMilliseconds);
      continue;
    }
    // Nothing read and not starved: the device is empty, or the read
    // failed otherwise; either way the next turn waits for it.
    drained = true;
  }
}

std::size_t TunPacketFlow::readBatch(std::uint8_t* buffer, std::size_t size, PacketBatch& batch, bool& starved, bool& drained) {
  const std::size_t mtu = mtu_.load(std::memory_order_relaxed);
  const std::size_t perRead = slotsPerRead(mtu, offloads_ && (segmentation_.tcp || segmentation_.udp), batch.pool()->slots());
  std::uint64_t reads = 0, superSegments = 0;
  const std::size_t before = batch.size();
  try {
    while (batch.size() < kReadBatch) {
      if (batch.pool()->available() < perRead) {
        starved = true;
        break;
      }
      const ssize_t got = ::read(fd_, buffer, size);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        drained = true;
        break;
      }
      ++reads;
      const std::span<const std::uint8_t> read(buffer, static_cast<std::size_t>(got));
      if (!offloads_) {
        // Refused (larger than a slot): dropped, as a full device drops.
        (void)batch.add(read, protocolOfVersionByte(buffer[0]));
      } else {
        const auto split = tunoffload::splitRead(read, mtu, batch);
        if (!split) continue;  // refused: dropped, as a full device drops
        if (*split > 1) ++superSegments;
      }
    }
  } catch (...) {
    // Out of memory: the packets read so far are dropped, as a full device would.
    batch.clear();
  }
  reads_.fetch_add(reads, std::memory_order_relaxed);
  superSegmentsRead_.fetch_add(superSegments, std::memory_order_relaxed);
  packetsRead_.fetch_add(batch.size() - std::min(before, batch.size()), std::memory_order_relaxed);
  return reads;
}

// --- system ---

LinuxTunnelSystem::LinuxTunnelSystem(std::shared_ptr<const ProtocolConfiguration> configuration, LinuxTunnelOptions options,
                                     CancelHandler onCancel, ReassertHandler onReasserting)
    : configuration_(std::move(configuration)),
      options_(std::move(options)),
      onCancel_(std::move(onCancel)),
      onReasserting_(std::move(onReasserting)),
      settingsQueue_(std::make_unique<ThreadQueue>("kelvora.tunnel-settings")) {
  // The queue's thread lives in this thread's network namespace, as the
  // device, the routes and the table do. While the tunnel negotiates, it
  // creates the device (down, without addresses or routes: nothing is
  // routed into it before the settings) and prepares the nft context and
  // the DNS backup, whose syncs would otherwise delay the settings. A
  // device that cannot be made now is tried again by the first settings,
  // which report why.
  settingsQueue_->async([this] {
    std::lock_guard lock(mutex_);
    if (!removed_ && !applied_) (void)createDevice();
  });
  if (!options_.enforcementTable.empty()) {
    settingsQueue_->async([this] {
      auto nftables = std::make_unique<Nftables>();
      nftables->prepare(options_.enforcementTable);
      std::lock_guard lock(mutex_);
      nftables_ = std::move(nftables);
    });
  }
  if (!options_.applyDNS && options_.systemDNS) {
    settingsQueue_->async([this] {
      auto dns = std::make_unique<SystemDNS>(*options_.systemDNS);
      bool removed = false;
      {
        std::lock_guard lock(mutex_);
        removed = removed_;
      }
      if (!removed) dns->prepare();
      std::unique_lock lock(mutex_);
      if (!removed_ && !dns_) {
        dns_ = std::move(dns);
        return;
      }
      lock.unlock();
      dns->revert();  // removed meanwhile: nothing is kept for it
    });
  }
}

LinuxTunnelSystem::~LinuxTunnelSystem() {
  settingsQueue_.reset();  // waits for a settings call in progress
  removeAll();
}

void LinuxTunnelSystem::cancelTunnelWithError(std::error_code error) {
  if (onCancel_) onCancel_(error);
}

void LinuxTunnelSystem::setReasserting(bool reasserting) {
  // Back after a recovery, perhaps on another network: the local network's
  // routes that the enforcement lets pass are read again.
  if (!reasserting) {
    settingsQueue_->async([this] {
      std::lock_guard lock(mutex_);
      if (applied_ && applied_->enforced) (void)enforce();
    });
  }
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
    try {
      if (settings) {
        error = apply(*settings);
      } else {
        removeAll();
      }
    } catch (...) {
      // The provider still hears back, and stops the tunnel on the error.
      error = std::make_error_code(std::errc::not_enough_memory);
    }
    if (completion) completion(error);
  });
}

std::error_code LinuxTunnelSystem::createDevice() {
  // With offloads the device carries a virtio header, for the writes of
  // super-segments, and takes on checksums and TCP/IPv4 segmentation for
  // the reads (TUN_F_TSO_ECN: the split keeps CWR on the first segment
  // only, as the kernel's own segmentation does), and UDP segmentation
  // where the kernel has it (6.2 on; both families or none). TCP/IPv6
  // never enters the tunnel, so its segmentation stays with the kernel.
  // Where the kernel refuses those offloads, reads stay plain
  // (TUNSETOFFLOAD 0: checksums and segmentation done before a packet
  // reaches the device); where it refuses even that, the device is opened
  // again without the header.
  constexpr unsigned kTCP = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO_ECN;
  constexpr unsigned kUSO4 = 0x20, kUSO6 = 0x40;  // TUN_F_USO4, TUN_F_USO6, newer than this system's headers
  ifreq request{};
  unsigned segmented = 0;
  auto offload = [&](int fd) {
    for (unsigned flags : {kTCP | kUSO4 | kUSO6, kTCP})
      if (::ioctl(fd, TUNSETOFFLOAD, flags) == 0) return flags;
    return 0u;
  };
  auto open = [&](bool offloads) -> int {
    int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -errno;
    request = {};
    request.ifr_flags = static_cast<short>(IFF_TUN | IFF_NO_PI | (offloads ? IFF_VNET_HDR : 0));
    std::strncpy(request.ifr_name, options_.interfaceName.c_str(), IFNAMSIZ - 1);
    bool ok = ::ioctl(fd, TUNSETIFF, &request) == 0;
    if (ok && offloads) {
      segmented = options_.readOffloads ? offload(fd) : 0;
      ok = segmented != 0 || ::ioctl(fd, TUNSETOFFLOAD, 0u) == 0;
    }
    if (!ok) {
      int error = errno;
      ::close(fd);
      return -error;
    }
    return fd;
  };
  bool offloads = options_.offloads;
  int fd = open(offloads);
  if (fd < 0 && offloads) {
    offloads = false;
    segmented = 0;
    fd = open(false);
  }
  if (fd < 0) return errnoCode(-fd);
  applied_ = std::make_unique<Applied>();
  applied_->fd = fd;
  applied_->name = request.ifr_name;
  applied_->index = if_nametoindex(request.ifr_name);
  flow_.attach(fd, offloads, {(segmented & TUN_F_TSO4) != 0, (segmented & kUSO4) != 0}, options_.ringWrites);
  return {};
}

std::error_code LinuxTunnelSystem::apply(const TunnelNetworkSettings& settings) {
  std::lock_guard lock(mutex_);
  if (removed_) return errnoCode(ECANCELED);
  if (!applied_) {
    if (auto error = createDevice()) return error;
  }
  auto& applied = *applied_;
  const bool ipv6 = ipv6Available(applied.name);
  auto wanted = wantedFor(settings, ipv6);
  if (!wanted) return errnoCode(EINVAL);
  rtnl::Socket netlink;
  if (!netlink.ok()) return errnoCode(errno);

  // The device: MTU and up.
  {
    ifinfomsg header{};
    header.ifi_family = AF_UNSPEC;
    header.ifi_index = static_cast<int>(applied.index);
    header.ifi_flags = IFF_UP;
    header.ifi_change = IFF_UP;
    rtnl::Message message(RTM_NEWLINK, 0, &header, sizeof header);
    const int mtu = settings.mtu.value_or(1500);
    message.u32(IFLA_MTU, static_cast<std::uint32_t>(mtu));
    // Before the device's: a smaller MTU holds for the packets still to be
    // split at once; a larger one only once the kernel sends larger ones.
    if (mtu > 0) flow_.setMTU(static_cast<std::size_t>(mtu));
    if (auto error = netlink.request(message)) return error;
  }

  // Everything wanted is added or replaced first, so that no packet finds a
  // gap; what the new settings no longer hold goes afterwards.
  for (const auto& address : wanted->addresses) {
    auto message = rtnl::addressMessage(RTM_NEWADDR, applied.index, address);
    if (auto error = netlink.request(message)) return error;
    if (std::find(applied.addresses.begin(), applied.addresses.end(), address) == applied.addresses.end())
      applied.addresses.push_back(address);
  }
  for (const auto& route : wanted->routes) {
    auto message = rtnl::routeMessage(RTM_NEWROUTE, options_.routingTable, route, applied.index);
    if (auto error = netlink.request(message)) {
      if (route.family == AF_INET6 && error == std::errc::address_family_not_supported) continue;  // no IPv6 here
      return error;
    }
    auto same = std::find_if(applied.routes.begin(), applied.routes.end(), [&](const auto& r) { return r.sameDestination(route); });
    if (same != applied.routes.end()) {
      *same = route;
    } else {
      applied.routes.push_back(route);
    }
  }
  std::erase_if(applied.addresses, [&](const rtnl::Address& address) {
    if (std::find(wanted->addresses.begin(), wanted->addresses.end(), address) != wanted->addresses.end()) return false;
    auto message = rtnl::addressMessage(RTM_DELADDR, applied.index, address);
    (void)netlink.request(message);
    return true;
  });
  std::erase_if(applied.routes, [&](const rtnl::Route& route) {
    if (std::any_of(wanted->routes.begin(), wanted->routes.end(), [&](const auto& r) { return r.sameDestination(route); }))
      return false;
    auto message = rtnl::routeMessage(RTM_DELROUTE, options_.routingTable, route, applied.index);
    (void)netlink.request(message);
    return true;
  });

  // The rules, once (see rtnl::RuleKind).
  if (!applied.rulesAdded) {
    for (const auto& rule : rulesFor(options_, configuration_ && configuration_->includeAllNetworks, ipv6)) {
      auto message = rtnl::ruleMessage(RTM_NEWRULE, rule);
      auto error = netlink.request(message);
      if (rule.family == AF_INET6 && error == std::errc::address_family_not_supported) continue;  // no IPv6 here
      if (error && error != std::errc::file_exists) return error;
      applied.rules.push_back(rule);
    }
    applied.rulesAdded = true;
  }

  applied.dnsServers = settings.dnsSettings ? settings.dnsSettings->servers : std::vector<std::string>{};
  publishTunnelDNSServers(this, applied.dnsServers);
  if (auto error = enforce()) return error;

  if (options_.applyDNS) {
    if (settings.dnsSettings)
      if (auto error = options_.applyDNS(applied.name, *settings.dnsSettings)) return error;
  } else if (options_.systemDNS) {
    if (!dns_) dns_ = std::make_unique<SystemDNS>(*options_.systemDNS);
    if (settings.dnsSettings) {
      if (auto error = dns_->apply(applied.index, *settings.dnsSettings)) return error;
    } else {
      dns_->revert();
    }
  }
  return {};
}

// Installs (or replaces) the enforcement of what is applied now.
std::error_code LinuxTunnelSystem::enforce() {
  if (options_.enforcementTable.empty() || !applied_) return {};
  const bool all = configuration_ && configuration_->includeAllNetworks;
  Enforcement enforcement;
  enforcement.table = options_.enforcementTable;
  enforcement.device = applied_->name;
  enforcement.tunnelled = tunnelledRanges(applied_->routes, all ? std::vector<rtnl::Route>{} : mainSpecificRoutes(), all);
  enforcement.dnsServers = applied_->dnsServers;
  enforcement.exemptMarks = options_.exemptMarks;
  auto error = nftables_ ? installEnforcement(*nftables_, enforcement) : installEnforcement(enforcement);
  if (!error) applied_->enforced = true;
  return error;
}

void LinuxTunnelSystem::removeAll() {
  std::lock_guard lock(mutex_);
  removeLocked();
}

void LinuxTunnelSystem::removeLocked() {
  removed_ = true;
  flow_.close();
  withdrawTunnelDNSServers(this);
  if (dns_) dns_->revert();
  if (!applied_) return;
  rtnl::Socket netlink;
  if (netlink.ok()) {
    for (auto rule = applied_->rules.rbegin(); rule != applied_->rules.rend(); ++rule) {
      auto message = rtnl::ruleMessage(RTM_DELRULE, *rule);
      (void)netlink.request(message);
    }
    // Throw routes are bound to no device: they would outlive it.
    for (const auto& route : applied_->routes) {
      auto message = rtnl::routeMessage(RTM_DELROUTE, options_.routingTable, route, applied_->index);
      (void)netlink.request(message);
    }
  }
  ::close(applied_->fd);  // the device goes, and its addresses with it
  // The enforcement goes last: until the routes are gone it holds.
  if (applied_->enforced) {
    if (nftables_) {
      removeEnforcement(*nftables_, options_.enforcementTable);
    } else {
      removeEnforcement(options_.enforcementTable);
    }
  }
  applied_.reset();
}

std::optional<rtnl::Message> leftoverRemoval(const nlmsghdr& answer, const LinuxTunnelOptions& options) {
  switch (answer.nlmsg_type) {
    case RTM_NEWRULE: {
      if (answer.nlmsg_len < NLMSG_LENGTH(sizeof(fib_rule_hdr))) return std::nullopt;
      fib_rule_hdr header;
      std::memcpy(&header, NLMSG_DATA(&answer), sizeof header);
      rtnl::Attributes attributes(answer, sizeof(fib_rule_hdr));
      auto priority = attributes.u32(FRA_PRIORITY).value_or(0);
      auto table = attributes.u32(FRA_TABLE).value_or(header.table);
      bool suppressing = attributes.u32(FRA_SUPPRESS_PREFIXLEN) == std::optional<std::uint32_t>(0);
      bool tunnel = priority == options.rulePriority && table == options.routingTable;
      bool main = priority == options.rulePriority - 1 && table == RT_TABLE_MAIN && suppressing;
      bool tunnelFirst = priority == options.rulePriority - 2 && table == options.routingTable && suppressing;
      if (!tunnel && !main && !tunnelFirst) return std::nullopt;
      return rtnl::Message::from(answer, RTM_DELRULE, 0);
    }
    case RTM_NEWROUTE: {
      if (answer.nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return std::nullopt;
      rtmsg header;
      std::memcpy(&header, NLMSG_DATA(&answer), sizeof header);
      rtnl::Attributes attributes(answer, sizeof(rtmsg));
      if (attributes.u32(RTA_TABLE).value_or(header.rtm_table) != options.routingTable) return std::nullopt;
      return rtnl::Message::from(answer, RTM_DELROUTE, 0);
    }
    case RTM_NEWLINK: {
      if (answer.nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return std::nullopt;
      ifinfomsg header;
      std::memcpy(&header, NLMSG_DATA(&answer), sizeof header);
      rtnl::Attributes attributes(answer, sizeof(ifinfomsg));
      auto name = attributes.get(IFLA_IFNAME);
      auto info = attributes.get(IFLA_LINKINFO);
      if (!name || !info) return std::nullopt;
      std::string text(name->begin(), name->end());
      text = text.c_str();  // without the final NUL
      if (!deviceNameMatches(options.interfaceName, text) || rtnl::nestedText(*info, IFLA_INFO_KIND) != "tun")
        return std::nullopt;
      ifinfomsg doomedLink{};
      doomedLink.ifi_family = AF_UNSPEC;
      doomedLink.ifi_index = header.ifi_index;
      return rtnl::Message(RTM_DELLINK, 0, &doomedLink, sizeof doomedLink);
    }
    default:
      return std::nullopt;
  }
}

void removeTunnelLeftovers(const LinuxTunnelOptions& options) {
  rtnl::Socket netlink;
  if (netlink.ok()) {
    std::vector<rtnl::Message> doomed;
    auto collect = [&](const nlmsghdr& answer) {
      if (auto removal = leftoverRemoval(answer, options)) doomed.push_back(std::move(*removal));
    };
    for (int family : {AF_INET, AF_INET6}) {
      fib_rule_hdr rules{};
      rules.family = static_cast<unsigned char>(family);
      rtnl::Message dumpRules(RTM_GETRULE, 0, &rules, sizeof rules);
      (void)netlink.dump(dumpRules, collect);
      rtmsg routes{};
      routes.rtm_family = static_cast<unsigned char>(family);
      rtnl::Message dumpRoutes(RTM_GETROUTE, 0, &routes, sizeof routes);
      dumpRoutes.u32(RTA_TABLE, options.routingTable);
      (void)netlink.dump(dumpRoutes, collect);
    }
    ifinfomsg links{};
    rtnl::Message dumpLinks(RTM_GETLINK, 0, &links, sizeof links);
    (void)netlink.dump(dumpLinks, collect);
    for (auto& message : doomed) (void)netlink.request(message);
  }
  removeEnforcement(options.enforcementTable);
  restoreResolvConf(options.systemDNS.value_or(SystemDNSOptions{}));
}

}  // namespace kvr::platform
