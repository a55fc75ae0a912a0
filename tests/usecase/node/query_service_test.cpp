#include "usecase/node/query_service.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "storage/repository/errors.h"
#include "support/fake_host.h"
#include "support/store_env.h"

namespace usecase::node {
namespace {

using testsupport::LiveNode;
using testsupport::TestNow;

// GoogleTest builds a new fixture for each test, so a test starts with no nodes stored. The test
// with the agent down needs this: its first List must find nothing.
class QueryServiceTest : public ::testing::Test {
 protected:
  // One host object fills both host parameters, so a null or down host takes both away together.
  // Each call builds a separate service; a test about what a service keeps between lists must hold
  // on to one.
  QueryService With(std::shared_ptr<testsupport::FakeHost> host) {
    return QueryService(s_.store, host, host, clock_);
  }
  // A stored node with a service, a route and a runtime state.
  void Store(const std::string& id, const std::string& name, const std::string& desired,
             const std::string& subnet) {
    // The id must start with a five-character prefix: substr(5) turns "sstp_main" into the code
    // "main", and throws for an id shorter than five. A failed ASSERT here leaves only this
    // helper, and the test goes on.
    ASSERT_TRUE(s_.nodes->Save(ctx_, {.ID = id,
                                      .Code = id.substr(5),
                                      .DisplayName = name,
                                      .Password = "s3cret",
                                      .NATEnabled = true,
                                      .UpdatedAt = TestNow(),
                                      .Version = 3}));
    // The node, service and runtime records get versions 3, 2 and 1, so a row with version 3 must
    // have taken it from the node record.
    ASSERT_TRUE(s_.services->Save(ctx_, {.ID = id + ":service",
                                         .NodeID = id,
                                         .SystemdUnitName = "unit-" + id,
                                         .DesiredState = desired,
                                         .Version = 2}));
    ASSERT_TRUE(s_.routes->Save(ctx_, {.ID = id + ":route", .NodeID = id, .RemoteSubnet = subnet}));
    // The runtime says "degraded" whatever state is desired. A test that sees "degraded" from a
    // stored node is therefore looking at this record, and a different status was worked out or
    // came from the host.
    ASSERT_TRUE(s_.runtimes->Save(ctx_, {.ID = id + ":runtime",
                                         .NodeID = id,
                                         .SystemdState = "active",
                                         .EffectiveStatus = "degraded",
                                         .Version = 1}));
  }
  // Keeps the order of the rows, so comparing the result also checks how the list is sorted.
  std::vector<std::string> IDs(const std::vector<domain::NodeOverview>& rows) {
    std::vector<std::string> ids;
    for (const auto& r : rows) ids.push_back(r.ID);
    return ids;
  }

