#include "net/body_budget.h"

#include <gtest/gtest.h>

namespace net {
namespace {

TEST(BodyBudgetTest, ReservationsFitTheCapacityAndComeBackWhenDropped) {
  BodyBudget budget(1000);
  auto a = budget.TryReserve(600);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Bytes(), 600u);
  EXPECT_FALSE(budget.TryReserve(401));  // 600 + 401 > 1000
  auto b = budget.TryReserve(400);
  ASSERT_TRUE(b);
  EXPECT_EQ(budget.InUse(), 1000u);
  EXPECT_TRUE(budget.TryReserve(0));  // an empty body costs nothing, even when full

  // Moving keeps the bytes held once; dropping gives them back.
  BodyBudget::Reservation moved = std::move(*a);
  a.reset();
  EXPECT_EQ(budget.InUse(), 1000u);
  moved = {};
  EXPECT_EQ(budget.InUse(), 400u);
  EXPECT_FALSE(budget.TryReserve(1001));
  b.reset();
  EXPECT_EQ(budget.InUse(), 0u);
}

TEST(BodyBudgetTest, ReservationMayOutliveTheBudget) {
  std::optional<BodyBudget::Reservation> kept;
  {
    BodyBudget budget(10);
    kept = budget.TryReserve(10);
    ASSERT_TRUE(kept);
  }
  kept.reset();  // gives back to a budget that is gone; must not touch freed memory
}

}  // namespace
}  // namespace net
