/*
 * A log request is followed from a node id to the request the agent receives. The service finds
 * the unit in the store or among the nodes the agent reports, settles the limit and node id, then
 * forwards the call; the fake host keeps the last request so the tests can inspect it. Failure
 * cases separate a node nobody knows from an agent that cannot answer.
 */
#include "usecase/node/logs_query_service.h"

#include <gtest/gtest.h>

#include "domain/node_identity.h"
#include "storage/repository/errors.h"
#include "support/fake_host.h"
#include "support/store_env.h"

namespace usecase::node {
namespace {

using testsupport::LiveNode;

TEST(LogsNodeIDTest, CanonicalLogsNodeID) {
  // An id with text after the sstp_ prefix is trimmed and kept, whatever the unit says. A bare
  // prefix or an id without it is replaced by one derived from the unit, and with no unit left the
  // result is sstp_unknown.
  struct Case {
    std::string id, unit, want;
  } cases[] = {
      {" sstp_office ", "whatever.service", "sstp_office"},
      {"sstp_", "sstpBranchOffice.service", "sstp_branch_office"},
      {"legacy", "sstpLegacy.service", "sstp_legacy"},
      {"legacy", "", "sstp_unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(domain::canonicalLogsNodeID(c.id, c.unit), c.want) << c.id;
}

class LogsQueryServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(s_.nodes->Save(ctx_, {.ID = "sstp_office", .Version = 1}));
    ASSERT_TRUE(s_.services->Save(ctx_, {.ID = "sstp_office:service",
                                         .NodeID = "sstp_office",
                                         .SystemdUnitName = "sstpOffice.service"}));
    // These nodes exist on the host alone, and sstp_office in the store alone, so each lookup path
    // is tested separately. The unit sstp-branch.service is not what the id would produce, which
    // proves that it was read from the agent.
    host_->SetNodes({LiveNode("sstp_branch_office", "sstp-branch.service", "active", ""),
                     LiveNode("legacy", "", "inactive", "")});
  }

  testsupport::StoreEnv s_;
  std::shared_ptr<testsupport::FakeHost> host_ = std::make_shared<testsupport::FakeHost>();
  // Members are initialised in declaration order, so the store and host must stay above the
  // service built from them.
  LogsQueryService svc_{s_.store, host_};
  base::ContextPtr ctx_ = base::Context::Background();
};

TEST_F(LogsQueryServiceTest, LimitAndUnitFromTheStore) {
  struct Case {
    // Zero and negative limits become 50, while 1 and 500 pass unchanged.
    std::int64_t limit, sent;
  } cases[] = {{0, 50}, {-3, 50}, {1, 1}, {500, 500}};
  for (const auto& c : cases) {
    auto logs = svc_.List(ctx_, "sstp_office", "journal", c.limit);
    ASSERT_TRUE(logs) << logs.error().Text();
    EXPECT_EQ(logs->UnitName, "sstpOffice.service");
    auto sent = host_->LastLogsRequest();
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(sent->Limit, c.sent) << c.limit;
    EXPECT_EQ(sent->NodeID, "sstp_office");
    EXPECT_EQ(sent->Source, "journal");
  }
}

TEST_F(LogsQueryServiceTest, NodesOnlyTheAgentKnows) {
  struct Case {
    std::string id, unit, agent_id;
  } cases[] = {
      {"sstp_branch_office", "sstp-branch.service", "sstp_branch_office"},
      {"legacy", "", "sstp_unknown"},
  };
  for (const auto& c : cases) {
    auto logs = svc_.List(ctx_, c.id, "", 10);
    ASSERT_TRUE(logs) << c.id << ": " << logs.error().Text();
    auto sent = host_->LastLogsRequest();
    EXPECT_EQ(sent->UnitName, c.unit);
    EXPECT_EQ(sent->NodeID, c.agent_id);
    EXPECT_EQ(sent->Source, "");
  }
  auto unknown = svc_.List(ctx_, "sstp_nowhere", "", 10);
  EXPECT_TRUE(!unknown && base::Is(unknown.error(), repository::ErrNotFound));
}

TEST_F(LogsQueryServiceTest, WithoutTheAgentOnlyTheStoreResolves) {
  LogsQueryService store_only(s_.store, nullptr);
  auto unknown = store_only.List(ctx_, "sstp_branch_office", "", 10);
  EXPECT_TRUE(!unknown && base::Is(unknown.error(), repository::ErrNotFound));

  // An agent that is down is an agent error, not a missing node.
  LogsQueryService down(s_.store, testsupport::DownHost());
  auto failed = down.List(ctx_, "sstp_branch_office", "", 10);
  ASSERT_FALSE(failed);
  EXPECT_FALSE(base::Is(failed.error(), repository::ErrNotFound)) << failed.error().Text();
  // The store can resolve this node, but the log lines still come from the agent, so the call
  // fails.
  EXPECT_FALSE(down.List(ctx_, "sstp_office", "", 10));
}

}  // namespace
}  // namespace usecase::node