  testsupport::StoreEnv s_;
  std::shared_ptr<testsupport::FakeHost> host_ = std::make_shared<testsupport::FakeHost>();
  std::shared_ptr<base::FixedClock> clock_ = testsupport::TestClock();
  base::ContextPtr ctx_ = base::Context::Background();
};

TEST_F(QueryServiceTest, ListJoinsLiveAndStoredNodes) {
  Store("sstp_main", "Main office", "running", "10.1.0.0/24");
  Store("sstp_zeta", "Alpha", "stopped", "10.2.0.0/24");   // stored only
  Store("sstp_alpha", "Alpha", "running", "10.3.0.0/24");  // stored only, same display name
  // The live unit name and state differ from the stored "unit-sstp_main" and "active", which makes
  // it visible below which side wins for which field.
  domain::LiveNode main =
      LiveNode("sstp_main", "sstpMain.service", "auto-restart", "10.1.0.0/24");
  // Four live nodes go in, but the last two must not get a row. The id sstp_x gives no hint of
  // that, so its unit name has to rule it out.
  host_->SetNodes({
      main,
      LiveNode("sstp_branch", "sstpBranch.service", "active", "10.9.0.0/16"),
      LiveNode("sstp_x", "HostKeep.service", "active", ""),
      LiveNode("vpndeck", "vpndeck.service", "active", ""),
  });
  host_->SetNATRules({{.DestinationIP = "10.9.1.1"},
                      {.DestinationIP = "10.1.0.7"},
                      {.DestinationIP = "10.9.0.2"}});

  auto rows = With(host_).List(ctx_);
  ASSERT_TRUE(rows) << rows.error().Text();
  // Rows are ordered by display name: Alpha, Alpha, Branch, Main office. The tie between the two
  // Alphas is broken by id, and sstp_zeta was saved first, so the order of saving would not give
  // this result.
  EXPECT_EQ(IDs(*rows),
            (std::vector<std::string>{"sstp_alpha", "sstp_zeta", "sstp_branch", "sstp_main"}));
  // Nothing is stored for this node, yet its row still needs a name and a version to show.
  const auto& branch = (*rows)[2];
  EXPECT_EQ(branch.DisplayName, "Branch");
  EXPECT_EQ(branch.Version, 1);
  EXPECT_EQ(branch.EffectiveStatus, "healthy");
  EXPECT_EQ(branch.NATRulesCount, 2);
  // Name and version come from the store, while the unit name and the status follow the live host.
  const auto& merged = (*rows)[3];
  EXPECT_EQ(merged.DisplayName, "Main office");
  // The node was stored with the code "main"; the merged row carries the full id form instead.
  EXPECT_EQ(merged.Code, "sstp_main");
  EXPECT_EQ(merged.SystemdUnitName, "sstpMain.service");
  // The live "auto-restart" state is reported as a service still connecting, in place of the
  // stored "degraded".
  EXPECT_EQ(merged.EffectiveStatus, "activating");
  EXPECT_EQ(merged.LastErrorCode, "service_connecting");
  EXPECT_EQ(merged.Version, 3);
  EXPECT_EQ(merged.NATRulesCount, 1);
  // A stopped node that the agent does not report shows its stored runtime values unchanged.
  const auto& stopped = (*rows)[1];
  EXPECT_EQ(stopped.EffectiveStatus, "degraded");
  EXPECT_EQ(stopped.LastErrorCode, "");
}

// Live and stored ids interleaved, a live id reported twice, ids on one side only: each live
// node meets its own stored records, and only the stored nodes nobody reports get a row of their
// own.
TEST_F(QueryServiceTest, EveryLiveNodeMeetsItsStoredRecords) {
  // Version 7 marks the stored side. A live node that misses its record shows version 1 instead,
  // so the version alone tells whether the join worked.
  QueryService::StoredAggregates stored;
  for (std::string id : {"sstp_a", "sstp_c", "sstp_e", "sstp_g"}) {
    storedNodeAggregate a;
    a.Aggregate.node = {.ID = id, .DisplayName = id, .Version = 7};
    stored.emplace(id, a);
  }
  QueryService::LiveState live;
  // The live ids are deliberately out of order: sstp_g comes before sstp_b, so a join that walks
  // both sides in step without sorting would pass over records.
  for (std::string id : {"sstp_g", "sstp_b", "sstp_c", "sstp_c", "sstp_h"}) {
    live.Nodes.push_back(LiveNode(id, id + ".service", "active", ""));
  }
  const auto rows = QueryService::buildList(stored, live, TestNow());
  std::vector<std::string> seen;
  for (const auto& r : rows) {
    const bool has_stored = r.ID == "sstp_a" || r.ID == "sstp_c" || r.ID == "sstp_e" ||
                            r.ID == "sstp_g";
    EXPECT_EQ(r.Version, has_stored ? 7 : 1) << r.ID;
    seen.push_back(r.ID);
  }
  // Order is not the subject here, so the ids are sorted before comparing. Five live entries, with
  // sstp_c kept twice, and the unreported sstp_a and sstp_e make seven rows.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"sstp_a", "sstp_b", "sstp_c", "sstp_c", "sstp_e",
                                            "sstp_g", "sstp_h"}));
}

