// Packets in fixed-size slots of one mapped area, with room before and after
// each for what a tunnel wraps around it (an ESP header, its trailer): the
// TUN reader copies each packet it reads into a slot, the engine seals it
// there, the UDP sender sends it from there, and the slot is taken again
// for a later read. The area is mapped, not allocated on the heap, and its
// pages are given back when no slot is in use and the pool idles.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace kvr::platform {

class PacketPool {
 public:
  // `slots` slots of `slotSize` bytes: a packet starts `headroom` bytes into
  // its slot and may fill the rest but `tailroom` bytes. No slot at all
  // (valid() false) when the system has no memory for the area or the
  // geometry leaves no room for a packet.
  PacketPool(std::size_t slots, std::size_t slotSize, std::size_t headroom, std::size_t tailroom);
  ~PacketPool();
  PacketPool(const PacketPool&) = delete;
  PacketPool& operator=(const PacketPool&) = delete;

  bool valid() const { return area_ != nullptr; }
  // The largest packet a slot holds.
  std::size_t capacity() const { return capacity_; }
  std::size_t headroom() const { return headroom_; }
  std::size_t slotSize() const { return slotSize_; }
  std::size_t slots() const { return slots_; }
  // Slots free now.
  std::size_t available() const;
  // Takes a free slot: its number, or -1 when every slot is in use.
  std::int32_t take();
  // Gives slots back (each taken once before).
  void give(std::span<const std::int32_t> slots);
  // Waits until `count` slots are free or `milliseconds` have passed;
  // whether they are.
  bool waitAvailable(std::size_t count, int milliseconds);
  // Where the packet of a slot starts (headroom bytes into the slot).
  std::uint8_t* packetOf(std::int32_t slot) const { return area_ + static_cast<std::size_t>(slot) * slotSize_ + headroom_; }
  // Whether p lies in the pool's area.
  bool contains(const void* p) const {
    auto* byte = static_cast<const std::uint8_t*>(p);
    return area_ && byte >= area_ && byte < area_ + slots_ * slotSize_;
  }
  // Gives the area's pages back to the system when no slot is in use;
  // whether it did.
  bool release();

 private:
  std::uint8_t* area_ = nullptr;
  std::size_t slots_ = 0, slotSize_ = 0, headroom_ = 0, capacity_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable freed_;
  std::vector<std::int32_t> free_;  // last given back, first taken again
};

// Packets in order, each in a slot of one pool or in a buffer of the
// batch's own, with the protocol number the packet flow gives it. The
// slots go back to the pool when the batch goes.
class PacketBatch {
 public:
  struct Packet {
    std::uint8_t* data = nullptr;
    std::size_t size = 0;
    std::size_t headroom = 0;  // writable bytes before data
    std::size_t tailroom = 0;  // writable bytes after data + size
    int protocol = 0;
    std::int32_t slot = -1;  // -1: a buffer of the batch's own
  };

  PacketBatch() = default;
  explicit PacketBatch(std::shared_ptr<PacketPool> pool) : pool_(std::move(pool)) {}
  ~PacketBatch() { clear(); }
  PacketBatch(PacketBatch&& other) noexcept = default;
  PacketBatch& operator=(PacketBatch&& other) noexcept;
  PacketBatch(const PacketBatch&) = delete;
  PacketBatch& operator=(const PacketBatch&) = delete;

  // A packet of `size` bytes at the end, in a free slot of the pool, for
  // the caller to write: its bytes, or nullptr (nothing added) when the
  // batch has no pool, no slot is free or the packet exceeds a slot.
  std::uint8_t* append(std::size_t size, int protocol);
  // A copy of `packet` at the end, as append; false when refused.
  bool add(std::span<const std::uint8_t> packet, int protocol);
  // A packet in a buffer of the batch's own (no room around it).
  void adopt(std::vector<std::uint8_t> packet, int protocol);
  // Drops the packets from `count` on; their slots go back.
  void truncate(std::size_t count);
  void clear() { truncate(0); }

  std::size_t size() const { return packets_.size(); }
  bool empty() const { return packets_.empty(); }
  Packet& operator[](std::size_t i) { return packets_[i]; }
  const Packet& operator[](std::size_t i) const { return packets_[i]; }
  const std::shared_ptr<PacketPool>& pool() const { return pool_; }
  // Whether p lies in the memory of the batch's pool.
  bool inPool(const void* p) const { return pool_ && pool_->contains(p); }

 private:
  std::shared_ptr<PacketPool> pool_;
  std::vector<Packet> packets_;
  std::vector<std::vector<std::uint8_t>> owned_;
};

}  // namespace kvr::platform
