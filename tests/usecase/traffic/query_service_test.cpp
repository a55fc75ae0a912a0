// The traffic queries over a real store file: each range reads its tier over its window, a
// range or limit outside the list is refused, a node that is not stored is not found, and the
// busiest tunnels come most bytes first without nodes that are gone.
#include "usecase/traffic/query_service.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "domain/node_aggregate.h"
#include "storage/kvstore/traffic_history_repository.h"
#include "storage/repository/errors.h"
#include "support/store_env.h"

namespace usecase::traffic {
namespace {

const base::ContextPtr kBg = base::Context::Background();
constexpr std::int64_t kDay = 1773187200;  // 2026-03-11T00:00:00Z
// 2026-03-11T12:02:30Z
const base::Time kNow = base::Time::FromUnix(kDay + 12 * 3600 + 150);

class TrafficQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* code : {"office", "depot", "lab"}) {
      ASSERT_TRUE(env_.aggregates->Save(
          kBg, nullptr,
          domain::NodeAggregate::Create(
              {.Code = code, .DisplayName = std::string("Site ") + code, .Host = "vpn.example.net"},
              code, kNow)));
    }
  }
  void Add(const domain::TrafficTier& tier, std::vector<repository::TrafficAdd> adds) {
    ASSERT_TRUE(kvstore::TrafficHistoryRepository(*env_.db).Add(kBg, tier, adds));
  }

  testsupport::StoreEnv env_;
  QueryService query_{env_.store, std::make_shared<base::FixedClock>(kNow)};
};

TEST_F(TrafficQueryTest, EachRangeReadsItsTierOverItsWindow) {
  const std::int64_t noon = kDay + 12 * 3600;
  Add(domain::kTraffic5Min, {{"sstp_office", noon, 1, 2},             // the slot now filling
                             {"sstp_office", noon - 3300, 3, 4},      // the oldest of the hour
                             {"sstp_office", noon - 3600, 100, 100},  // just outside it
                             {"sstp_depot", noon, 9, 9}});
  Add(domain::kTrafficHourly, {{"sstp_office", noon - 6 * 86400, 5, 5}});
  Add(domain::kTrafficDaily, {{"sstp_office", kDay - 700 * 86400, 7, 7}});
  struct Case {
    const char* range;
    std::int64_t step;
    std::int64_t span;
    std::uint64_t rx;
    size_t points;
  } cases[] = {
      {"1h", 300, 3600, 4, 2},         {"", 300, 86400, 104, 3},
      {"24h", 300, 86400, 104, 3},     {"7d", 3600, 7 * 86400, 5, 1},
      {"90d", 3600, 90 * 86400, 5, 1}, {"2y", 86400, 730 * 86400, 7, 1},
  };
  for (const Case& c : cases) {
    auto r = query_.NodeHistory(kBg, "sstp_office", c.range);
    ASSERT_TRUE(r) << c.range << ": " << r.error().Text();
    EXPECT_EQ(r->Range, *c.range ? c.range : "24h");
    EXPECT_EQ(r->StepSeconds, c.step) << c.range;
    const std::int64_t to = (kNow.UnixSeconds() / c.step + 1) * c.step;
    EXPECT_EQ(r->To.UnixSeconds(), to) << c.range;
    EXPECT_EQ(r->From.UnixSeconds(), to - c.span) << c.range;
    EXPECT_EQ(r->RxBytes, c.rx) << c.range;
    EXPECT_EQ(r->Points.size(), c.points) << c.range;
  }
  auto hour = query_.NodeHistory(kBg, "sstp_office", "1h");
  ASSERT_TRUE(hour);
  EXPECT_EQ(
      base::json::Encode(*hour),
      R"({"node_id":"sstp_office","range":"1h","step_seconds":300,)"
      R"("from":"2026-03-11T11:05:00Z","to":"2026-03-11T12:05:00Z","rx_bytes":4,"tx_bytes":6,)"
      R"("points":[{"at":"2026-03-11T11:05:00Z","rx_bytes":3,"tx_bytes":4},)"
      R"({"at":"2026-03-11T12:00:00Z","rx_bytes":1,"tx_bytes":2}]})");
  // A node without history has an empty series.
  auto lab = query_.NodeHistory(kBg, "sstp_lab", "24h");
  ASSERT_TRUE(lab);
  EXPECT_TRUE(lab->Points.empty());
}

TEST_F(TrafficQueryTest, RefusalsAndAMissingNode) {
  for (const char* bad : {"1d", "24H", " 24h", "all", "0"}) {
    auto r = query_.NodeHistory(kBg, "sstp_office", bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(base::Is(r.error(), ErrInvalidRange)) << bad;
    auto t = query_.Top(kBg, bad, "");
    ASSERT_FALSE(t) << bad;
    EXPECT_TRUE(base::Is(t.error(), ErrInvalidRange)) << bad;
  }
  for (const char* bad : {"0", "101", "-1", "ten", "5 ", "1e2"}) {
    auto t = query_.Top(kBg, "24h", bad);
    ASSERT_FALSE(t) << bad;
    EXPECT_TRUE(base::Is(t.error(), ErrInvalidLimit)) << bad;
  }
  auto missing = query_.NodeHistory(kBg, "sstp_nowhere", "24h");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), repository::ErrNotFound));
}

TEST_F(TrafficQueryTest, TopIsTheBusiestFirst) {
  const std::int64_t noon = kDay + 12 * 3600;
  Add(domain::kTraffic5Min, {{"sstp_office", noon, 10, 10},
                             {"sstp_office", noon - 7200, 5, 0},
                             {"sstp_depot", noon, 30, 0},
                             {"sstp_lab", noon, 0, 0},                // live but idle: not listed
                             {"sstp_removed", noon, 1000, 1000},      // no longer stored
                             {"sstp_depot", noon - 86400, 99, 99}});  // a day ago: outside
  auto top = query_.Top(kBg, "", "");
  ASSERT_TRUE(top) << top.error().Text();
  EXPECT_EQ(base::json::Encode(*top),
            R"({"range":"24h","from":"2026-03-10T12:05:00Z","to":"2026-03-11T12:05:00Z","nodes":[)"
            R"({"node_id":"sstp_depot","code":"depot","display_name":"Site depot","rx_bytes":30,)"
            R"("tx_bytes":0,"total_bytes":30},)"
            R"({"node_id":"sstp_office","code":"office","display_name":"Site office",)"
            R"("rx_bytes":15,"tx_bytes":10,"total_bytes":25}]})");
  auto one = query_.Top(kBg, "24h", "1");
  ASSERT_TRUE(one);
  ASSERT_EQ(one->Nodes.size(), 1u);
  EXPECT_EQ(one->Nodes[0].NodeID, "sstp_depot");
}

}  // namespace
}  // namespace usecase::traffic