TEST_F(QueryServiceTest, DetailsOfReservedLiveAndStoredNodes) {
  Store("sstp_stopped", "Stopped", "stopped", "10.2.0.0/24");
  host_->SetNodes({LiveNode("sstp_branch", "sstpBranch.service", "active", ""),
                   LiveNode("sstp_hostkeep", "hostkeep.service", "active", "")});
  host_->FailNATRules(true);  // costs only the live counts
  QueryService q = With(host_);

  // The host does report sstp_hostkeep, so its refusal comes from the reserved name and not from
  // absence. The last id is on neither side, and the caller gets the same error for both reasons.
  for (std::string id : {"sstp_hostkeep", "hostkeep", "TunWatch", "sstp_nowhere"}) {
    auto d = q.GetDetails(ctx_, id);
    EXPECT_TRUE(!d && base::Is(d.error(), repository::ErrNotFound)) << id;
  }

  auto live = q.GetDetails(ctx_, "sstp_branch");
  ASSERT_TRUE(live) << live.error().Text();
  EXPECT_EQ(live->Node.SourceOfTruthStatus, "live_host");
  EXPECT_FALSE(live->Node.UIManaged);
  // No policy was saved for this node, so the details must supply a default one; a null pointer
  // would crash here.
  EXPECT_EQ(live->MonitorPolicy->BaseIntervalSec, 300);
  // The unit is active, but its subnet is empty. In the list test the same node with a subnet is
  // healthy.
  EXPECT_EQ(live->HealthSummary.EffectiveStatus, "degraded");
  EXPECT_EQ(live->HealthSummary.LastErrorCode, "route_missing");
  EXPECT_EQ(live->RuntimeState->LastErrorMessage, "tunnel route is not present on host");

  auto stored = q.GetDetails(ctx_, "sstp_stopped");
  ASSERT_TRUE(stored) << stored.error().Text();
  EXPECT_EQ(stored->Node.LifecycleStatus, "disabled");
  // The details let the desired state "stopped" override the stored "degraded", whereas the list
  // shows the stored runtime values as they are.
  EXPECT_EQ(stored->HealthSummary.EffectiveStatus, "stopped");
  EXPECT_EQ(stored->HealthSummary.LastErrorCode, "admin_override_stopped");
  EXPECT_EQ(stored->Node.Password, "") << "a password never leaves the query";
  EXPECT_TRUE(stored->NATSummary.Enabled);
}

TEST_F(QueryServiceTest, AnAgentThatIsDownHidesNoStoredNode) {
  QueryService down = With(testsupport::DownHost());
  // An empty list would claim that there are no nodes, which nobody can know while the agent is
  // silent.
  auto empty = down.List(ctx_);
  EXPECT_FALSE(empty) << "with nothing stored the agent's error is the answer";
  auto unknown = down.GetDetails(ctx_, "sstp_main");
  ASSERT_FALSE(unknown);
  // The agent might know this id, so the failure must not be reported as "not found".
  EXPECT_FALSE(base::Is(unknown.error(), repository::ErrNotFound));

  Store("sstp_main", "Main", "running", "10.1.0.0/24");
  Store("sstp_side", "Side", "running", "10.2.0.0/24");
  auto rows = down.List(ctx_);
  ASSERT_TRUE(rows) << rows.error().Text();
  EXPECT_EQ(IDs(*rows), (std::vector<std::string>{"sstp_main", "sstp_side"}));
  // Status and unit name are the stored ones, as there is no live state to replace them.
  EXPECT_EQ((*rows)[0].EffectiveStatus, "degraded");
  EXPECT_EQ((*rows)[0].SystemdUnitName, "unit-sstp_main");
  auto details = down.GetDetails(ctx_, "sstp_main");
  ASSERT_TRUE(details) << details.error().Text();
  EXPECT_EQ(details->Route->RemoteSubnet, "10.1.0.0/24");

  // Without an agent client at all the store is the whole answer.
  auto store_only = With(nullptr).List(ctx_);
  ASSERT_TRUE(store_only);
  EXPECT_EQ(store_only->size(), 2u);
}

TEST_F(QueryServiceTest, StoredNATRulesCountWhenThereAreMoreThanLive) {
  Store("sstp_main", "Main", "running", "10.1.0.0/24");
  for (std::string id : {"nat_patch_1", "nat_patch_2"}) {
    ASSERT_TRUE(s_.nat_rules->Save(ctx_, {.ID = id, .NodeID = "sstp_main", .Version = 1}));
  }
  host_->SetNodes({LiveNode("sstp_main", "sstpMain.service", "active", "10.1.0.0/24")});
  host_->SetNATRules({{.DestinationIP = "10.1.0.9"}});
  auto d = With(host_).GetDetails(ctx_, "sstp_main");
  ASSERT_TRUE(d) << d.error().Text();
  // The larger count wins: two stored rules against one live rule give 2, not the sum of 3.
  EXPECT_EQ(d->NATSummary.RulesCount, 2);
  EXPECT_EQ(d->Node.DisplayName, "Main");
}

