// The alerts task over a real store file, a host whose health the test sets and a driven clock:
// what the watch's events, failed applies and an absent agent turn into, and when.
#include "usecase/alert/alerts.h"

#include <gtest/gtest.h>

#include <atomic>

#include "domain/values.h"
#include "support/store_env.h"
#include "test_channel.h"

namespace usecase::alert {
namespace {

using std::chrono::seconds;

const base::ContextPtr kBg = base::Context::Background();

class HealthHost final : public port::HostStatus {
 public:
  std::atomic<bool> down{false};
  base::Result<port::AgentHealth> Health(const port::Ctx&) override {
    if (down) return base::Fail("dial unix /run/hostkeep.sock: connection refused");
    return port::AgentHealth{.status = "ok", .service = "hostkeep"};
  }
  base::Result<domain::HostMetrics> GetHostMetrics(const port::Ctx&, const std::string&) override {
    return domain::HostMetrics{};
  }
};

struct WatchEvent {
  int at;
  std::string_view type;
  std::string node;
};

class AlertsTest : public ::testing::Test {
 protected:
  void Write(const WatchEvent& e) {
    const base::Time t = kT0.Add(seconds(e.at));
    ASSERT_TRUE(env_.events->Add(kBg, {.ID = domain::EventID(t),
                                       .Source = std::string(domain::kEventSourceWatch),
                                       .Severity = "warning",
                                       .EventType = std::string(e.type),
                                       .Title = "title",
                                       .Message = "message",
                                       .CreatedAt = t,
                                       .NodeID = e.node}));
  }
  // Every second up to `until`: the events of that second are written, then the alerts poll and
  // the delivery steps. Gives the alerts delivered so far as "<second>:<kind> ".
  std::string PollUntil(int until, const std::vector<WatchEvent>& events = {}) {
    for (int t = static_cast<int>(clock_->Now().Sub(kT0) / seconds(1)); t <= until; ++t) {
      clock_->Set(kT0.Add(seconds(t)));
      for (const WatchEvent& e : events) {
        if (e.at == t) Write(e);
      }
      auto st = alerts_.Poll(kBg);
      EXPECT_TRUE(st) << st.error().Text();
      delivery_->Step(kBg);
    }
    return channel_->Kinds();
  }

  testsupport::StoreEnv env_;
  std::shared_ptr<base::FixedClock> clock_ = std::make_shared<base::FixedClock>(kT0);
  std::shared_ptr<TestChannel> channel_ = std::make_shared<TestChannel>("record", clock_);
  std::shared_ptr<HealthHost> host_ = std::make_shared<HealthHost>();
  std::shared_ptr<Delivery> delivery_ = std::make_shared<Delivery>(
      std::vector<std::shared_ptr<port::AlertChannel>>{channel_}, clock_, nullptr);
  Alerts alerts_{env_.store, host_,   delivery_,
                 clock_,     nullptr, AlertSettings{.grace = seconds(30)}};
};

TEST_F(AlertsTest, WatchEventsBecomeDampedAlerts) {
  Write({-10, domain::kEventNodeDown, "sstp_old"});  // before the task started: history
  EXPECT_EQ(PollUntil(40, {{1, domain::kEventNodeDown, "sstp_a"},
                           {2, domain::kEventNodeDown, "sstp_b"},
                           {10, domain::kEventNodeRecovered, "sstp_b"},  // back within the grace
                           {12, domain::kEventRestartLimitReached, "sstp_c"},
                           {13, domain::kEventRestartQueued, "sstp_c"},  // nobody's business
                           {14, domain::kEventUplinkDown, ""}}),
            "12:restart_limit_reached 31:node_down ");
  // Each came back within a grace period of its down alert: told once that period is over.
  EXPECT_EQ(PollUntil(60, {{50, domain::kEventNodeRecovered, "sstp_a"},
                           {51, domain::kEventUplinkBack, ""}}),
            "12:restart_limit_reached 31:node_down 44:uplink_down ");
  EXPECT_EQ(PollUntil(80),
            "12:restart_limit_reached 31:node_down 44:uplink_down "
            "61:node_recovered 74:uplink_back ");
  auto got = channel_->Got();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[1].NodeID, "sstp_a");
  EXPECT_EQ(got[1].At, kT0.Add(seconds(1))) << "when it went down, not when it was told";
  EXPECT_EQ(got[2].NodeID, "");
  EXPECT_EQ(got[3].At, kT0.Add(seconds(50)));
}

TEST_F(AlertsTest, FailedAppliesAreToldAtTheNextPoll) {
  domain::Job nat{.ID = "job_1",
                  .JobType = "nat.apply",
                  .Status = "failed",
                  .ErrorMessage = "iptables-restore: line 3 failed"};
  domain::Job node{.ID = "job_2", .JobType = "node.restart", .Status = "failed"};
  domain::Job access{.ID = "job_3", .JobType = "network.access.apply", .Status = "failed"};
  alerts_.JobFailed(nat);
  alerts_.JobFailed(node);  // a node job's failure reaches a person through the watch
  alerts_.JobFailed(access);
  EXPECT_EQ(PollUntil(0), "0:apply_failed 0:apply_failed ");
  auto got = channel_->Got();
  EXPECT_EQ(got[0].Title, "nat.apply failed");
  EXPECT_EQ(got[0].Message, "iptables-restore: line 3 failed (job job_1)");
  EXPECT_EQ(got[1].Title, "network.access.apply failed");
}

TEST_F(AlertsTest, AnAgentAwayForMoreThanAMinuteIsTold) {
  host_->down = true;
  EXPECT_EQ(PollUntil(60), "") << "away for a minute is not yet more than a minute";
  EXPECT_EQ(PollUntil(75), "70:agent_unreachable ");
  EXPECT_EQ(PollUntil(200), "70:agent_unreachable ") << "told once";
  host_->down = false;
  EXPECT_EQ(PollUntil(215), "70:agent_unreachable 210:agent_reachable ");
  auto got = channel_->Got();
  EXPECT_EQ(
      got[0].Message,
      "hostkeep has not answered for 1m10s: dial unix /run/hostkeep.sock: connection refused");
  EXPECT_EQ(got[0].At, kT0);
  EXPECT_EQ(got[1].Message, "hostkeep answers again after 3m30s");
  // A short absence tells nothing.
  host_->down = true;
  PollUntil(250);
  host_->down = false;
  EXPECT_EQ(PollUntil(300), "70:agent_unreachable 210:agent_reachable ");
}

}  // namespace
}  // namespace usecase::alert
