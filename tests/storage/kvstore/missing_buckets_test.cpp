// Every repository names the bucket it misses. Open creates them all, so only a file changed
// behind the store's back gets here; the texts still have to point at the right place.
#include "storage/kvstore/api_token_repository.h"
#include "storage/kvstore/audit_log_repository.h"
#include "storage/kvstore/job_repository.h"
#include "storage/kvstore/layout.h"
#include "storage/kvstore/companion_repository.h"
#include "storage/kvstore/nat_rule_repository.h"
#include "storage/kvstore/network_access_policy_repository.h"
#include "storage/kvstore/node_repository.h"
#include "storage/kvstore/system_event_repository.h"
#include "store_fixture.h"

namespace kvstore {
namespace {

using kvstore_test::StatusOf;

struct Case {
  const char* name;
  std::function<base::Status()> call;
  std::string want;
};

class MissingBucketsTest : public kvstore_test::StoreTest {
 protected:
  void Drop(std::initializer_list<std::string_view> buckets) {
    ASSERT_TRUE(db_->Update(ctx_, [&](engine::Tx& tx) -> base::Status {
      for (auto name : buckets) RETURN_IF_ERROR(tx.DeleteBucket(name));
      return base::Ok();
    }));
  }
  void Check(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      auto st = c.call();
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Text(), c.want) << c.name;
    }
  }
};

domain::NATRule rule() {
  domain::NATRule r;
  r.ID = "nat_1";
  return r;
}

TEST_F(MissingBucketsTest, RecordBuckets) {
  Drop({kNodesBucket, kNodeServicesBucket, kNodeRoutesBucket, kNodeRuntimeStateBucket,
        kMonitorPoliciesBucket, kNATRulesBucket, kNetworkAccessBucket, kJobsBucket,
        kAuditLogsBucket, kSystemEventsBucket, kAPITokensBucket});
  NodeRepository nodes(*db_);
  NodeServiceRepository services(*db_);
  NodeRouteRepository routes(*db_);
  NodeRuntimeStateRepository runtimes(*db_);
  MonitorPolicyRepository monitors(*db_);
  NATRuleRepository rules(*db_);
  NetworkAccessPolicyRepository policies(*db_);
  JobRepository jobs(*db_);
  AuditLogRepository audit(*db_);
  SystemEventRepository events(*db_);
  APITokenRepository tokens(*db_);
  domain::APIToken token;
  token.Name = "t";
  domain::Node node;
  node.ID = "n";
  domain::NodeService service;
  service = {.ID = "s", .NodeID = "n", .SystemdUnitName = "u"};
  domain::NetworkAccessPolicy policy;
  policy.ID = "p";
  domain::Job job;
  job.ID = "j";
  domain::AuditLog entry;
  entry.ID = "a";
  Check({
      {"node get", [&] { return StatusOf(nodes.Get(ctx_, "n")); }, "nodes bucket missing"},
      {"node list", [&] { return StatusOf(nodes.List(ctx_)); }, "nodes bucket missing"},
      {"node count", [&] { return StatusOf(nodes.Count(ctx_)); }, "nodes bucket missing"},
      {"node save", [&] { return nodes.Save(ctx_, node); }, "nodes bucket missing"},
      {"node delete", [&] { return nodes.Delete(ctx_, "n"); }, "nodes bucket missing"},
      {"service get", [&] { return StatusOf(services.GetByNode(ctx_, "n")); },
       "node_services bucket missing"},
      {"service save", [&] { return services.Save(ctx_, service); },
       "node service buckets missing"},
      {"service delete", [&] { return services.DeleteByNode(ctx_, "n"); },
       "node service buckets missing"},
      {"route get", [&] { return StatusOf(routes.GetByNode(ctx_, "n")); },
       "node_routes bucket missing"},
      {"route save",
       [&] { return routes.Save(ctx_, {.ID = "r", .NodeID = "n", .RemoteSubnet = "x"}); },
       "node route buckets missing"},
      {"runtime get", [&] { return StatusOf(runtimes.GetByNode(ctx_, "n")); },
       "node_runtime_state bucket missing"},
      {"runtime save", [&] { return runtimes.Save(ctx_, {.ID = "r", .NodeID = "n"}); },
       "node runtime state buckets missing"},
      {"monitor get", [&] { return StatusOf(monitors.GetByNode(ctx_, "n")); },
       "monitor_policies bucket missing"},
      {"monitor save", [&] { return monitors.Save(ctx_, {.ID = "m", .NodeID = "n"}); },
       "monitor policy buckets missing"},
      {"nat get", [&] { return StatusOf(rules.Get(ctx_, "nat_1")); }, "nat_rules bucket missing"},
      {"nat list", [&] { return StatusOf(rules.List(ctx_)); }, "nat_rules bucket missing"},
      {"nat save", [&] { return rules.Save(ctx_, rule()); }, "nat rule buckets missing"},
      {"policy get", [&] { return StatusOf(policies.Get(ctx_)); }, "network_access bucket missing"},
      {"policy save", [&] { return policies.Save(ctx_, policy); }, "network_access bucket missing"},
      {"job list", [&] { return StatusOf(jobs.List(ctx_)); }, "jobs bucket missing"},
      {"job save", [&] { return jobs.Save(ctx_, job); }, "jobs bucket missing"},
      {"audit list", [&] { return StatusOf(audit.List(ctx_)); }, "audit_logs bucket missing"},
      {"audit save", [&] { return audit.Save(ctx_, entry); }, "audit_logs bucket missing"},
      {"event list", [&] { return StatusOf(events.List(ctx_)); }, "system_events bucket missing"},
      {"token list", [&] { return StatusOf(tokens.List(ctx_)); }, "api_tokens bucket missing"},
      {"token get", [&] { return StatusOf(tokens.Get(ctx_, "t")); }, "api_tokens bucket missing"},
      {"token save", [&] { return tokens.Save(ctx_, token); }, "api_tokens bucket missing"},
      {"token delete", [&] { return tokens.Delete(ctx_, "t"); }, "api_tokens bucket missing"},
  });
}

TEST_F(MissingBucketsTest, IndexBuckets) {
  Drop({kIndexBucket});
  NodeServiceRepository services(*db_);
  NodeRouteRepository routes(*db_);
  NodeRuntimeStateRepository runtimes(*db_);
  MonitorPolicyRepository monitors(*db_);
  NATRuleRepository rules(*db_);
  Check({
      {"service save",
       [&] { return services.Save(ctx_, {.ID = "s", .NodeID = "n", .SystemdUnitName = "u"}); },
       "node service indexes missing"},
      {"route save",
       [&] { return routes.Save(ctx_, {.ID = "r", .NodeID = "n", .RemoteSubnet = "x"}); },
       "node route indexes missing"},
      {"runtime delete", [&] { return runtimes.DeleteByNode(ctx_, "n"); },
       "node runtime state indexes missing"},
      {"monitor save", [&] { return monitors.Save(ctx_, {.ID = "m", .NodeID = "n"}); },
       "monitor policy indexes missing"},
      {"nat save", [&] { return rules.Save(ctx_, rule()); }, "nat rule indexes missing"},
  });
}

}  // namespace
}  // namespace kvstore
