// The node aggregate repository: a node and its companions read and written as one, with the
// unique keys (unit names, subnets) freed before a renamed node's records take them again, the
// records that did not change left alone, and the stored entries checked byte for byte.
#include "storage/kvstore/node_aggregate_repository.h"

#include <set>

#include "domain/node_aggregate.h"
#include "storage/kvstore/store.h"
#include "storage/kvstore/traffic_history_repository.h"
#include "storage/repository/errors.h"
#include "store_fixture.h"

namespace kvstore {
namespace {

using kvstore_test::Dump;
using kvstore_test::Key;

const base::Time kNow = base::Time::FromUnix(1700000000);

// A node made the way the operator's create makes it.
domain::NodeAggregate created(const std::string& code, const std::string& subnet) {
  domain::NewNode in{.Code = code, .DisplayName = code, .Host = "vpn.example.org"};
  in.Route.RemoteSubnet = subnet;
  return domain::NodeAggregate::Create(in, code, kNow);
}

class NodeAggregatesTest : public kvstore_test::StoreTest {
 protected:
  NodeAggregateRepository Repo() { return NodeAggregateRepository(*db_); }
  // Some traffic in every tier for each node.
  void AddTraffic(std::initializer_list<std::string> nodes) {
    for (const domain::TrafficTier& tier : domain::kTrafficTiers) {
      std::vector<repository::TrafficAdd> adds;
      const std::int64_t day = kNow.UnixSeconds() / 86400 * 86400;
      for (const std::string& id : nodes) adds.push_back({id, day, 1, 1});
      ASSERT_TRUE(TrafficHistoryRepository(*db_).Add(ctx_, tier, adds));
    }
  }
  // The node ids the traffic history holds, once each.
  std::set<std::string> TrafficNodes() {
    std::set<std::string> ids;
    for (const auto& [key, value] : Dump(*db_, "traffic_history")) ids.insert(key.substr(9));
    return ids;
  }

  // Saves in one write transaction through a store whose gate counts the record writes.
  base::Status SaveCounting(const domain::NodeAggregate* before,
                            const domain::NodeAggregate& after, int& writes) {
    Store store(*db_, Retention{}, [&writes] {
      ++writes;
      return base::Ok();
    });
    return store.Update(ctx_, [&](repository::Tx& tx) {
      return tx.NodeAggregates().Save(ctx_, before, after);
    });
  }
};

TEST_F(NodeAggregatesTest, LoadListAndRemove) {
  auto repo = Repo();
  const domain::NodeAggregate office = created("office", "10.1.0.0/24");
  domain::NodeAggregate depot = created("depot", "");
  ASSERT_TRUE(repo.Save(ctx_, nullptr, office));
  ASSERT_TRUE(repo.Save(ctx_, nullptr, depot));
  AddTraffic({"sstp_office", "sstp_depot"});

  auto loaded = repo.Load(ctx_, "sstp_office");
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_EQ(*loaded, office);
  EXPECT_EQ(Dump(*db_, "node_routes").at("sstp_office:route"), base::json::Encode(*office.route));
  auto missing = repo.Load(ctx_, "sstp_nowhere");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), repository::ErrNotFound));

  auto all = repo.List(ctx_);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0], depot);  // in id order: sstp_depot, sstp_office
  EXPECT_FALSE((*all)[0].route.has_value());
  EXPECT_EQ((*all)[1], office);

  ASSERT_TRUE(repo.Remove(ctx_, "sstp_office"));
  ASSERT_TRUE(repo.Remove(ctx_, "sstp_office")) << "removing an absent node succeeds";
  EXPECT_FALSE(repo.Load(ctx_, "sstp_office"));
  for (const char* bucket :
       {"nodes", "node_services", "node_routes", "node_runtime_state", "monitor_policies"}) {
    for (const auto& [key, value] : Dump(*db_, bucket)) {
      EXPECT_TRUE(key.starts_with("sstp_depot")) << bucket << ": " << key;
    }
  }
  EXPECT_TRUE(Dump(*db_, "idx", "node_routes_by_subnet").empty());
  EXPECT_EQ(Dump(*db_, "idx", "node_services_by_unit_name").size(), 1u);
  EXPECT_EQ(TrafficNodes(), std::set<std::string>{"sstp_depot"})
      << "the history goes with the node";
}