// The list keeps the stored side it decoded last; every committed write must show in the next
// list of the same service, whichever record it touched.
TEST_F(QueryServiceTest, AListShowsEveryWriteCommittedSinceTheLastOne) {
  Store("sstp_main", "Main", "running", "10.1.0.0/24");
  Store("sstp_side", "Side", "running", "10.2.0.0/24");
  // One service is used for the whole test, since a new one would have nothing kept from an
  // earlier list. With no host, the rows can only reflect the store.
  QueryService query = With(nullptr);
  // Returns an empty overview when the id is missing, which the deletion check at the end relies
  // on. EXPECT is used because ASSERT cannot return from a lambda that yields a value.
  auto row = [&](const std::string& id) {
    auto rows = query.List(ctx_);
    EXPECT_TRUE(rows) << rows.error().Text();
    if (!rows) return domain::NodeOverview{};
    for (const auto& r : *rows) {
      if (r.ID == id) return r;
    }
    return domain::NodeOverview{};
  };
  ASSERT_EQ(row("sstp_main").DisplayName, "Main");
  ASSERT_EQ(row("sstp_main").DisplayName, "Main") << "a second list of an unchanged store";

  // The record is read back and saved with one field changed, so the new name is the only
  // difference the next list can show.
  auto node = s_.nodes->Get(ctx_, "sstp_main");
  ASSERT_TRUE(node);
  node->DisplayName = "Renamed";
  ASSERT_TRUE(s_.nodes->Save(ctx_, *node));
  EXPECT_EQ(row("sstp_main").DisplayName, "Renamed");

  // This is the id that Store gave the runtime, so the save replaces that record and leaves the
  // node record untouched.
  ASSERT_TRUE(s_.runtimes->Save(ctx_, {.ID = "sstp_main:runtime",
                                       .NodeID = "sstp_main",
                                       .SystemdState = "failed",
                                       .EffectiveStatus = "error",
                                       .Version = 2}));
  EXPECT_EQ(row("sstp_main").EffectiveStatus, "error");

  ASSERT_TRUE(s_.nat_rules->Save(ctx_, {.ID = "nat_1", .NodeID = "sstp_main", .Version = 1}));
  EXPECT_EQ(row("sstp_main").NATRulesCount, 1);

  ASSERT_TRUE(s_.nodes->Delete(ctx_, "sstp_side"));
  EXPECT_EQ(row("sstp_side").ID, "") << "a deleted node is gone from the next list";
}

