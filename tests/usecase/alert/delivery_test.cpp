// The delivery queue on a driven clock with channels of the test's own: retries on the back-off
// schedule and no more than their number, refusals not tried again, a failing channel holding
// up neither the other channel nor the alerts behind it, and nothing called by a step once
// stopped. (The bounded queue and the worker's stop are shown on a loopback receiver, in
// tests/notify.)
#include "usecase/alert/delivery.h"

#include <gtest/gtest.h>

#include "test_channel.h"

namespace usecase::alert {
namespace {

using std::chrono::seconds;

const base::ContextPtr kBg = base::Context::Background();

port::Alert alert(std::string id) { return {.ID = std::move(id), .Kind = "node_down"}; }

class DeliveryTest : public ::testing::Test {
 protected:
  // Steps every second from now to `until` seconds after kT0.
  void RunUntil(Delivery& d, int until) {
    for (int t = static_cast<int>(clock_->Now().Sub(kT0) / seconds(1)); t <= until; ++t) {
      clock_->Set(kT0.Add(seconds(t)));
      d.Step(kBg);
    }
  }
  std::shared_ptr<base::FixedClock> clock_ = std::make_shared<base::FixedClock>(kT0);
  std::shared_ptr<TestChannel> hook_ = std::make_shared<TestChannel>("hook", clock_);
  std::shared_ptr<TestChannel> bot_ = std::make_shared<TestChannel>("bot", clock_);
};

TEST_F(DeliveryTest, RetriesFollowTheBackOffAndEndAtTheirNumber) {
  Delivery d({hook_}, clock_, nullptr, DeliverySettings{.max_attempts = 5});
  hook_->Script([](int) { return base::Fail("status 503"); });
  d.Enqueue(alert("a1"));
  RunUntil(d, 200);
  // At once, then 2, 4, 8 and 16 s later: five attempts in all.
  EXPECT_EQ(hook_->Calls(), "a1@0 a1@2 a1@6 a1@14 a1@30 ");
  EXPECT_EQ(d.Queued(), 0u);
  EXPECT_EQ(d.Undelivered(), 1u);
  EXPECT_EQ(d.Dropped(), 0u);
}

TEST_F(DeliveryTest, TheBackOffStopsGrowingAtItsLimit) {
  Delivery d({hook_}, clock_, nullptr,
             DeliverySettings{
                 .max_attempts = 6, .first_backoff = seconds(10), .max_backoff = seconds(25)});
  hook_->Script([](int n) { return n < 5 ? base::Fail("no answer") : base::Ok(); });
  d.Enqueue(alert("a1"));
  RunUntil(d, 300);
  EXPECT_EQ(hook_->Calls(), "a1@0 a1@10 a1@30 a1@55 a1@80 a1@105 ");
  EXPECT_EQ(d.Undelivered(), 0u);
}

TEST_F(DeliveryTest, ARefusalIsNotTriedAgain) {
  Delivery d({hook_}, clock_, nullptr);
  hook_->Script([](int) { return base::Fail(base::Wrap("status 404", port::ErrAlertRefused)); });
  d.Enqueue(alert("a1"));
  RunUntil(d, 100);
  EXPECT_EQ(hook_->Calls(), "a1@0 ");
  EXPECT_EQ(d.Undelivered(), 1u);
}

TEST_F(DeliveryTest, AFailingChannelHoldsUpNeitherTheOtherNorTheAlertsBehind) {
  Delivery d({hook_, bot_}, clock_, nullptr);
  hook_->Script([](int n) { return n < 2 ? base::Fail("status 500") : base::Ok(); });
  d.Enqueue(alert("a1"));
  RunUntil(d, 1);
  d.Enqueue(alert("a2"));
  RunUntil(d, 60);
  EXPECT_EQ(hook_->Calls(), "a1@0 a2@1 a1@2 a2@3 ");
  EXPECT_EQ(bot_->Calls(), "a1@0 a2@1 ") << "reached once each, not again with the hook's retries";
  EXPECT_EQ(d.Queued(), 0u);
}

TEST_F(DeliveryTest, NothingIsCalledOnceStopped) {
  Delivery d({hook_}, clock_, nullptr);
  hook_->Script([](int) { return base::Fail("status 502"); });
  d.Enqueue(alert("a1"));
  d.Step(kBg);
  auto ended = base::Context::WithCancel(kBg);
  ended->Cancel();
  d.Stop(ended);
  d.Enqueue(alert("a2"));
  RunUntil(d, 100);
  EXPECT_EQ(hook_->Calls(), "a1@0 ");
  EXPECT_EQ(d.Queued(), 0u);
}

}  // namespace
}  // namespace usecase::alert
