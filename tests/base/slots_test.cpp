#include "base/slots.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Many callers at once: never more than the count hold a slot, and every caller gets one.
TEST(SlotsTest, NoMoreHoldersThanSlots) {
  base::Slots slots(3);
  std::atomic<int> holding{0}, most{0}, served{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 12; ++i) {
    callers.emplace_back([&] {
      auto held = slots.Take(base::Context::Background());
      ASSERT_TRUE(held.has_value());
      int now = ++holding;
      for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      std::this_thread::sleep_for(5ms);
      --holding;
      ++served;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(served, 12);
  EXPECT_LE(most, 3);
  EXPECT_GE(most, 1);
}

// A waiter whose context ends gets nothing and takes nothing: the slot given back later goes to
// the next caller.
TEST(SlotsTest, WaitEndsWithTheContext) {
  base::Slots slots(1);
  auto first = slots.Take(base::Context::Background());
  ASSERT_TRUE(first.has_value());

  auto deadline = base::Context::WithTimeout(base::Context::Background(), 50ms);
  EXPECT_FALSE(slots.Take(deadline).has_value());

  auto canceled = base::Context::WithCancel(base::Context::Background());
  std::thread waiter([&] { EXPECT_FALSE(slots.Take(canceled).has_value()); });
  std::this_thread::sleep_for(20ms);
  canceled->Cancel();
  waiter.join();

  first.reset();
  auto next = base::Context::WithTimeout(base::Context::Background(), 5s);
  EXPECT_TRUE(slots.Take(next).has_value());
}

}  // namespace