// A rename moves every record to the new id and frees the old keys first, so that the node's
// own unit name and subnet can be taken again by its records under the new id.
TEST_F(NodeAggregatesTest, ARenameMovesEveryRecordAndItsIndexEntries) {
  auto repo = Repo();
  const domain::NodeAggregate before = created("office", "10.1.0.0/24");
  ASSERT_TRUE(repo.Save(ctx_, nullptr, before));
  AddTraffic({"sstp_office"});
  domain::NodeAggregate after = before;
  after.Update({.Version = 1, .Code = "branch"}, kNow.Add(std::chrono::seconds(1)));
  ASSERT_EQ(after.ID(), "sstp_branch");
  ASSERT_TRUE(repo.Save(ctx_, &before, after));

  EXPECT_FALSE(repo.Load(ctx_, "sstp_office"));
  auto moved = repo.Load(ctx_, "sstp_branch");
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, after);
  EXPECT_EQ(Dump(*db_, "idx", "node_routes_by_subnet"),
            (std::map<std::string, std::string>{{"10.1.0.0/24", "sstp_branch:route"}}));
  EXPECT_EQ(Dump(*db_, "idx", "node_services_by_unit_name"),
            (std::map<std::string, std::string>{{"sstpBranch.service", "sstp_branch:service"}}));
  EXPECT_EQ(Dump(*db_, "idx", "node_runtime_state_by_effective_status"),
            (std::map<std::string, std::string>{
                {Key({"pending_apply", "sstp_branch"}), "sstp_branch:runtime"}}));
  EXPECT_EQ(Dump(*db_, "idx", "monitor_policies_by_node"),
            (std::map<std::string, std::string>{{"sstp_branch", "sstp_branch:monitor"}}));
  // The history is kept by id: the renamed node starts a new one.
  EXPECT_TRUE(TrafficNodes().empty());
}

TEST_F(NodeAggregatesTest, OnlyChangedRecordsAreWrittenAndADroppedCompanionGoes) {
  const domain::NodeAggregate before = created("office", "10.1.0.0/24");
  int writes = 0;
  ASSERT_TRUE(SaveCounting(nullptr, before, writes));
  EXPECT_EQ(writes, 5);

  writes = 0;
  ASSERT_TRUE(SaveCounting(&before, before, writes));
  EXPECT_EQ(writes, 0) << "nothing changed, nothing written";

  domain::NodeAggregate after = before;
  after.route.reset();
  after.runtime->EffectiveStatus = "healthy";
  writes = 0;
  ASSERT_TRUE(SaveCounting(&before, after, writes));
  EXPECT_EQ(writes, 2);  // the route's removal and the runtime state
  EXPECT_TRUE(Dump(*db_, "node_routes").empty());
  EXPECT_TRUE(Dump(*db_, "idx", "node_routes_by_subnet").empty());
  EXPECT_EQ(*Repo().Load(ctx_, "sstp_office"), after);
}

TEST_F(NodeAggregatesTest, AKeyAnotherNodeHoldsIsRefused) {
  auto repo = Repo();
  ASSERT_TRUE(repo.Save(ctx_, nullptr, created("office", "10.1.0.0/24")));
  const domain::NodeAggregate depot = created("depot", "10.2.0.0/24");
  ASSERT_TRUE(repo.Save(ctx_, nullptr, depot));
  domain::NodeAggregate clash = depot;
  clash.route->RemoteSubnet = "10.1.0.0/24";
  auto st = repo.Save(ctx_, &depot, clash);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "node route with subnet 10.1.0.0/24 already exists");
  EXPECT_EQ(*repo.Load(ctx_, "sstp_depot"), depot) << "a refused save changes nothing";
}

}  // namespace
}  // namespace kvstore
