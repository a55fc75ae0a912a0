#include "net/handler_slots.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace net {
namespace {

constexpr std::size_t kSlot = HandlerSlots::kSlotBytes;
constexpr std::size_t kAlign = alignof(std::max_align_t);

bool inside(const HandlerSlots& slots, const void* p) {
  auto* b = static_cast<const std::byte*>(p);
  auto* first = reinterpret_cast<const std::byte*>(&slots);
  return b >= first && b < first + sizeof(slots);
}

TEST(HandlerSlotsTest, BlocksTakeAdjacentSlotsLowestFirstAndComeBack) {
  HandlerSlots slots;
  void* timer = slots.Allocate(200, 8);
  void* send = slots.Allocate(2 * kSlot + 1, 8);  // three slots
  ASSERT_TRUE(inside(slots, timer));
  ASSERT_TRUE(inside(slots, send));
  EXPECT_EQ(static_cast<std::byte*>(send) - static_cast<std::byte*>(timer),
            static_cast<std::ptrdiff_t>(kSlot));
  EXPECT_EQ(slots.SlotsInUse(), 4);
  // Blocks do not overlap: each keeps what was written to it.
  std::memset(timer, 0x11, 200);
  std::memset(send, 0x22, 2 * kSlot + 1);
  EXPECT_EQ(static_cast<unsigned char*>(timer)[199], 0x11);

  slots.Free(timer, 200, 8);
  EXPECT_EQ(slots.SlotsInUse(), 3);
  // The freed first slot fits a small block, not a two-slot one, which goes past the three.
  void* read = slots.Allocate(kSlot, 8);
  EXPECT_EQ(read, timer);
  void* serializer = slots.Allocate(kSlot + 16, 16);
  EXPECT_EQ(static_cast<std::byte*>(serializer) - static_cast<std::byte*>(send),
            static_cast<std::ptrdiff_t>(3 * kSlot));
  EXPECT_EQ(slots.SlotsInUse(), 6);
  slots.Free(read, kSlot, 8);
  slots.Free(send, 2 * kSlot + 1, 8);
  slots.Free(serializer, kSlot + 16, 16);
  EXPECT_EQ(slots.SlotsInUse(), 0);
}

// Too large, over-aligned, or with every fitting run of slots taken: the heap, as before.
TEST(HandlerSlotsTest, WhatDoesNotFitComesFromTheHeap) {
  HandlerSlots slots;
  struct Case {
    const char* name;
    std::size_t bytes, align;
  };
  for (const Case& c : {Case{"larger than every slot", HandlerSlots::kSlots * kSlot + 1, 8},
                        Case{"over-aligned", 64, 64}}) {
    SCOPED_TRACE(c.name);
    void* p = slots.Allocate(c.bytes, c.align);
    EXPECT_FALSE(inside(slots, p));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % c.align, 0u);
    EXPECT_EQ(slots.SlotsInUse(), 0);
    std::memset(p, 0x33, c.bytes);
    slots.Free(p, c.bytes, c.align);
  }

  std::vector<void*> taken;
  for (std::size_t i = 0; i < HandlerSlots::kSlots; ++i) taken.push_back(slots.Allocate(64, 8));
  for (void* p : taken) EXPECT_TRUE(inside(slots, p));
  void* extra = slots.Allocate(64, 8);
  EXPECT_FALSE(inside(slots, extra));
  slots.Free(extra, 64, 8);
  EXPECT_EQ(slots.SlotsInUse(), static_cast<int>(HandlerSlots::kSlots));

  // Free slots that are not adjacent do not make a block that needs two.
  for (std::size_t i = 0; i < taken.size(); i += 2) slots.Free(taken[i], 64, 8);
  void* two = slots.Allocate(kSlot + 1, 8);
  EXPECT_FALSE(inside(slots, two));
  slots.Free(two, kSlot + 1, 8);
  for (std::size_t i = 1; i < taken.size(); i += 2) slots.Free(taken[i], 64, 8);
  EXPECT_EQ(slots.SlotsInUse(), 0);
}

// An operation's memory is taken on its connection's strand and given back by whichever thread
// completes it, so both happen at once on different threads.
TEST(HandlerSlotsTest, ThreadsTakingAndGivingBackAtOnceNeverShareABlock) {
  HandlerSlots slots;
  std::vector<std::thread> threads;
  std::atomic<int> overlaps{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const auto mark = static_cast<unsigned char>(t + 1);
      const std::size_t bytes = t % 2 == 0 ? 100 : kSlot + 100;
      for (int i = 0; i < 20000; ++i) {
        auto* p = static_cast<unsigned char*>(slots.Allocate(bytes, kAlign));
        std::memset(p, mark, bytes);
        std::this_thread::yield();
        if (p[0] != mark || p[bytes - 1] != mark) ++overlaps;
        slots.Free(p, bytes, kAlign);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlaps, 0);
  EXPECT_EQ(slots.SlotsInUse(), 0);
}

TEST(HandlerSlotsTest, AllocatorRebindsToTheSameSlots) {
  HandlerSlots slots, others;
  SlotAllocator<void> any(&slots);
  SlotAllocator<int> ints(any);
  std::allocator_traits<SlotAllocator<int>>::rebind_alloc<double> doubles(ints);
  EXPECT_TRUE(ints == any);
  EXPECT_TRUE(doubles == any);
  EXPECT_FALSE(SlotAllocator<void>(&others) == any);

  auto shared = std::allocate_shared<std::array<int, 16>>(ints);
  EXPECT_TRUE(inside(slots, shared.get()));
  EXPECT_EQ(slots.SlotsInUse(), 1);
  shared.reset();
  EXPECT_EQ(slots.SlotsInUse(), 0);
}

}  // namespace
}  // namespace net
