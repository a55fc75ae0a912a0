/*
 * Checks the read-only queries for health, dashboard and events against a real store, with a fake
 * host that can be up, down or absent. The health answer is compared as encoded text, so key order
 * and omitted fields count as well as values. The common rule in these tests is that trouble with
 * the host only reduces an answer, while a failing store makes the health query fail. The fixture
 * gives each test its own store and a fixed clock.
 */
#include <gtest/gtest.h>

#include "support/fake_host.h"
#include "support/store_env.h"
#include "usecase/system/dashboard_query_service.h"
#include "usecase/system/events_query_service.h"
#include "usecase/system/query_service.h"
#include "version/version.h"

namespace usecase::system {
namespace {

// A quarter of a second past the full second, which must print as 20.25Z, without trailing zeros.
const base::Time kNow = base::Time::FromUnix(1718000000, 250000000);

// Stands in for the store's information source and fails on each call, which a real store file
// would not do on demand.
class BrokenStorage final : public repository::StorageMaintenanceRepository {
 public:
  base::Result<repository::StorageInfo> GetInfo(const base::ContextPtr&) override {
    return base::Fail("meta bucket missing");
  }
};

class SystemTest : public ::testing::Test {
 protected:
  // Builds the text around the parts that vary. Version, commit and date come from the program's
  // own constants, so a new build does not break the tests, and agent and system are passed as
  // finished JSON.
  std::string Expected(const repository::StorageInfo& s, const std::string& agent,
                       const std::string& system) {
    return std::string(R"({"status":"ok","service":"vpndeck","version":")") + version::Version +
           R"(","commit":")" + version::Commit + R"(","date":")" + version::Date +
           R"(","storage":)" + base::json::Encode(s) + R"(,"agent":)" + agent + R"(,"system":)" +
           system + R"(,"timestamp":"2024-06-10T06:13:20.25Z"})";
  }

  testsupport::StoreEnv store_;
  std::shared_ptr<base::FixedClock> clock_ = std::make_shared<base::FixedClock>(kNow);
  base::ContextPtr ctx_ = base::Context::Background();
};

TEST_F(SystemTest, HealthWithTheAgentDownStillAnswers) {
  QueryService q(store_.info, testsupport::DownHost(), clock_);
  auto h = q.GetHealth(ctx_);
  ASSERT_TRUE(h) << h.error().Text();

  // Expected receives the storage part from the answer itself, so that part has to be checked
  // separately here.
  EXPECT_EQ(h->storage.Path, store_.Path());
  EXPECT_GT(h->storage.SchemaVersion, 0);
  EXPECT_FALSE(h->agent.reachable);
  EXPECT_EQ(h->agent.error, "host unreachable");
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
  // With no client configured there is no error key, which tells this case apart from an agent
  // that was tried and could not be reached.
  EXPECT_EQ(base::json::Encode(h->agent), R"({"reachable":false})");
}

TEST_F(SystemTest, HealthCopiesTheAgentsFigures) {
  auto host = std::make_shared<testsupport::FakeHost>();
  QueryService q(store_.info, host, clock_);

  auto h = q.GetHealth(ctx_);
  ASSERT_TRUE(h) << h.error().Text();
  EXPECT_EQ(base::json::Encode(h->agent),
            R"({"reachable":true,"status":"ok","service":"hostkeep"})");
  // Asks the same fake for its figures, so the comparison follows the fake's values; the 12.5
  // below guards against both sides being zero.
  auto want = host->GetHostMetrics(ctx_, "");
  ASSERT_TRUE(want);
  // The same figures, in the same order, under the same keys.
  EXPECT_EQ(base::json::Encode(h->system), base::json::Encode(*want));
  EXPECT_EQ(h->system.CPUUsagePct, 12.5);

  // The agent still answers but its metrics fail: it stays reachable with no error, and the
  // figures fall back to zero.
  host->FailMetrics(true);
  h = q.GetHealth(ctx_);
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->agent.reachable);
  EXPECT_EQ(h->agent.error, "");
  EXPECT_EQ(base::json::Encode(h->system),
            R"({"cpu_usage_pct":0,"memory_used_bytes":0,"memory_total_bytes":0,)"
            R"("disk_used_bytes":0,"disk_total_bytes":0})");
}

TEST_F(SystemTest, HealthFailsOnlyOnTheStore) {
  // The agent is null too, but the previous tests show that this alone does not fail the query, so
  // the error can only be the store's.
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
  auto host = std::make_shared<testsupport::FakeHost>();
  // Two of the three live ids are already stored, so the total is 3 + 3 - 2 = 4; adding both lists
  // would give 6.
  host->SetNodes({testsupport::LiveNode("sstp_a", "u", "active", ""),
                  testsupport::LiveNode("sstp_b", "u", "active", ""),
                  testsupport::LiveNode("sstp_live", "u", "active", "")});

  auto d = DashboardQueryService(store_.store, host).Get(ctx_);
  ASSERT_TRUE(d);
  EXPECT_EQ(base::json::Encode(*d), R"({"nodes_total":4})");

  // An agent that cannot be reached leaves the stored nodes.
  d = DashboardQueryService(store_.store, testsupport::DownHost()).Get(ctx_);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->nodes_total, 3);
}

TEST_F(SystemTest, EventsOfANewStoreAreAnEmptyList) {
  auto events = EventsQueryService(store_.store).List(ctx_);
  ASSERT_TRUE(events);
  // A client must get an empty array here, not null.
  EXPECT_EQ(base::json::Encode(*events), "[]");
}

}  // namespace
}  // namespace usecase::system
