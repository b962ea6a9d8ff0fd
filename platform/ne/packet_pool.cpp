/*
 * A fixed number of equal packet slots in one anonymous mapping, handed out by index, and batches
 * whose packets lie in those slots or in vectors they own. take and give move indices through a
 * free list under the mutex; give wakes waitAvailable; release hands the pages back only while
 * every slot is free.
 */
#include "platform/ne/packet_pool.h"

#include <sys/mman.h>

#include <chrono>
#include <cstring>

namespace kvr::platform {

PacketPool::PacketPool(std::size_t slots, std::size_t slotSize, std::size_t headroom, std::size_t tailroom) {
  // On zero or too many slots, or no room for a packet beside headroom and tailroom, the pool
  // keeps no mapping and no free slot, so take answers -1.
  if (slots == 0 || slots > 1u << 20 || headroom + tailroom >= slotSize) return;
  void* mapped = ::mmap(nullptr, slots * slotSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return;
  // If reserving the free list throws, the mapping is undone and the pool stays empty.
  try {
    free_.reserve(slots);
  } catch (...) {
    ::munmap(mapped, slots * slotSize);
    return;
  }
  area_ = static_cast<std::uint8_t*>(mapped);
  slots_ = slots;
  slotSize_ = slotSize;
  headroom_ = headroom;
  capacity_ = slotSize - headroom - tailroom;
  // Pushed in descending order: take pops from the back, so slot 0 goes out first.
  for (std::size_t i = slots; i-- > 0;) free_.push_back(static_cast<std::int32_t>(i));
}

PacketPool::~PacketPool() {
  if (area_) ::munmap(area_, slots_ * slotSize_);
}

std::size_t PacketPool::available() const {
  std::lock_guard lock(mutex_);
  return free_.size();
}

std::int32_t PacketPool::take() {
  std::lock_guard lock(mutex_);
  if (free_.empty()) return -1;
  const auto slot = free_.back();
  free_.pop_back();
  return slot;
}

void PacketPool::give(std::span<const std::int32_t> slots) {
  if (slots.empty()) return;
  {
    std::lock_guard lock(mutex_);
    for (auto slot : slots) free_.push_back(slot);  // reserved for every slot: never allocates
  }
  freed_.notify_all();
}

bool PacketPool::waitAvailable(std::size_t count, int milliseconds) {
  std::unique_lock lock(mutex_);
  return freed_.wait_for(lock, std::chrono::milliseconds(milliseconds), [&] { return free_.size() >= count; });
}

bool PacketPool::release() {
  std::lock_guard lock(mutex_);
  if (!area_ || free_.size() != slots_) return false;
  ::madvise(area_, slots_ * slotSize_, MADV_DONTNEED);
  return true;
}

PacketBatch& PacketBatch::operator=(PacketBatch&& other) noexcept {
  if (this != &other) {
    clear();
    pool_ = std::move(other.pool_);
    packets_ = std::move(other.packets_);
    owned_ = std::move(other.owned_);
  }
  return *this;
}

std::uint8_t* PacketBatch::append(std::size_t size, int protocol) {
  if (!pool_ || size > pool_->capacity()) return nullptr;
  packets_.reserve(packets_.size() + 1);  // before the slot: a failure here loses none
  const auto slot = pool_->take();
  if (slot < 0) return nullptr;
  std::uint8_t* data = pool_->packetOf(slot);
  // Tailroom is what the slot has left: slot 2048, headroom 64, size 1400 leaves 584.
  packets_.push_back({data, size, pool_->headroom(), pool_->slotSize() - pool_->headroom() - size, protocol, slot});
  return data;
}

bool PacketBatch::add(std::span<const std::uint8_t> packet, int protocol) {
  std::uint8_t* data = append(packet.size(), protocol);
  if (!data) return false;
  if (!packet.empty()) std::memcpy(data, packet.data(), packet.size());
  return true;
}

void PacketBatch::adopt(std::vector<std::uint8_t> packet, int protocol) {
  packets_.reserve(packets_.size() + 1);
  auto& owned = owned_.emplace_back(std::move(packet));
  packets_.push_back({owned.data(), owned.size(), 0, 0, protocol, -1});
}

void PacketBatch::truncate(std::size_t count) {
  if (count >= packets_.size()) return;
  // Freed slots go back in chunks of 64, one lock each, without allocating.
  std::int32_t slots[64];
  std::size_t n = 0;
  for (std::size_t i = count; i < packets_.size(); ++i) {
    if (packets_[i].slot < 0) continue;
    slots[n++] = packets_[i].slot;
    if (n == std::size(slots)) {
      pool_->give({slots, n});
      n = 0;
    }
  }
  if (n) pool_->give({slots, n});
  packets_.resize(count);
  // Kept packets may point into owned vectors, so these go only when the batch is emptied.
  if (count == 0) owned_.clear();
}

}  // namespace kvr::platform
