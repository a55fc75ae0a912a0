// The alerts end to end in-process, on a loopback receiver: the watch's events in a real store,
// the alerts task and the delivery on a driven clock, and the real webhook posting to the
// tests' own receiver. The grace period, flap damping, retries with their back-off and the
// bounded queue, each as the receiver sees it; and with the delivery's own worker on the
// system clock, nothing reaches the receiver once the delivery has stopped.
#include <gtest/gtest.h>

#include <thread>

#include "domain/values.h"
#include "notify/webhook.h"
#include "support/fake_host.h"
#include "support/store_env.h"
#include "support/test_backend.h"
#include "usecase/alert/alerts.h"

namespace notify {
namespace {

using namespace std::chrono_literals;
using std::chrono::seconds;
using testsupport::BackendAnswer;
using testsupport::TestBackend;
using usecase::alert::Alerts;
using usecase::alert::AlertSettings;
using usecase::alert::Delivery;
using usecase::alert::DeliverySettings;

const base::ContextPtr kBg = base::Context::Background();
const base::Time kT0 = base::Time::FromUnix(1773187200);

class AlertReceiverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto hook = Webhook::New({.URL = receiver_.URL() + "/hook", .Secret = "s"});
    ASSERT_TRUE(hook) << hook.error().Text();
    hook_ = *hook;
  }
  std::shared_ptr<Delivery> NewDelivery(DeliverySettings s = {}) {
    return std::make_shared<Delivery>(
        std::vector<std::shared_ptr<usecase::port::AlertChannel>>{hook_}, clock_, nullptr, s);
  }
  void Down(int at, const std::string& node, bool down) {
    const base::Time t = kT0.Add(seconds(at));
    ASSERT_TRUE(env_.events->Add(
        kBg, {.ID = domain::EventID(t),
              .Source = std::string(domain::kEventSourceWatch),
              .EventType = std::string(down ? domain::kEventNodeDown : domain::kEventNodeRecovered),
              .Title = node + (down ? " is down" : " recovered"),
              .CreatedAt = t,
              .NodeID = node}));
  }
  // "<kind>:<node> " of every post received, in order.
  std::string Received() {
    std::string out;
    for (const auto& r : receiver_.Requests()) {
      auto v = base::json::Parse(r.body);
      out += r.headers.at("x-vpndeck-event") + ":" + (v ? v->Find("node_id")->Text() : "?") + " ";
    }
    return out;
  }

  TestBackend receiver_;
  testsupport::StoreEnv env_;
  std::shared_ptr<base::FixedClock> clock_ = std::make_shared<base::FixedClock>(kT0);
  std::shared_ptr<Webhook> hook_;
};

TEST_F(AlertReceiverTest, GracePeriodAndFlapDamping) {
  auto delivery = NewDelivery();
  Alerts alerts(env_.store, std::make_shared<testsupport::FakeHost>(), delivery, clock_, nullptr,
                AlertSettings{.grace = seconds(120)});
  // sstp_blip comes back within the grace period; sstp_flap goes down and up five times;
  // sstp_down stays down.
  Down(1, "sstp_blip", true);
  Down(40, "sstp_blip", false);
  for (int i = 0; i < 5; ++i) {
    Down(2 + 20 * i, "sstp_flap", true);
    Down(12 + 20 * i, "sstp_flap", false);
  }
  Down(3, "sstp_down", true);
  for (int t = 0; t <= 300; t += 1) {
    clock_->Set(kT0.Add(seconds(t)));
    ASSERT_TRUE(alerts.Poll(kBg));
    delivery->Step(kBg);
    if (t == 121) {
      EXPECT_EQ(Received(), "") << "nothing before the grace period ends";
    }
  }
  EXPECT_EQ(Received(), "node_flapping:sstp_flap node_down:sstp_down ");
}

TEST_F(AlertReceiverTest, RetriesWithBackOffThenDelivered) {
  receiver_.Script([](int n) { return BackendAnswer{.status = n < 3 ? 503 : 200, .body = ""}; });
  auto delivery = NewDelivery();
  delivery->Enqueue({.ID = "alert_1", .Kind = "node_down", .NodeID = "sstp_a"});
  std::vector<int> seen_at;
  for (int t = 0; t <= 60; ++t) {
    clock_->Set(kT0.Add(seconds(t)));
    const int before = receiver_.Count();
    delivery->Step(kBg);
    if (receiver_.Count() > before) seen_at.push_back(t);
  }
  EXPECT_EQ(seen_at, (std::vector<int>{0, 2, 6, 14}));
  EXPECT_EQ(delivery->Queued(), 0u);
  EXPECT_EQ(delivery->Undelivered(), 0u);
  // Every attempt carries the same delivery id, so that the receiver can drop a repeat.
  for (const auto& r : receiver_.Requests())
    EXPECT_EQ(r.headers.at("x-vpndeck-delivery"), "alert_1");
}

TEST_F(AlertReceiverTest, TheBoundedQueueDropsTheOldest) {
  auto delivery = NewDelivery({.capacity = 2});
  for (const char* node : {"sstp_1", "sstp_2", "sstp_3", "sstp_4"}) {
    delivery->Enqueue({.ID = std::string("alert_") + node, .Kind = "node_down", .NodeID = node});
  }
  delivery->Step(kBg);
  EXPECT_EQ(Received(), "node_down:sstp_3 node_down:sstp_4 ");
  EXPECT_EQ(delivery->Dropped(), 2u);
}

TEST_F(AlertReceiverTest, NothingReachesTheReceiverOnceStopped) {
  receiver_.Script([](int) { return BackendAnswer{.status = 503, .body = ""}; });
  auto delivery = std::make_shared<Delivery>(
      std::vector<std::shared_ptr<usecase::port::AlertChannel>>{hook_},
      std::make_shared<base::SystemClock>(), nullptr,
      DeliverySettings{.max_attempts = 1000, .first_backoff = 20ms, .max_backoff = 20ms});
  delivery->Start();
  delivery->Enqueue({.ID = "alert_1", .Kind = "node_down"});
  ASSERT_TRUE(receiver_.WaitForRequests(3, 10s));
  auto ended = base::Context::WithCancel(kBg);
  ended->Cancel();
  delivery->Stop(ended);
  const int at_stop = receiver_.Count();
  std::this_thread::sleep_for(300ms);  // fifteen back-offs
  EXPECT_EQ(receiver_.Count(), at_stop);
  delivery->Enqueue({.ID = "alert_2", .Kind = "node_down"});
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(receiver_.Count(), at_stop);
}

}  // namespace
}  // namespace notify
