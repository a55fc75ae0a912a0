#include <gtest/gtest.h>

#include "../job/harness.h"
#include "usecase/system/dashboard_query_service.h"
#include "usecase/system/events_query_service.h"
#include "usecase/system/query_service.h"
#include "version/version.h"

namespace usecase::system {
namespace {

const base::Time kNow = base::Time::FromUnix(1718000000, 250000000);

class BrokenStorage final : public repository::StorageMaintenanceRepository {
 public:
  base::Result<repository::StorageInfo> GetInfo(const base::ContextPtr&) override {
    return base::Fail("meta bucket missing");
  }
};

class SystemTest : public ::testing::Test {
 protected:
  std::string Expected(const repository::StorageInfo& s, const std::string& agent,
                       const std::string& system) {
    return std::string(R"({"status":"ok","service":"vpndeck","version":")") + version::Version +
           R"(","commit":")" + version::Commit + R"(","date":")" + version::Date +
           R"(","storage":)" + base::json::Encode(s) + R"(,"agent":)" + agent + R"(,"system":)" +
           system + R"(,"timestamp":"2024-06-10T06:13:20.25Z"})";
  }

  usecase_test::TempDir dir_;
  usecase_test::Store store_{dir_.File("panel.db")};
  std::shared_ptr<base::FixedClock> clock_ = std::make_shared<base::FixedClock>(kNow);
  base::ContextPtr ctx_ = base::Context::Background();
};

TEST_F(SystemTest, HealthWithTheAgentDownStillAnswers) {
  auto down = agentclient::Client::New(dir_.File("nobody-listens.sock"));
  QueryService q(store_.info, down, clock_);
  auto h = q.GetHealth(ctx_);
  ASSERT_TRUE(h) << h.error().Text();

  EXPECT_EQ(h->storage.Path, dir_.File("panel.db"));
  EXPECT_GT(h->storage.SchemaVersion, 0);
  EXPECT_FALSE(h->agent.reachable);
  EXPECT_TRUE(h->agent.error.starts_with("do request: ")) << h->agent.error;
  EXPECT_EQ(base::json::Encode(*h),
            Expected(h->storage,
                     R"({"reachable":false,"error":)" + base::json::Encode(h->agent.error) + "}",
                     R"({"cpu_usage_pct":0,"memory_used_bytes":0,"memory_total_bytes":0,)"
                     R"("disk_used_bytes":0,"disk_total_bytes":0})"));
}

TEST_F(SystemTest, HealthWithoutAgentClient) {
  QueryService q(store_.info, nullptr, clock_);
  auto h = q.GetHealth(ctx_);
  ASSERT_TRUE(h);
  EXPECT_EQ(base::json::Encode(h->agent), R"({"reachable":false})");
}

TEST_F(SystemTest, HealthCopiesTheAgentsFigures) {
  auto executor = std::make_shared<usecase_test::ScriptedExecutor>();
  usecase_test::RunningAgent agent(dir_.File("agent.sock"), executor);
  QueryService q(store_.info, agent.client(), clock_);

  auto h = q.GetHealth(ctx_);
  ASSERT_TRUE(h) << h.error().Text();
  EXPECT_EQ(base::json::Encode(h->agent),
            R"({"reachable":true,"status":"ok","service":"hostkeep"})");
  auto want = executor->inner().GetHostMetrics(ctx_);
  ASSERT_TRUE(want);
  // The same figures, in the same order, under the same keys.
  EXPECT_EQ(base::json::Encode(h->system), base::json::Encode(*want));
  ASSERT_EQ(h->system.interfaces.size(), 2u);
  EXPECT_EQ(h->system.interfaces[0].name, "eth0");

  executor->FailMetrics(true);
  h = q.GetHealth(ctx_);
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->agent.reachable);
  EXPECT_EQ(h->agent.error, "");
  EXPECT_EQ(base::json::Encode(h->system),
            R"({"cpu_usage_pct":0,"memory_used_bytes":0,"memory_total_bytes":0,)"
            R"("disk_used_bytes":0,"disk_total_bytes":0})");
}

TEST_F(SystemTest, HealthFailsOnlyOnTheStore) {
  QueryService q(std::make_shared<BrokenStorage>(), nullptr, clock_);
  auto h = q.GetHealth(ctx_);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().Text(), "meta bucket missing");
}

TEST_F(SystemTest, DashboardCountsDistinctStoredAndLiveNodes) {
  for (const char* id : {"sstp_a", "sstp_b", "sstp_c"}) {
    domain::Node n;
    n.ID = id;
    ASSERT_TRUE(store_.nodes->Save(ctx_, n));
  }
  auto executor = std::make_shared<usecase_test::ScriptedExecutor>();
  for (const char* id : {"sstp_a", "sstp_b", "sstp_live"}) {
    ASSERT_TRUE(executor->inner().CreateNode(ctx_, {.node_id = id, .unit_name = "u"}));
  }
  usecase_test::RunningAgent agent(dir_.File("agent.sock"), executor);

  auto d = DashboardQueryService(store_.nodes, agent.client()).Get(ctx_);
  ASSERT_TRUE(d);
  EXPECT_EQ(base::json::Encode(*d), R"({"nodes_total":4})");

  // An agent that cannot be reached leaves the stored nodes.
  auto down = agentclient::Client::New(dir_.File("nobody-listens.sock"));
  d = DashboardQueryService(store_.nodes, down).Get(ctx_);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->nodes_total, 3);
}

TEST_F(SystemTest, EventsOfANewStoreAreAnEmptyList) {
  auto events = EventsQueryService(store_.events).List(ctx_);
  ASSERT_TRUE(events);
  EXPECT_EQ(base::json::Encode(*events), "[]");
}

}  // namespace
}  // namespace usecase::system