// Plain reads ask the agent every time; a read that revalidates or pages takes the listing the
// last read completed within the window, and asks again past it, after a write to the store
// (what vpndeck changes on the host it records there), or always without a window.
TEST_F(QueryServiceTest, RecentReadsTakeTheListingOfTheLastSecond) {
  using namespace std::chrono_literals;
  Store("sstp_main", "Main", "running", "10.1.0.0/24");
  host_->SetNodes({LiveNode("sstp_main", "sstpMain.service", "active", "10.1.0.0/24")});
  QueryService q = With(host_);
  auto status = [&] {
    auto list = q.RecentList(ctx_);
    EXPECT_TRUE(list) << list.error().Text();
    return list ? (*list)->Rows().at(0).EffectiveStatus : "";
  };

  ASSERT_TRUE(q.List(ctx_));
  EXPECT_EQ(status(), "healthy");
  auto details = q.GetDetails(ctx_, "sstp_main", nullptr, QueryService::LiveReuse::kRecent);
  ASSERT_TRUE(details) << details.error().Text();
  EXPECT_EQ(host_->NodeListings(), 1) << "the recent reads took the plain read's listing";
  ASSERT_TRUE(q.List(ctx_));
  ASSERT_TRUE(q.GetDetails(ctx_, "sstp_main"));
  EXPECT_EQ(host_->NodeListings(), 3) << "plain reads ask every time";

  host_->SetNodes({LiveNode("sstp_main", "sstpMain.service", "inactive", "10.1.0.0/24")});
  clock_->Set(clock_->Now().Add(999ms));
  EXPECT_EQ(status(), "healthy") << "within the window";
  EXPECT_EQ(host_->NodeListings(), 3);
  clock_->Set(clock_->Now().Add(1ms));
  EXPECT_EQ(status(), "inactive") << "past the window";
  EXPECT_EQ(host_->NodeListings(), 4);
  clock_->Set(clock_->Now().Add(-5s));
  EXPECT_EQ(status(), "inactive");
  EXPECT_EQ(host_->NodeListings(), 5) << "a clock set back does not stretch the window";

  host_->SetNodes({LiveNode("sstp_main", "sstpMain.service", "active", "10.1.0.0/24")});
  auto node = s_.nodes->Get(ctx_, "sstp_main");
  ASSERT_TRUE(node);
  ASSERT_TRUE(s_.nodes->Save(ctx_, *node));
  EXPECT_EQ(status(), "healthy") << "within the window, but after a write";
  EXPECT_EQ(host_->NodeListings(), 6);

  QueryService never(s_.store, host_, host_, clock_, nullptr, 0s);
  ASSERT_TRUE(never.RecentList(ctx_));
  ASSERT_TRUE(never.RecentList(ctx_));
  EXPECT_EQ(host_->NodeListings(), 8) << "a window of 0 asks every time";
}

// The list kept for recent reads is given whole, not built again, while neither the store nor
// the agent's listing has changed; a write, a changed listing, the agent going away or coming
// back, and ForgetKept each give a list built anew.
TEST_F(QueryServiceTest, AKeptListLastsWhileTheStoreAndTheListingDo) {
  using namespace std::chrono_literals;
  Store("sstp_main", "Main", "running", "10.1.0.0/24");
  auto live = [&](const std::string& state) {
    host_->SetNodes({LiveNode("sstp_main", "sstpMain.service", state, "10.1.0.0/24")});
  };
  live("active");
  QueryService q = With(host_);
  auto recent = [&] {
    auto list = q.RecentList(ctx_);
    EXPECT_TRUE(list) << list.error().Text();
    return list ? *list : nullptr;
  };
  auto later = [&] { clock_->Set(clock_->Now().Add(2s)); };

  const auto first = recent();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(recent(), first);
  later();
  EXPECT_EQ(recent(), first) << "asked again, the same listing";
  EXPECT_EQ(host_->NodeListings(), 2);

  auto node = s_.nodes->Get(ctx_, "sstp_main");
  ASSERT_TRUE(node);
  node->DisplayName = "Renamed";
  ASSERT_TRUE(s_.nodes->Save(ctx_, *node));
  const auto renamed = recent();
  EXPECT_NE(renamed, first);
  EXPECT_EQ(renamed->Rows().at(0).DisplayName, "Renamed");
  EXPECT_EQ(host_->NodeListings(), 3) << "a listing asked before a write is not taken after it";

  live("inactive");
  later();
  const auto changed = recent();
  EXPECT_NE(changed, renamed);
  EXPECT_EQ(changed->Rows().at(0).EffectiveStatus, "inactive");

  host_->SetDown(true);
  later();
  const auto down = recent();
  EXPECT_NE(down, changed);
  EXPECT_TRUE(down->Live().missing);
  EXPECT_EQ(down->Rows().at(0).EffectiveStatus, "degraded") << "the stored runtime state";
  EXPECT_EQ(recent(), down) << "the agent still away: the same store-only list";
  const int asked = host_->NodeListings();
  host_->SetDown(false);
  const auto back = recent();
  EXPECT_EQ(host_->NodeListings(), asked + 1) << "a failed ask keeps no listing to reuse";
  EXPECT_NE(back, down);
  EXPECT_FALSE(back->Live().missing);

  q.ForgetKept();
  const auto again = recent();
  EXPECT_NE(again, back);
  EXPECT_EQ(host_->NodeListings(), asked + 2);
  EXPECT_EQ(again->Rows().at(0).EffectiveStatus, back->Rows().at(0).EffectiveStatus);
}

}  // namespace
}  // namespace usecase::node
