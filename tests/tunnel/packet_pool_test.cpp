/*
 * Exercises a pool of fixed-size slots, each split into headroom, packet capacity and tailroom,
 * together with the batches that take slots from it. The tests check how a packet is placed in its
 * slot, what is refused, and how slots return when a batch shrinks, moves or is destroyed. They
 * also cover when the pool may release its pages, waiting for free slots across threads, and
 * packets adopted from outside any pool. Each test builds its own pool and shares it with its
 * batches through shared_ptr.
 */
#include "platform/ne/packet_pool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace kvr::platform {
namespace {

// Capacity is what the slot leaves between the reserved head and tail: 256 - 32 - 64 = 160 bytes.
constexpr std::size_t kSlot = 256, kHead = 32, kTail = 64, kCapacity = kSlot - kHead - kTail;

TEST(PacketPoolTest, APacketSitsBehindItsHeadroomAndTheRoomAroundItIsWritable) {
  auto pool = std::make_shared<PacketPool>(4, kSlot, kHead, kTail);
  ASSERT_TRUE(pool->valid());
  EXPECT_EQ(pool->capacity(), kCapacity);
  PacketBatch batch(pool);
  const std::vector<std::uint8_t> bytes(100, 0x45);
  ASSERT_TRUE(batch.add(bytes, 2));
  const auto packet = batch[0];  // a copy: the batch grows below
  EXPECT_EQ(packet.size, 100u);
  EXPECT_EQ(packet.protocol, 2);
  EXPECT_EQ(packet.headroom, kHead);
  // Tailroom is everything after the data to the slot's end, reserved tail included: 256 - 32 -
  // 100 = 124.
  EXPECT_EQ(packet.tailroom, kSlot - kHead - 100);
  EXPECT_EQ(std::memcmp(packet.data, bytes.data(), bytes.size()), 0);
  // The whole room belongs to the packet's slot: writing it touches no other.
  ASSERT_TRUE(batch.add(bytes, 2));
  // Writes the packet's whole slot, all 256 bytes; the second packet's bytes must survive this
  // untouched.
  std::memset(packet.data - packet.headroom, 0xaa, packet.headroom + packet.size + packet.tailroom);
  EXPECT_EQ(std::memcmp(batch[1].data, bytes.data(), bytes.size()), 0);
  EXPECT_TRUE(pool->contains(packet.data - packet.headroom));
  EXPECT_FALSE(pool->contains(bytes.data()));
}

// What a slot cannot hold, or a pool without free slots, is refused and
// leaves the batch as it was.
TEST(PacketPoolTest, RefusesWhatDoesNotFit) {
  auto pool = std::make_shared<PacketPool>(2, kSlot, kHead, kTail);
  PacketBatch batch(pool);
  struct Case {
    const char* name;
    std::size_t size;
    bool fits;
  } cases[] = {{"capacity", kCapacity, true}, {"one byte over", kCapacity + 1, false}, {"a slot's size", kSlot, false}, {"empty", 0, true}};
  for (const auto& c : cases) {
    const auto before = batch.size();
    // With two slots, the 160-byte and the empty packet take both; 161 bytes and a full 256 are
    // refused without growing the batch.
    EXPECT_EQ(batch.append(c.size, 2) != nullptr, c.fits) << c.name;
    EXPECT_EQ(batch.size(), before + (c.fits ? 1 : 0)) << c.name;
  }
  EXPECT_EQ(pool->available(), 0u);
  EXPECT_EQ(batch.append(1, 2), nullptr) << "no free slot";
  EXPECT_EQ(batch.size(), 2u);
  PacketBatch withoutPool;
  // A default batch has no pool, so every append is refused.
  EXPECT_EQ(withoutPool.append(1, 2), nullptr);
  // Geometries that leave no room for a packet make no pool.
  EXPECT_FALSE(PacketPool(4, 96, 32, 64).valid());
  EXPECT_FALSE(PacketPool(0, kSlot, kHead, kTail).valid());
}

TEST(PacketPoolTest, SlotsComeBackWithTheBatchAndAreTakenAgain) {
  auto pool = std::make_shared<PacketPool>(3, kSlot, kHead, kTail);
  std::set<std::uint8_t*> first;
  {
    PacketBatch batch(pool);
    for (int i = 0; i < 3; ++i) first.insert(batch.append(10, 2));
    EXPECT_EQ(pool->available(), 0u);
    PacketBatch moved = std::move(batch);  // the slots go with the batch, once
    EXPECT_EQ(moved.size(), 3u);
    // Giving the moved-from batch a fresh, empty batch takes no slot, so none is counted twice.
    batch = PacketBatch(pool);
    EXPECT_EQ(pool->available(), 0u);
    // Truncating to one packet returns the other two slots at once, without waiting for the batch
    // to die.
    moved.truncate(1);
    EXPECT_EQ(pool->available(), 2u);
  }
  // Leaving the scope destroys the last holder, returning its slot.
  EXPECT_EQ(pool->available(), 3u);
  // The same memory serves the next packets: nothing new is mapped.
  PacketBatch again(pool);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(first.count(again.append(10, 2))) << i;
}

TEST(PacketPoolTest, ReleasesItsPagesOnlyWhenNoSlotIsInUse) {
  auto pool = std::make_shared<PacketPool>(2, 4096, kHead, kTail);
  {
    PacketBatch batch(pool);
    std::uint8_t* data = batch.append(100, 2);
    std::memset(data, 0x5a, 100);
    // Release is refused while a slot is held, and the held data stays readable.
    EXPECT_FALSE(pool->release());
    EXPECT_EQ(data[0], 0x5a);
  }
  // Once every slot is back the pages go, yet the next append still gets a slot.
  EXPECT_TRUE(pool->release());
  PacketBatch batch(pool);
  EXPECT_NE(batch.append(100, 2), nullptr);
}

TEST(PacketPoolTest, AWaitForSlotsEndsWhenAnotherThreadGivesThemBack) {
  auto pool = std::make_shared<PacketPool>(2, kSlot, kHead, kTail);
  auto batch = std::make_unique<PacketBatch>(pool);
  batch->append(1, 2);
  batch->append(1, 2);
  // Both slots are taken, so a 10 ms wait for one fails.
  EXPECT_FALSE(pool->waitAvailable(1, 10));
  std::thread giver([&] { batch.reset(); });
  // Destroying the batch on another thread frees both slots, which ends this wait long before its
  // 10 s limit.
  EXPECT_TRUE(pool->waitAvailable(2, 10000));
  giver.join();
}

TEST(PacketPoolTest, AdoptedPacketsHaveNoRoomAndNoSlot) {
  PacketBatch batch;
  batch.adopt({1, 2, 3}, 10);
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0].size, 3u);
  // An adopted packet owns exactly its bytes: no headroom or tailroom, and no pool slot.
  EXPECT_EQ(batch[0].headroom + batch[0].tailroom, 0u);
  EXPECT_EQ(batch[0].protocol, 10);
  EXPECT_EQ(batch[0].data[2], 3);
  EXPECT_FALSE(batch.inPool(batch[0].data));
}

}  // namespace
}  // namespace kvr::platform
